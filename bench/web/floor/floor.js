// The least a page can do for one upload over Web Serial, to time the page against: the same commands and
// the same three writes a frame as the protocol asks, each reply read whole before the next write, and no
// engine, no time-outs, no retries, no page to update. The browser's own cost per block is what is left.
// The image is made here (?size=BYTES), so no file needs choosing; the result lands in
// document.body.dataset (seconds, or error).
const size = Number(new URLSearchParams(location.search).get('size') || 1048576);
const ascii = new TextEncoder();

async function upload() {
  const [port] = await navigator.serial.getPorts();
  if (!port) throw new Error('no port granted');
  await port.open({ baudRate: 115200 });
  const reader = port.readable.getReader();
  const writer = port.writable.getWriter();
  let held = new Uint8Array(0);
  const acknowledged = async () => {
    while (held.length < 2) {
      const { value, done } = await reader.read();
      if (done) throw new Error('the port closed');
      const joined = new Uint8Array(held.length + value.length);
      joined.set(held);
      joined.set(value, held.length);
      held = joined;
    }
    const [first, second] = held;
    held = held.slice(2);
    if (first !== 0x12 || second !== 0x10) throw new Error(`reply ${first} ${second}`);
  };

  const image = new Uint8Array(size);
  for (let i = 0; i < size; ++i) image[i] = Math.imul(i, 2654435761) >>> 24;
  const blocks = Math.ceil(size / 128);
  const started = performance.now();
  for (const command of ['iap_clear_flag\r\n', 'erase\r\n', `iap_down_${String(blocks).padStart(5, '0')}\r\n`]) {
    await writer.write(ascii.encode(command));
    await acknowledged();
  }
  for (let offset = 0; offset < size; offset += 128) {
    const data = image.slice(offset, Math.min(size, offset + 128));
    let checksum = 0;
    for (const byte of data) checksum ^= byte;
    await writer.write(Uint8Array.of(data.length));
    await writer.write(data);
    await writer.write(Uint8Array.of(checksum));
    await acknowledged();
  }
  await writer.write(ascii.encode('iap_jump_app\r\n'));
  await writer.close();
  const seconds = (performance.now() - started) / 1000;
  reader.releaseLock();
  await port.close();
  return seconds;
}

upload().then(
  (seconds) => (document.body.dataset.seconds = String(seconds)),
  (error) => (document.body.dataset.error = String(error)),
);
