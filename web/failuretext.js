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

// The port could not be opened, as openFailureKind() in app.js sorts what the browser said: the reason
// and a next step that a user of the page can take. The browser's own words go to the log only: they are
// English whatever the page's language, and say no more than these.
export function describeOpenFailure(kind, usb) {
  switch (kind) {
    case 'gone':
      return {
        reason: t('The flight controller (USB %1) went away as its port was opened.', usb),
        nextStep: t('Connect the drone by USB again and press Update the flight controller.'),
      };
    case 'permission':
      return {
        reason: t('The browser does not let this page use the port of the flight controller (USB %1).', usb),
        nextStep: t("Press Connect..., choose the flight controller's port and allow the page to use it."),
      };
    case 'alreadyOpen':
      return {
        reason: t('The port of the flight controller (USB %1) is still open in this page.', usb),
        nextStep: t('Reload the page and press Update the flight controller again.'),
      };
    default:
      return {
        reason: t('The port of the flight controller (USB %1) could not be opened: another program or browser tab is using it, or this computer does not let the browser use it.', usb),
        nextStep: t("Close every other program and browser tab that may use the drone's port (a serial terminal, another uploader, the V-POD Uploader window), unplug the drone, plug it in again and press Update the flight controller. On Linux your user must also be allowed to use serial ports (the dialout group)."),
      };
  }
}

export function describeFileFailure(kind, name, detail) {
  const nextStep = t('Choose the file again.');
  if (kind === 'empty') return { reason: t('The file "%1" is empty.', name), nextStep };
  return { reason: t('The file "%1" cannot be read: %2', name, detail), nextStep };
}
