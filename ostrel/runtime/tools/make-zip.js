'use strict';
// node make-zip.js <out.zip> <folder>: packs every file under the folder, sorted by path, with the fixed time
// 2020-07-10 11:54:02 and each file's permission bits, and nothing that depends on when or where it was packed
// (no access or change times, no owners), so that the same files always give the same bytes.

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const [out, root] = process.argv.slice(2);
if (!out || !root) {
  process.stderr.write('usage: make-zip.js <out.zip> <folder>\n');
  process.exit(2);
}

function walk(dir, prefix, list) {
  for (const name of fs.readdirSync(dir)) {
    const full = path.join(dir, name);
    const rel = prefix ? `${prefix}/${name}` : name;
    const st = fs.lstatSync(full);
    if (st.isDirectory()) walk(full, rel, list);
    else if (st.isFile()) list.push({ rel, full, mode: st.mode & 0o777 });
    else throw new Error(`${full}: only plain files can be packed`);
  }
  return list;
}

const CRC_TABLE = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

const DOS_TIME = (11 << 11) | (54 << 5) | (2 >> 1);
const DOS_DATE = ((2020 - 1980) << 9) | (7 << 5) | 10;

const entries = walk(root, '', []).sort((a, b) => (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0));
const parts = [];
const central = [];
let offset = 0;
for (const e of entries) {
  const data = fs.readFileSync(e.full);
  const packed = zlib.deflateRawSync(data, { level: 9 });
  const stored = packed.length >= data.length;
  const body = stored ? data : packed;
  const name = Buffer.from(e.rel, 'utf8');
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(0x0800, 6); // names are UTF-8
  local.writeUInt16LE(stored ? 0 : 8, 8);
  local.writeUInt16LE(DOS_TIME, 10);
  local.writeUInt16LE(DOS_DATE, 12);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(body.length, 18);
  local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(name.length, 26);
  local.writeUInt16LE(0, 28);
  const head = Buffer.alloc(46);
  head.writeUInt32LE(0x02014b50, 0);
  head.writeUInt16LE((3 << 8) | 20, 4); // made on Unix, so the mode bits below count
  head.writeUInt16LE(20, 6);
  head.writeUInt16LE(0x0800, 8);
  head.writeUInt16LE(stored ? 0 : 8, 10);
  head.writeUInt16LE(DOS_TIME, 12);
  head.writeUInt16LE(DOS_DATE, 14);
  head.writeUInt32LE(crc, 16);
  head.writeUInt32LE(body.length, 20);
  head.writeUInt32LE(data.length, 24);
  head.writeUInt16LE(name.length, 28);
  head.writeUInt32LE(((0o100000 | e.mode) << 16) >>> 0, 38);
  head.writeUInt32LE(offset, 42);
  parts.push(local, name, body);
  central.push(head, name);
  offset += local.length + name.length + body.length;
}
if (entries.length > 0xffff || offset > 0xffffffff) throw new Error('too large for a plain zip');
const centralBuf = Buffer.concat(central);
const end = Buffer.alloc(22);
end.writeUInt32LE(0x06054b50, 0);
end.writeUInt16LE(entries.length, 8);
end.writeUInt16LE(entries.length, 10);
end.writeUInt32LE(centralBuf.length, 12);
end.writeUInt32LE(offset, 16);
const tmp = `${out}.tmp`;
fs.writeFileSync(tmp, Buffer.concat([...parts, centralBuf, end]));
fs.renameSync(tmp, out);
