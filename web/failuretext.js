// The words for an upload's failure, in the page's language. For a failure of the device the engine
// composes them, as it does for the window and vpod-upload (text ids and their values); the page only
// translates them. Its own texts cover what only a browser meets: a port that Web Serial cannot open and
// a file that the browser cannot read.

import { t } from './i18n.js';

function render(text) {
  return text ? t(text.source, ...text.args) : '';
}

// Sentences one after the other: a space between them, none after a full-width stop (Chinese).
function joinSentences(sentences) {
  return sentences.reduce((text, sentence) => (text && !text.endsWith('\u3002') ? `${text} ${sentence}` : text + sentence), '');
}

// {reason, nextStep} for the words the engine composed: the step and what happened with the facts for
// support, on one line as vpod-upload says them, then one next step that fits the cause.
export function describeUploadFailure(words) {
  const what = joinSentences([render(words.reason), ...words.details.map(render)]);
  return { reason: t('%1: %2', render(words.step), what), nextStep: render(words.nextStep) };
}

// The port could not be opened: the browser's own words, and what usually holds a port.
export function describeOpenFailure(error) {
  return {
    reason: t('The port could not be opened: %1', error && error.message ? error.message : String(error)),
    nextStep: t('Close every other program that may use the port (a serial terminal, another uploader, the V-POD Uploader window), reconnect the drone and try again. On Linux, see the README on permissions and ModemManager.'),
  };
}

export function describeFileFailure(kind, name, detail) {
  const nextStep = t('Choose the file again.');
  if (kind === 'empty') return { reason: t('The file "%1" is empty.', name), nextStep };
  return { reason: t('The file "%1" cannot be read: %2', name, detail), nextStep };
}
