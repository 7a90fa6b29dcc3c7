'use strict';
// The DevTools pipe's reading: messages cut at NUL bytes whatever the chunks, in order, and the Network domain's
// mirrors of WebSocket frames passed over undecoded.
const test = require('node:test');
const assert = require('node:assert');
const { PassThrough } = require('stream');
const { pipeTransport } = require('../electron/devtools-pipe');
const { within } = require('../testsupport/helpers');

// Feeds `bytes` to a transport in chunks of `size` and gives back what it handed on, up to the pipe's close.
function read(bytes, size) {
  const fromBrowser = new PassThrough();
  const transport = pipeTransport(new PassThrough(), fromBrowser);
  const got = [];
  const closed = new Promise((resolve) => {
    transport.onmessage = (m) => got.push(m);
    transport.onclose = () => resolve(got);
  });
  for (let i = 0; i < bytes.length; i += size) fromBrowser.write(bytes.subarray(i, i + size));
  fromBrowser.end();
  return within(closed, 5000, 'the pipe\'s close');
}

const frame = (dir, payload) => ({ method: `Network.webSocketFrame${dir}`, params: { requestId: '1.2', response: { opcode: 1, payloadData: payload } }, sessionId: 'S' });
const kept = [
  { id: 1, result: {} },
  { method: 'Network.webSocketCreated', params: { requestId: '1.2', url: 'ws://127.0.0.1:1/' }, sessionId: 'S' },
  { method: 'Runtime.consoleAPICalled', params: { args: [{ type: 'string', value: 'naïve — ✓' }] }, sessionId: 'S' },
  { id: 2, result: { n: 0 } },
  { method: 'Network.webSocketClosed', params: { requestId: '1.2' }, sessionId: 'S' },
];

test('messages come whole and in order at any chunking; mirrored WebSocket frames never come', async () => {
  const stream = [
    kept[0], frame('Sent', '["s","x"]'), kept[1], frame('Received', 'y'.repeat(70000)), frame('Error', 'z'),
    kept[2], kept[3], frame('Received', '[["m","ipc","ü"]]'),
  ].map((m) => `${JSON.stringify(m)}\0`).join('');
  // The socket's other events stay: only the frames' mirrors go.
  const bytes = Buffer.concat([Buffer.from(stream), Buffer.from(`${JSON.stringify(kept[4])}\0{"id":3}\0`)]);
  const want = [kept[0], kept[1], kept[2], kept[3], kept[4], { id: 3 }];
  for (const size of [1, 2, 7, 33, 34, 35, 4096, bytes.length]) {
    assert.deepStrictEqual(await read(bytes, size), want, `chunks of ${size} bytes`);
  }
});

test('a message shorter than a frame event\'s head, and one cut by the close, are handled as before', async () => {
  assert.deepStrictEqual(await read(Buffer.from('{"id":7}\0{"method":"Network.webSock'), 3), [{ id: 7 }]);
});
