'use strict';
// The one zip packer of the build (cmake/Zip.cmake calls it):
//
//   node make-zip.js <out.zip> <base folder> [--prefix=<top folder>] <entry>...
//
// Each entry is a path relative to the base folder; a folder is packed with everything under it, and "." packs
// everything in the base folder itself, at the archive's root. Every name gets "<prefix>/" in front when a prefix
// is given. The archive holds a folder entry for every folder on the way, and the entries sorted by name. Nothing
// in it depends on when, where or by whom it was packed: every entry carries the time 2020-07-10 11:54:02 UTC (the
// DOS field and an extended timestamp, so readers in any time zone see the same instant), owner and group 0, and a
// mode of 0755 for folders and for files with an execute bit, else 0644 (the bits git keeps; the rest would follow
// the umask of the checkout).

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const MTIME = Date.UTC(2020, 6, 10, 11, 54, 2) / 1000;
const DOS_TIME = (11 << 11) | (54 << 5) | (2 >> 1);
const DOS_DATE = ((2020 - 1980) << 9) | (7 << 5) | 10;
const S_IFDIR = 0o040000;
const S_IFREG = 0o100000;
const UTF8_NAMES = 0x0800;

function fail(message) {
  process.stderr.write(`make-zip.js: ${message}\n`);
  process.exit(1);
}

const [out, base, ...rest] = process.argv.slice(2);
const prefix = rest[0] && rest[0].startsWith('--prefix=') ? rest.shift().slice('--prefix='.length) : '';
const wanted = rest;
if (!out || !base || wanted.length === 0) {
  process.stderr.write('usage: make-zip.js <out.zip> <base folder> [--prefix=<top folder>] <entry>...\n');
  process.exit(2);
}

const files = new Map(); // name in the archive → file on disk
const folders = new Set();

function addFolders(name) {
  for (let i = name.indexOf('/'); i >= 0; i = name.indexOf('/', i + 1)) folders.add(name.slice(0, i + 1));
}

function add(rel) {
  const full = path.join(base, rel);
  const st = fs.lstatSync(full, { throwIfNoEntry: false });
  if (!st) fail(`${full} does not exist`);
  const name = prefix ? `${prefix}/${rel}` : rel;
  if (st.isDirectory()) {
    folders.add(`${name}/`);
    addFolders(name);
    for (const child of fs.readdirSync(full)) add(`${rel}/${child}`);
  } else if (st.isFile()) {
    files.set(name, { full, mode: st.mode & 0o111 ? 0o755 : 0o644 });
    addFolders(name);
  } else {
    fail(`${full}: only plain files and folders can be packed`);
  }
}

const plain = (p) => p !== '' && !path.isAbsolute(p) && p.split('/').every((s) => s !== '' && s !== '.' && s !== '..');
if (prefix && !plain(prefix)) fail(`--prefix=${prefix}: the prefix is a plain relative path`);
for (const entry of wanted) {
  if (entry === '.') {
    const st = fs.statSync(base, { throwIfNoEntry: false });
    if (!st || !st.isDirectory()) fail(`${base} is not a folder`);
    for (const child of fs.readdirSync(base)) add(child);
    continue;
  }
  const rel = entry.replace(/\/+$/, '');
  if (!plain(rel)) fail(`${entry}: entries are plain paths inside the base folder`);
  add(rel);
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

// Extended timestamp (modification time only) and Unix owner and group (both 0, four bytes each).
function extraField() {
  const b = Buffer.alloc(9 + 15);
  b.writeUInt16LE(0x5455, 0);
  b.writeUInt16LE(5, 2);
  b.writeUInt8(1, 4);
  b.writeUInt32LE(MTIME, 5);
  b.writeUInt16LE(0x7875, 9);
  b.writeUInt16LE(11, 11);
  b.writeUInt8(1, 13); // version
  b.writeUInt8(4, 14); // uid size, uid 0 follows
  b.writeUInt8(4, 19); // gid size, gid 0 follows
  return b;
}
const EXTRA = extraField();

const entries = [
  ...[...folders].map((name) => ({ name, folder: true })),
  ...[...files].map(([name, f]) => ({ name, folder: false, ...f })),
].map((e) => ({ ...e, raw: Buffer.from(e.name, 'utf8') }));
entries.sort((a, b) => Buffer.compare(a.raw, b.raw));

const parts = [];
const central = [];
let offset = 0;
for (const e of entries) {
  const data = e.folder ? Buffer.alloc(0) : fs.readFileSync(e.full);
  const packed = data.length > 0 ? zlib.deflateRawSync(data, { level: 9 }) : data;
  const stored = packed.length >= data.length;
  const body = stored ? data : packed;
  const method = stored ? 0 : 8;
  const version = stored ? 10 : 20;
  const crc = data.length > 0 ? crc32(data) : 0;
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(version, 4);
  local.writeUInt16LE(UTF8_NAMES, 6);
  local.writeUInt16LE(method, 8);
  local.writeUInt16LE(DOS_TIME, 10);
  local.writeUInt16LE(DOS_DATE, 12);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(body.length, 18);
  local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(e.raw.length, 26);
  local.writeUInt16LE(EXTRA.length, 28);
  const head = Buffer.alloc(46);
  head.writeUInt32LE(0x02014b50, 0);
  head.writeUInt16LE((3 << 8) | 20, 4); // made on Unix, so the mode bits below count
  head.writeUInt16LE(version, 6);
  head.writeUInt16LE(UTF8_NAMES, 8);
  head.writeUInt16LE(method, 10);
  head.writeUInt16LE(DOS_TIME, 12);
  head.writeUInt16LE(DOS_DATE, 14);
  head.writeUInt32LE(crc, 16);
  head.writeUInt32LE(body.length, 20);
  head.writeUInt32LE(data.length, 24);
  head.writeUInt16LE(e.raw.length, 28);
  head.writeUInt16LE(EXTRA.length, 30);
  const mode = e.folder ? S_IFDIR | 0o755 : S_IFREG | e.mode;
  head.writeUInt32LE(((mode << 16) | (e.folder ? 0x10 : 0)) >>> 0, 38); // 0x10: the DOS folder flag
  head.writeUInt32LE(offset, 42);
  parts.push(local, e.raw, EXTRA, body);
  central.push(head, e.raw, EXTRA);
  offset += local.length + e.raw.length + EXTRA.length + body.length;
}
const centralBuf = Buffer.concat(central);
if (entries.length > 0xffff || offset + centralBuf.length > 0xffffffff) fail(`${out}: too large for a plain zip`);
const end = Buffer.alloc(22);
end.writeUInt32LE(0x06054b50, 0);
end.writeUInt16LE(entries.length, 8);
end.writeUInt16LE(entries.length, 10);
end.writeUInt32LE(centralBuf.length, 12);
end.writeUInt32LE(offset, 16);
fs.mkdirSync(path.dirname(out), { recursive: true });
const tmp = `${out}.tmp`;
fs.writeFileSync(tmp, Buffer.concat([...parts, centralBuf, end]));
fs.renameSync(tmp, out);
