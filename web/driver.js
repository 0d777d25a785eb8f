// The browser's driver of the protocol core (engine.wasm, the same C++ as the desktop's): it moves the
// bytes read from the port and the time into the core, and carries out what the core asks for through the
// port's writer. It knows no rule of the protocol; the core decides every byte, wait and outcome.

import createEngine from './engine.js';

// 115200 8N1, no flow control, as the bootloader's USB virtual COM port is opened on the desktop.
export const LINE_SETTINGS = {
  baudRate: 115200,
  dataBits: 8,
  parity: 'none',
  stopBits: 1,
  flowControl: 'none',
};

let enginePromise = null;

export function loadEngine() {
  if (!enginePromise) enginePromise = createEngine();
  return enginePromise;
}

// The USB ids of the flight controller's port, from the table the desktop programs use.
export async function flightControllerFilters() {
  const engine = await loadEngine();
  const filters = [];
  const count = engine._vpod_usb_flight_controller_count();
  for (let i = 0; i < count; ++i) {
    filters.push({
      usbVendorId: engine._vpod_usb_flight_controller_vendor(i),
      usbProductId: engine._vpod_usb_flight_controller_product(i),
    });
  }
  return filters;
}

// What the shared rule makes of a port the browser describes: 'flightController', 'debugger' (never to
// be written to) or 'other'. The browser gives no port names, so the USB ids decide.
export async function portKind(info) {
  const engine = await loadEngine();
  if (info.usbVendorId === undefined) return 'other';
  if (engine._vpod_usb_is_debugger(info.usbVendorId, info.usbProductId)) return 'debugger';
  if (engine._vpod_usb_is_flight_controller(info.usbVendorId, info.usbProductId)) return 'flightController';
  return 'other';
}

// One IapSession inside the module, read through the records that binding.cpp lays out.
class CoreSession {
  constructor(engine, image) {
    this.engine = engine;
    const buffer = engine._malloc(Math.max(1, image.length));
    engine.HEAPU8.set(image, buffer);
    this.session = engine._vpod_session_new(buffer, image.length);
    engine._free(buffer);
    this.input = 0;
    this.inputSize = 0;
    this.names = new Map();
    this.heap = null;
    // One record for every step, as the module keeps one: the page reads it before the next step.
    this.action = { kind: '', flush: '', note: '', value: 0, bytes: null, deadlineMs: 0, progress: -1, blocksDone: 0, phase: '' };
  }

  // Views of the module's memory, made again when it has grown.
  views() {
    const buffer = this.engine.HEAPU8.buffer;
    if (!this.heap || this.heap.u32.buffer !== buffer) {
      this.heap = { u32: new Uint32Array(buffer), i32: new Int32Array(buffer), f64: new Float64Array(buffer) };
    }
    return this.heap;
  }

  // The names are static strings of the module: each is decoded once.
  text(pointer) {
    let name = this.names.get(pointer);
    if (name === undefined) {
      name = this.engine.UTF8ToString(pointer);
      this.names.set(pointer, name);
    }
    return name;
  }

  // The next action that needs the page (binding.cpp: vpod_session_step), with the progress passed on
  // the way.
  step(nowMs) {
    const record = this.engine._vpod_session_step(this.session, nowMs);
    const { u32, i32, f64 } = this.views();
    const at = record >> 2;
    const action = this.action;
    action.kind = this.text(u32[at]);
    action.flush = this.text(u32[at + 1]);
    action.note = this.text(u32[at + 2]);
    action.value = i32[at + 3];
    const data = u32[at + 4];
    const size = u32[at + 5];
    // A copy: the core's bytes are valid only until its next call, and the writer keeps what it is given.
    action.bytes = size > 0 ? this.engine.HEAPU8.slice(data, data + size) : null;
    action.deadlineMs = f64[(record + 24) >> 3];
    action.progress = i32[at + 8];
    action.blocksDone = i32[at + 9];
    action.phase = this.text(u32[at + 10]);
    return action;
  }

  blocks() {
    return this.engine._vpod_session_blocks(this.session);
  }

  received(bytes) {
    if (bytes.length > this.inputSize) {
      if (this.input) this.engine._free(this.input);
      this.inputSize = Math.max(4096, bytes.length);
      this.input = this.engine._malloc(this.inputSize);
    }
    this.engine.HEAPU8.set(bytes, this.input);
    this.engine._vpod_session_received(this.session, this.input, bytes.length);
  }

  lineLost() {
    this.engine._vpod_session_line_lost(this.session);
  }

  handedOver(ok) {
    this.engine._vpod_session_handed_over(this.session, ok ? 1 : 0);
  }

  failure() {
    const record = this.engine._vpod_session_failure(this.session);
    const view = new DataView(this.engine.HEAPU8.buffer);
    const int = (offset) => view.getInt32(record + offset, true);
    return {
      step: this.text(view.getUint32(record, true)),
      cause: this.text(view.getUint32(record + 4, true)),
      status: int(8),
      block: int(12),
      blocks: int(16),
      attempts: int(20),
      timeoutMs: int(24),
      reply: [int(32), int(36)].slice(0, int(28)),
      imageSize: view.getFloat64(record + 40, true),
    };
  }

  // The words for the failure, composed by the engine: {step, reason, nextStep, details}, each text
  // {source, args} (or null), for the page to put in the user's language.
  failureWords() {
    return JSON.parse(this.engine.UTF8ToString(this.engine._vpod_session_failure_words(this.session)));
  }

  dispose() {
    if (this.input) this.engine._free(this.input);
    this.engine._vpod_session_delete(this.session);
  }
}

// Opens the port as the desktop does: 115200 8N1, then DTR on and RTS off. A port whose lines cannot be
// set (a pseudo-terminal, some adapters) is still used, as on the desktop; the log says so.
export async function openPort(port, log) {
  await port.open(LINE_SETTINGS);
  try {
    await port.setSignals({ dataTerminalReady: true, requestToSend: false });
  } catch (error) {
    log(`DTR/RTS not set: ${error.message}`);
  }
}

const NOTE_LINES = {
  clearFlagSent: (a) => `iap_clear_flag sent (${a.bytes.length} bytes)`,
  clearFlagDone: (a) => `clear()-----> ${a.value}`,
  eraseDone: (a) => `erase-----> ${a.value}`,
  transferStarts: () => 'transfer starts',
  imageSize: (a) => `program fw_size ${a.value}`,
  blockCount: (a) => `program str ${new TextDecoder().decode(a.bytes)}`,
  retry: (a) => `retry ${a.value}`,
  outOfStep: (a) => `out of step: unexpected reply bytes waiting ${a.value}`,
  discarded: (a) => `discarded before the first command: ${a.value} bytes that were on the line`,
};

// Runs one upload of `image` over an open port. Calls onPhase(phase, detail) with the phase as the core
// tells it ('clearFlag', 'erase', 'blocks' with {block under way, blocks, written}: at the start of the
// transfer and whenever the percent moves on, 'jump'), onProgress(percent) when the core's progress moves
// on, and log(line) with the diagnostic lines. Resolves to {ok, status, failure, seconds, blocks}; never throws
// for what the line does: a lost device or a refused write is the core's to judge.
export async function upload(port, image, { onPhase = () => {}, onProgress = () => {}, log = () => {} } = {}) {
  const engine = await loadEngine();
  const core = new CoreSession(engine, image);
  const reader = port.readable.getReader();
  const writer = port.writable.getWriter();
  const started = performance.now();

  let wake = null;
  const wakeUp = () => {
    if (wake) {
      const resolve = wake;
      wake = null;
      resolve();
    }
  };
  let lineGone = false;
  let finished = false;
  const loseLine = (why) => {
    if (lineGone || finished) return;
    lineGone = true;
    log(`line lost: ${why}`);
    core.lineLost();
    wakeUp();
  };
  const reading = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (finished) break;
        if (value && value.length) {
          core.received(value);
          wakeUp();
        }
      }
      loseLine('the port closed');
    } catch (error) {
      loseLine(error.message);
    }
  })();
  const onDisconnect = (event) => {
    if (event.target === port) loseLine('the device was disconnected');
  };
  navigator.serial.addEventListener('disconnect', onDisconnect);

  const waitUntil = (deadlineMs) =>
    new Promise((resolve) => {
      // No await lies between the core's answer and this point, so no byte can have slipped past it.
      const timer = setTimeout(() => {
        wake = null;
        resolve();
      }, Math.max(0, deadlineMs - performance.now()));
      wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });

  let percent = -1;
  let writerClosed = false;
  let result;
  try {
    for (;;) {
      const now = performance.now();
      const action = core.step(now);
      if (action.progress >= 0 && action.progress !== percent) {
        percent = action.progress;
        onProgress(percent);
      }
      if (action.kind === 'write') {
        const { bytes } = action;
        const written = writer.write(bytes).then(
          () => true,
          (error) => {
            log(`write of ${bytes.length} bytes failed: ${error.message}`);
            return false;
          },
        );
        // A flushed piece has left for the device before the next one is written, as on the desktop. Web
        // Serial writes a chunk whole or fails it, so "complete" and "written" are the same here.
        if (action.flush !== 'never') await written;
      } else if (action.kind === 'wait') {
        if (action.deadlineMs > now) await waitUntil(action.deadlineMs);
        else await new Promise((resolve) => setTimeout(resolve, 0)); // one look at what the line holds
      } else if (action.kind === 'handOver') {
        // Closing the writer drains it: the promise settles once the bytes have left the browser and the
        // system for the device, which is what "handed over" means.
        let timer;
        const ok = await Promise.race([
          writer.write(action.bytes).then(() => writer.close()).then(
            () => true,
            () => false,
          ),
          new Promise((resolve) => {
            timer = setTimeout(() => resolve(false), Math.max(0, action.deadlineMs - now));
          }),
        ]);
        clearTimeout(timer);
        writerClosed = true;
        log(ok ? 'jump handed over' : 'jump not handed over');
        core.handedOver(ok);
      } else if (action.kind === 'note') {
        if (action.note === 'phase') {
          if (action.phase === 'blocks') {
            const blocks = core.blocks();
            onPhase('blocks', { block: Math.min(action.blocksDone + 1, blocks), blocks, written: action.blocksDone });
          } else {
            onPhase(action.phase);
          }
        }
        if (action.note in NOTE_LINES) log(NOTE_LINES[action.note](action));
      } else if (action.kind === 'done') {
        const failure = core.failure();
        result = {
          ok: action.value === 0,
          status: action.value,
          failure: action.value === 0 ? null : failure,
          words: action.value === 0 ? null : core.failureWords(),
          blocks: failure.blocks,
          seconds: (performance.now() - started) / 1000,
        };
        break;
      } else {
        throw new Error(`unknown action ${action.kind}`);
      }
    }
  } finally {
    finished = true;
    navigator.serial.removeEventListener('disconnect', onDisconnect);
    // After a failure nothing queued matters, and a drain could wait for ever on a device that no longer
    // reads: what is queued is dropped.
    if (!writerClosed) {
      try {
        await writer.abort();
      } catch (error) {
        // A writer whose line is gone is errored already; the port's close still releases it.
      }
    }
    writer.releaseLock();
    try {
      await reader.cancel();
    } catch (error) {
      // Already errored by a lost line.
    }
    await reading;
    reader.releaseLock();
    core.dispose();
  }
  return result;
}
