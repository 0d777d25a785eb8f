// The words for an upload's failure: the reason, then one next step that fits the cause, in the page's
// language. The core reports what failed as data (step, block, cause, reply bytes); this is the one place
// where the page turns that data into texts.

import { t } from './i18n.js';

function hex(bytes) {
  return bytes.map((b) => '0x' + b.toString(16).padStart(2, '0')).join(' ');
}

function where(failure) {
  switch (failure.step) {
    case 'clearFlag':
      return t('clear flag');
    case 'erase':
      return t('erase');
    case 'announce':
      return t('block count');
    case 'block':
      return t('block %1 of %2', failure.block, failure.blocks);
    case 'jump':
      return t('start of the application');
    default:
      return failure.step;
  }
}

// The bootloader's own refusal keeps the acknowledgement's first byte.
function isRefusal(failure) {
  return failure.reply.length === 2 && failure.reply[0] === 0x12 && failure.reply[1] !== 0x10;
}

function noReply(failure, retried) {
  if (failure.timeoutMs % 1000 === 0) {
    const s = failure.timeoutMs / 1000;
    return retried ? t('no reply within %1 s after %2 attempts', s, failure.attempts) : t('no reply within %1 s', s);
  }
  return retried
    ? t('no reply within %1 ms after %2 attempts', failure.timeoutMs, failure.attempts)
    : t('no reply within %1 ms', failure.timeoutMs);
}

// {reason, nextStep} for a failure that the core reported.
export function describeUploadFailure(failure) {
  const retried = failure.step === 'block' && failure.attempts > 1;
  const reconnect = t('Reconnect the drone and upload again.');
  const checkLink = t('Check the USB cable and that all other power of the drone is off, reconnect it and upload again.');
  let what;
  let nextStep;
  switch (failure.cause) {
    case 'outOfStep':
      what =
        failure.step === 'block'
          ? t("the device's replies got out of step with the blocks sent (a reply came late or twice): its flash may not hold the file, so the application was not started")
          : t("the device's replies got out of step with the commands sent (a reply came late or twice): its flash may not hold the file, so the application was not started");
      nextStep = reconnect;
      break;
    case 'linkLost':
      what =
        failure.step === 'jump'
          ? t('the device disconnected before the jump to the application could be sent')
          : t('the device disconnected');
      nextStep = checkLink;
      break;
    case 'notHandedOver':
      what = t('the jump to the application could not be sent');
      nextStep = reconnect;
      break;
    case 'wrongReply':
      if (failure.step === 'announce' && isRefusal(failure)) {
        what = t(
          "the device refused %1 blocks (%2 bytes) with %3: the image may be larger than this flight controller's flash, or not firmware for it",
          failure.blocks,
          failure.imageSize,
          hex(failure.reply),
        );
        nextStep = t('Choose the firmware made for this flight controller.');
      } else {
        const reply = failure.reply.length ? hex(failure.reply) : '?';
        what = retried
          ? t('wrong acknowledgement (%1) after %2 attempts', reply, failure.attempts)
          : t('wrong acknowledgement (%1)', reply);
        nextStep = reconnect;
      }
      break;
    case 'noReply':
    default:
      what = noReply(failure, retried);
      nextStep = checkLink;
      break;
  }
  return { reason: t('%1: %2', where(failure), what), nextStep };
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
