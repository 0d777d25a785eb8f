// The page: choose the firmware, find the flight controller's port, run the upload through the core and
// show what happens, in English or Simplified Chinese.

import { initialLanguage, language, setLanguage, t, translatePage } from './i18n.js';
import { flightControllerFilters, loadEngine, openPort, portKind, upload } from './driver.js';
import { describeFileFailure, describeOpenFailure, describeUploadFailure } from './failuretext.js';

const VERSION = '@VERSION@'; // the project's, filled in by scripts/web-build
const $ = (id) => document.getElementById(id);

const state = {
  file: null, // {name, bytes, sha256}
  filters: [],
  port: null, // the flight controller's port in use or chosen
  heldOpen: null, // a port left open after a success (see closeHeldPort)
  running: false,
  waiting: false,
  log: [],
  // What the page shows that depends on data, kept so that a change of language can show it again.
  shown: { phase: null, outcome: null, fileProblem: null, device: null },
};

function log(line) {
  const time = new Date().toISOString();
  state.log.push(`${time} ${line}`);
}

function hex4(n) {
  return n.toString(16).padStart(4, '0');
}

function portLabel(port) {
  const info = port.getInfo();
  return info.usbVendorId !== undefined ? `${hex4(info.usbVendorId)}:${hex4(info.usbProductId)}` : '?';
}


// Texts that carry data are kept as functions, so that they can be made again in another language.
function show(slot, render) {
  state.shown[slot] = render;
  render();
}

function refreshShown() {
  for (const render of Object.values(state.shown)) if (render) render();
}

function formatSize(bytes) {
  if (bytes < 1024) return t('%1 bytes', bytes);
  return t('%1 KiB (%2 bytes)', (bytes / 1024).toFixed(1), bytes);
}

function updateButtons() {
  $('flash').disabled = !state.file || state.running || state.waiting;
  $('cancel').hidden = !state.waiting;
  $('connect').disabled = state.running;
  $('file').disabled = state.running || state.waiting;
}

// ---- the firmware file

async function takeFile(file) {
  show('fileProblem', () => {});
  $('file-problem').hidden = true;
  $('confirm-type').hidden = true;
  if (!file.name.toLowerCase().endsWith('.firmware')) {
    const confirmed = await askAboutType(file.name);
    if (!confirmed) return;
  }
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    refuseFile('unreadable', file.name, error.message);
    return;
  }
  if (bytes.length === 0) {
    refuseFile('empty', file.name);
    return;
  }
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  const sha256 = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  state.file = { name: file.name, bytes, sha256 };
  log(`firmware "${file.name}" ${bytes.length} bytes sha256 ${sha256}`);
  $('file-name').textContent = file.name;
  show('fileSize', () => ($('file-size').textContent = formatSize(bytes.length)));
  $('file-sha256').textContent = sha256;
  $('file-info').hidden = false;
  clearOutcome();
  updateButtons();
}

function refuseFile(kind, name, detail) {
  state.file = null;
  $('file-info').hidden = true;
  log(`firmware "${name}" refused: ${kind}${detail ? ' ' + detail : ''}`);
  show('fileProblem', () => {
    const { reason, nextStep } = describeFileFailure(kind, name, detail);
    $('file-problem-reason').textContent = reason;
    $('file-problem-next').textContent = nextStep;
  });
  $('file-problem').hidden = false;
  updateButtons();
}

let answerType = null;

function askAboutType(name) {
  show('typeQuestion', () => ($('confirm-type-text').textContent = t('"%1" does not end in .firmware. Is it firmware for this flight controller?', name)));
  $('confirm-type').hidden = false;
  $('confirm-type-yes').focus();
  return new Promise((resolve) => {
    answerType = (yes) => {
      answerType = null;
      $('confirm-type').hidden = true;
      state.shown.typeQuestion = null;
      resolve(yes);
    };
  });
}

// ---- the port

async function refreshPorts() {
  if (state.running) return;
  const ports = await navigator.serial.getPorts();
  const kinds = await Promise.all(ports.map((port) => portKind(port.getInfo())));
  const controllers = ports.filter((port, i) => kinds[i] === 'flightController');
  if (!state.port || !ports.includes(state.port)) state.port = controllers[0] || null;
  show('device', () => {
    $('device-status').textContent = state.port
      ? t('Flight controller ready (USB %1).', portLabel(state.port))
      : t('No flight controller yet: connect the drone by USB and press Connect.');
  });
  return state.port;
}

async function connect() {
  const showAll = $('show-all').checked;
  let port;
  try {
    port = await navigator.serial.requestPort(showAll ? {} : { filters: state.filters });
  } catch (error) {
    // The chooser was closed without a choice.
    log(`no port chosen: ${error.message}`);
    return;
  }
  log(`port chosen: USB ${portLabel(port)}`);
  if ((await portKind(port.getInfo())) === 'debugger') {
    show('device', () => ($('device-status').textContent = t("USB %1 is a debugger's serial port (ST-Link), not the flight controller's: choose another port.", portLabel(port))));
    return;
  }
  state.port = port;
  show('device', () => ($('device-status').textContent = t('Port chosen (USB %1).', portLabel(port))));
  if (state.waiting) startUpload();
}

// ---- the run

function setPhase(render) {
  show('phase', render);
}

function setProgress(percent) {
  $('progress').value = percent;
  $('progress-text').textContent = `${percent} %`;
}

function clearOutcome() {
  state.shown.outcome = null;
  $('outcome').hidden = true;
  $('outcome').removeAttribute('data-result');
  for (const key of ['step', 'cause', 'block', 'blocks', 'attempts']) $('outcome').removeAttribute('data-' + key);
}

function showOutcome(ok, texts, failure) {
  const outcome = $('outcome');
  outcome.dataset.result = ok ? 'success' : 'failure';
  if (failure) {
    for (const key of ['step', 'cause', 'block', 'blocks', 'attempts']) outcome.dataset[key] = String(failure[key]);
  }
  show('outcome', () => {
    const { reason, nextStep } = texts();
    $('outcome-title').textContent = ok ? t('The update is complete: the flight controller starts the new firmware.') : t('The update failed.');
    $('outcome-reason').textContent = reason || '';
    $('outcome-next').textContent = nextStep || '';
  });
  outcome.hidden = false;
  $('save-log').hidden = false;
}

function waitForDevice() {
  state.waiting = true;
  log('waiting for the flight controller');
  setPhase(() => ($('phase').textContent = t('Waiting for the flight controller: connect the drone by USB with all other power off. The first time, press Connect and choose it.')));
  updateButtons();
}

function cancelWait() {
  state.waiting = false;
  log('wait cancelled');
  setPhase(() => ($('phase').textContent = t('The wait was cancelled; nothing was written.')));
  updateButtons();
}

async function flash() {
  clearOutcome();
  setProgress(0);
  await refreshPorts();
  if (!state.port) {
    waitForDevice();
    return;
  }
  await startUpload();
}

// After a successful upload the port stays open until the device leaves it (the flight controller
// restarts into the new firmware and its USB port goes) or the next upload begins. Closing a port flushes
// what it has not sent; a USB serial port's drain waits for the transfer, but a pseudo-terminal's, or some
// adapters', returns before the device has read the jump, and the flush would take it back.
async function closeHeldPort() {
  const port = state.heldOpen;
  state.heldOpen = null;
  if (!port) return;
  try {
    await port.close();
  } catch (error) {
    log(`close: ${error.message}`);
  }
}

async function startUpload() {
  if (state.running || !state.file || !state.port) return;
  state.waiting = false;
  state.running = true;
  updateButtons();
  await closeHeldPort();
  const port = state.port;
  const file = state.file;
  log(`upload of "${file.name}" to USB ${portLabel(port)}`);
  setPhase(() => ($('phase').textContent = t('Opening the port of the flight controller (USB %1)...', portLabel(port))));
  try {
    try {
      await openPort(port, log);
    } catch (error) {
      log(`open failed: ${error.name}: ${error.message}`);
      setPhase(() => ($('phase').textContent = t('Failed.')));
      showOutcome(false, () => describeOpenFailure(error));
      return;
    }
    let result = null;
    try {
      result = await upload(port, file.bytes, {
        log,
        onProgress: setProgress,
        onPhase: (phase, detail) => {
          if (phase === 'clearFlag') setPhase(() => ($('phase').textContent = t('Clearing the boot flag...')));
          else if (phase === 'erase') setPhase(() => ($('phase').textContent = t('Erasing the flash (up to 20 seconds)...')));
          else if (phase === 'blocks') setPhase(() => ($('phase').textContent = t('Writing block %1 of %2...', detail.block, detail.blocks)));
          else if (phase === 'jump') setPhase(() => ($('phase').textContent = t('Starting the new firmware...')));
        },
      });
    } finally {
      state.heldOpen = port;
      if (!result || !result.ok) await closeHeldPort();
    }
    if (result.ok) {
      log(`outcome: success, ${result.blocks} blocks in ${result.seconds.toFixed(3)} s`);
      setPhase(() => ($('phase').textContent = t('Done.')));
      showOutcome(true, () => ({ reason: '', nextStep: '' }));
    } else {
      const english = describeUploadFailureIn('en', result.words);
      log(`outcome: failed, status ${result.status}, step ${result.failure.step}, cause ${result.failure.cause}, block ${result.failure.block} of ${result.failure.blocks}: ${english}`);
      setPhase(() => ($('phase').textContent = t('Failed.')));
      showOutcome(false, () => describeUploadFailure(result.words), result.failure);
    }
    $('outcome').dataset.seconds = result.seconds.toFixed(3);
  } catch (error) {
    log(`error: ${error.stack || error}`);
    setPhase(() => ($('phase').textContent = t('Failed.')));
    showOutcome(false, () => ({ reason: String(error.message || error), nextStep: t('Reload the page and try again.') }));
  } finally {
    state.running = false;
    updateButtons();
    refreshPorts();
  }
}

// The log is for support, who read English.
function describeUploadFailureIn(lang, words) {
  const previous = language();
  setLanguage(lang, false);
  try {
    return describeUploadFailure(words).reason;
  } finally {
    setLanguage(previous, false);
  }
}

function saveLog() {
  const text = state.log.join('\n') + '\n';
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '');
  link.download = `vpod-web-${stamp}.log`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// ---- start

function applyLanguage(lang, remember) {
  setLanguage(lang, remember);
  $('language').value = language();
  translatePage();
  refreshShown();
}

function unsupported() {
  $('app').hidden = true;
  const box = $('unsupported');
  box.hidden = false;
  box.dataset.reason = window.isSecureContext ? 'no-serial' : 'insecure';
  show('unsupported', () => {
    $('unsupported-text').textContent = window.isSecureContext
      ? t('This browser cannot reach serial ports (Web Serial).')
      : t('This page was not opened over HTTPS or from this computer (localhost), so the browser keeps serial ports from it.');
    $('unsupported-browsers').textContent = t('Use Google Chrome, Microsoft Edge or Opera (version 89 or later) on Windows, macOS, Linux or ChromeOS, and open the page over HTTPS or from localhost. Firefox and Safari cannot flash the drone.');
  });
}

async function start() {
  applyLanguage(initialLanguage(), false);
  $('language').addEventListener('change', (event) => applyLanguage(event.target.value, true));
  log(`V-POD Uploader web ${VERSION}; ${navigator.userAgent}; language ${language()}`);
  if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('sw.js').catch((error) => log(`offline copy not installed: ${error.message}`));
  }
  if (!('serial' in navigator)) {
    unsupported();
    document.body.dataset.ready = 'unsupported';
    return;
  }

  $('file').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (file) takeFile(file);
    event.target.value = '';
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const [file] = event.dataTransfer.files;
    if (file && !state.running) takeFile(file);
  });
  $('confirm-type-yes').addEventListener('click', () => answerType && answerType(true));
  $('confirm-type-no').addEventListener('click', () => answerType && answerType(false));
  $('connect').addEventListener('click', connect);
  $('flash').addEventListener('click', flash);
  $('cancel').addEventListener('click', cancelWait);
  $('save-log').addEventListener('click', saveLog);

  try {
    await loadEngine();
    state.filters = await flightControllerFilters();
  } catch (error) {
    log(`engine not loaded: ${error.message}`);
    show('phase', () => ($('phase').textContent = t('The upload engine could not be loaded. Reload the page.')));
    document.body.dataset.ready = 'broken';
    return;
  }
  navigator.serial.addEventListener('connect', async (event) => {
    log(`port connected: USB ${portLabel(event.target)}`);
    await refreshPorts();
    if (state.waiting && state.port) startUpload();
  });
  navigator.serial.addEventListener('disconnect', (event) => {
    log(`port disconnected: USB ${portLabel(event.target)}`);
    if (event.target === state.heldOpen) closeHeldPort();
    refreshPorts();
  });
  await refreshPorts();
  updateButtons();
  document.body.dataset.ready = 'yes';
}

start();
