'use strict';
// The window benchmark's yardstick: a WebSocket echo in Node, over the same WebSocket implementation and settings as
// the runtime's page channel (playwright-core's, no compression), for a page of the same Chromium. Writes the port it
// took, then a line feed, to the file named by its argument; runs until the benchmark ends it.
const fs = require('fs');
const { wsServer } = require('playwright-core/lib/utilsBundle');

const server = new wsServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => {
  fs.writeFileSync(`${process.argv[2]}.tmp`, `${server.address().port}\n`);
  fs.renameSync(`${process.argv[2]}.tmp`, process.argv[2]);
});
server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
