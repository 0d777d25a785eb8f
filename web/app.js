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
  port: null, // the port the next upload goes to: the one chosen, or the only flight controller's
  chosen: null, // a port the user chose (Connect..., or the list when several are granted)
  choices: [], // the flight controllers' ports to choose from, when there are several
  controllers: [], // every flight controller's port granted, in the browser's order
  finished: new Set(), // ports whose drone was written in this visit: not written again while they stay
  heldOpen: null, // a port left open after a success (see closeHeldPort)
  running: false,
  waiting: false,
  phase: null, // the step shown, so that the screen reader hears each step once
  tenth: 0, // the tenths of the blocks written that were announced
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

// The browser tells no port names and drones share one USB id, so several are told apart by their place
// in the browser's list.
function portName(port) {
  const place = state.controllers.indexOf(port);
  return t('Flight controller %1 (USB %2)', place + 1, portLabel(port));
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
  if (state.running) return state.port;
  const ports = await navigator.serial.getPorts();
  const kinds = await Promise.all(ports.map((port) => portKind(port.getInfo())));
  const controllers = ports.filter((port, i) => kinds[i] === 'flightController');
  // A port that goes and comes back is a new object: the next drone, or the same one plugged in again.
  for (const port of state.finished) if (!ports.includes(port)) state.finished.delete(port);
  const fresh = controllers.filter((port) => !state.finished.has(port));
  if (state.chosen && (!ports.includes(state.chosen) || state.finished.has(state.chosen))) state.chosen = null;
  state.controllers = controllers;
  state.choices = fresh.length > 1 ? fresh : [];
  state.port = state.chosen || (fresh.length === 1 ? fresh[0] : null);
  showChoices();
  // A status region: set again to the same words, a screen reader would say them again.
  show('device', () => {
    const text = deviceText();
    if ($('device-status').textContent !== text) $('device-status').textContent = text;
  });
  updateButtons();
  return state.port;
}

function deviceText() {
  if (state.port && state.controllers.length > 1 && state.controllers.includes(state.port)) {
    return t('Flight controller ready: %1.', portName(state.port));
  }
  if (state.port) return t('Flight controller ready (USB %1).', portLabel(state.port));
  if (state.choices.length > 1) {
    return t('%1 flight controllers are connected: choose the one to update, or leave only its drone plugged in.', state.choices.length);
  }
  if (state.finished.size > 0) return t('This drone is updated. Unplug it and plug in the next drone: the page waits for its port.');
  return t('No flight controller yet: connect the drone by USB and press Connect.');
}

// The list of flight controllers, shown only when there is a choice to make.
function showChoices() {
  const box = $('port-choice-box');
  box.hidden = state.choices.length < 2;
  show('choices', () => {
    const select = $('port-choice');
    const options = [new Option(t('Choose one...'), '')];
    state.choices.forEach((port, i) => options.push(new Option(portName(port), String(i))));
    select.replaceChildren(...options);
    const at = state.choices.indexOf(state.chosen);
    select.value = at >= 0 ? String(at) : '';
  });
}

function choosePort(event) {
  const at = event.target.value;
  state.chosen = at === '' ? null : state.choices[Number(at)] || null;
  if (state.chosen) log(`port chosen from the list: ${portName(state.chosen)}`);
  refreshPorts().then(() => {
    if (state.waiting && state.port) startUpload();
  });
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
  state.chosen = port;
  state.finished.delete(port);
  await refreshPorts();
  show('device', () => ($('device-status').textContent = t('Port chosen (USB %1).', portLabel(port))));
  if (state.waiting) startUpload();
}

// ---- the run

// Each step is said once to a screen reader, in the live region; the visible line may change more often
// (the block under way).
function setPhase(step, render) {
  show('phase', render);
  if (step !== state.phase) {
    state.phase = step;
    announce($('phase').textContent);
  }
}

function announce(text) {
  const region = $('announce');
  if (region.textContent !== text) region.textContent = text;
}

function setProgress(percent) {
  $('progress').value = percent;
  $('progress-text').textContent = `${percent} %`;
}

function blocksWritten(written, blocks) {
  const tenth = Math.floor((10 * written) / blocks);
  if (tenth > state.tenth) {
    state.tenth = tenth;
    announce(t('%1 % of the firmware written.', tenth * 10));
  }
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
  // The outcome is what the user looks for after a run: on a small screen it may be below the fold, and
  // the button that had the focus was disabled under it.
  outcome.focus({ preventScroll: true });
  outcome.scrollIntoView({ block: 'nearest' });
}

function waitForDevice() {
  state.waiting = true;
  log('waiting for the flight controller');
  if (state.finished.size > 0) {
    setPhase('wait', () => ($('phase').textContent = t('Waiting for the next drone: unplug the updated one and plug in the next.')));
  } else {
    setPhase('wait', () => ($('phase').textContent = t('Waiting for the flight controller: connect the drone by USB with all other power off. The first time, press Connect and choose it.')));
  }
  updateButtons();
}

function cancelWait() {
  state.waiting = false;
  log('wait cancelled');
  setPhase('cancelled', () => ($('phase').textContent = t('The wait was cancelled; nothing was written.')));
  updateButtons();
}

async function flash() {
  clearOutcome();
  setProgress(0);
  await refreshPorts();
  if (!state.port && state.choices.length > 1) {
    // Several drones are plugged in: which one is the user's to say.
    setPhase('choose', () => ($('phase').textContent = t('Choose the flight controller to update first.')));
    $('port-choice').focus();
    return;
  }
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
  log(`upload of "${file.name}" to USB ${portLabel(port)}${state.controllers.length > 1 ? ` (flight controller ${state.controllers.indexOf(port) + 1} of ${state.controllers.length})` : ''}`);
  state.phase = null;
  state.tenth = 0;
  setPhase('open', () => ($('phase').textContent = t('Opening the port of the flight controller (USB %1)...', portLabel(port))));
  try {
    try {
      await openPort(port, log);
    } catch (error) {
      log(`open failed: ${error.name}: ${error.message}`);
      const why = await openFailureKind(port, error);
      setPhase('failed', () => ($('phase').textContent = t('Failed.')));
      showOutcome(false, () => describeOpenFailure(why, portLabel(port)));
      return;
    }
    let result = null;
    try {
      result = await upload(port, file.bytes, {
        log,
        onProgress: setProgress,
        onPhase: (phase, detail) => {
          if (phase === 'clearFlag') setPhase(phase, () => ($('phase').textContent = t('Clearing the boot flag...')));
          else if (phase === 'erase') setPhase(phase, () => ($('phase').textContent = t('Erasing the flash (up to 20 seconds)...')));
          else if (phase === 'blocks') {
            setPhase(phase, () => ($('phase').textContent = t('Writing block %1 of %2...', detail.block, detail.blocks)));
            blocksWritten(detail.written, detail.blocks);
          } else if (phase === 'jump') setPhase(phase, () => ($('phase').textContent = t('Starting the new firmware...')));
        },
      });
    } finally {
      state.heldOpen = port;
      if (!result || !result.ok) await closeHeldPort();
    }
    if (result.ok) {
      log(`outcome: success, ${result.blocks} blocks in ${result.seconds.toFixed(3)} s`);
      state.finished.add(port);
      state.chosen = null;
      setPhase('done', () => ($('phase').textContent = t('Done.')));
      showOutcome(true, () => ({ reason: '', nextStep: t('To update another drone, unplug this one and plug in the next.') }));
    } else {
      const english = describeUploadFailureIn('en', result.words);
      log(`outcome: failed, status ${result.status}, step ${result.failure.step}, cause ${result.failure.cause}, block ${result.failure.block} of ${result.failure.blocks}: ${english}`);
      setPhase('failed', () => ($('phase').textContent = t('Failed.')));
      showOutcome(false, () => describeUploadFailure(result.words), result.failure);
    }
    $('outcome').dataset.seconds = result.seconds.toFixed(3);
  } catch (error) {
    log(`error: ${error.stack || error}`);
    setPhase('failed', () => ($('phase').textContent = t('Failed.')));
    showOutcome(false, () => ({ reason: String(error.message || error), nextStep: t('Reload the page and try again.') }));
  } finally {
    state.running = false;
    updateButtons();
    refreshPorts();
  }
}

// What a port that would not open most likely means, from what the browser says and whether the port is
// still there. A port that another program or tab holds, and one this user may not open, look the same.
async function openFailureKind(port, error) {
  if (error.name === 'InvalidStateError') return 'alreadyOpen';
  if (error.name === 'SecurityError' || error.name === 'NotAllowedError') return 'permission';
  const ports = await navigator.serial.getPorts();
  if (error.name === 'NotFoundError' || port.connected === false || !ports.includes(port)) return 'gone';
  return 'busy';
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
  $('port-choice').addEventListener('change', choosePort);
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
