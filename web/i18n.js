// The page's texts in the user's language. English is the source text itself; the translations come from
// the same catalogues as the window's (resources/translations/*.ts), made into texts.js at build time.

import { translations } from './texts.js';

export const LANGUAGES = ['en', ...Object.keys(translations)];
const STORAGE_KEY = 'vpod-language';

let current = 'en';

// Any Chinese browser language gets Simplified Chinese, as any Chinese system locale does for the window.
export function languageFor(preferences) {
  for (const tag of preferences) {
    const lower = String(tag).toLowerCase();
    if (lower === 'en' || lower.startsWith('en-')) return 'en';
    if (lower === 'zh' || lower.startsWith('zh-')) return 'zh-CN';
  }
  return 'en';
}

export function initialLanguage() {
  let stored = null;
  try {
    stored = localStorage.getItem(STORAGE_KEY);
  } catch (error) {
    // Storage may be off; the browser's language decides then.
  }
  if (stored && LANGUAGES.includes(stored)) return stored;
  return languageFor(navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]);
}

export function setLanguage(language, remember) {
  current = LANGUAGES.includes(language) ? language : 'en';
  document.documentElement.lang = current;
  if (remember) {
    try {
      localStorage.setItem(STORAGE_KEY, current);
    } catch (error) {
      // Not remembered; the page still switches.
    }
  }
}

export function language() {
  return current;
}

// t(text, ...args): the text in the current language, %1... replaced by the arguments.
export function t(text, ...args) {
  const table = translations[current];
  const translated = (table && table[text]) || text;
  return translated.replace(/%(\d)/g, (match, n) => (n - 1 < args.length ? String(args[n - 1]) : match));
}

// Elements name their text in data-t (content), data-t-title, data-t-aria-label or data-t-alt.
export function translatePage(root = document) {
  for (const element of root.querySelectorAll('[data-t]')) element.textContent = t(element.dataset.t);
  for (const [attribute, key] of [
    ['title', 'tTitle'],
    ['aria-label', 'tAriaLabel'],
    ['alt', 'tAlt'],
  ]) {
    for (const element of root.querySelectorAll(`[data-t-${attribute}]`)) element.setAttribute(attribute, t(element.dataset[key]));
  }
}
