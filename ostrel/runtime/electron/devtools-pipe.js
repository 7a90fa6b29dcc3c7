'use strict';
// The DevTools protocol over Chromium's pipe: JSON messages ended by a NUL byte, written to its descriptor 3 and read
// from its descriptor 4, handed to playwright as its connection's transport.
//
// With the Network domain on (playwright turns it on for every page), Chromium mirrors each WebSocket frame of a page
// into an event carrying its whole payload: every frame of the page channel would come back here a second time, as
// JSON text escaped once more, to be joined, decoded and parsed for nothing (nothing in this runtime follows a page's
// WebSockets). Those events are known by their first bytes and passed over as they stream by, never decoded.

const MIRRORED_FRAME = Buffer.from('{"method":"Network.webSocketFrame');

function pipeTransport(toBrowser, fromBrowser) {
  const transport = {
    onmessage: undefined,
    onclose: undefined,
    send(message) { toBrowser.write(`${JSON.stringify(message)}\0`); },
    close() { toBrowser.end(); },
  };
  // Each message is handed on in a task of its own, in order, as playwright's own pipe does: its handlers of one
  // message (a target attached, say) set up what the next one needs.
  const queue = [];
  let scheduled = false;
  let closed = false;
  const deliver = () => {
    const text = queue.shift();
    if (queue.length) setImmediate(deliver); else scheduled = false;
    if (text === null) {
      if (transport.onclose) transport.onclose('the DevTools pipe closed');
    } else if (transport.onmessage) {
      transport.onmessage(JSON.parse(text));
    }
  };
  const enqueue = (item) => {
    queue.push(item);
    if (!scheduled) {
      scheduled = true;
      setImmediate(deliver);
    }
  };
  // The message being read: its pieces so far, and whether it is kept, passed over, or not yet known by its head.
  let partial = [];
  let held = 0;
  let state = 'head';
  fromBrowser.on('data', (chunk) => {
    let start = 0;
    while (start < chunk.length) {
      const end = chunk.indexOf(0, start);
      const piece = chunk.subarray(start, end === -1 ? chunk.length : end);
      if (state !== 'skip') {
        partial.push(piece);
        held += piece.length;
        if (state === 'head' && (held >= MIRRORED_FRAME.length || end !== -1)) {
          const mirrored = held >= MIRRORED_FRAME.length &&
            Buffer.concat(partial, MIRRORED_FRAME.length).equals(MIRRORED_FRAME);
          state = mirrored ? 'skip' : 'keep';
          if (mirrored) {
            partial = [];
            held = 0;
          }
        }
      }
      if (end === -1) break;
      if (state === 'keep') enqueue(Buffer.concat(partial, held).toString('utf8'));
      partial = [];
      held = 0;
      state = 'head';
      start = end + 1;
    }
  });
  const onEnd = () => {
    if (closed) return;
    closed = true;
    enqueue(null);
  };
  fromBrowser.on('end', onEnd);
  fromBrowser.on('close', onEnd);
  fromBrowser.on('error', onEnd);
  toBrowser.on('error', () => {});
  return transport;
}

module.exports = { pipeTransport };
