'use strict';
// Icon files made for the tests, from pixels given as ARGB numbers (row by row): PNG images of the colour types the
// runtime reads, device-independent bitmaps as an ICO holds them, and ICO files of such entries. Written here from
// the formats' specifications, independently of the runtime's decoder.
const zlib = require('zlib');

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc(body));
  return Buffer.concat([len, body, sum]);
}

const A = (p) => (p >>> 24) & 0xff;
const R = (p) => (p >>> 16) & 0xff;
const G = (p) => (p >>> 8) & 0xff;
const B = (p) => p & 0xff;

// A PNG of the pixels: colour 'rgba', 'rgb' (alpha dropped) or 'palette' (each distinct colour an entry, alpha in
// tRNS), 8 bits per sample; rows filtered in turn with each of the five filters, so that all of them are read.
function png(width, height, pixels, { colour = 'rgba', depth = 8, interlace = 0 } = {}) {
  const type = { grey: 0, rgb: 2, palette: 3, rgba: 6 }[colour];
  const palette = [];
  const rowBytes = [];
  for (let y = 0; y < height; y++) {
    const row = [];
    for (let x = 0; x < width; x++) {
      const p = pixels[y * width + x];
      if (colour === 'rgba') row.push(R(p), G(p), B(p), A(p));
      else if (colour === 'rgb') row.push(R(p), G(p), B(p));
      else if (colour === 'grey') row.push(G(p), ...(depth === 16 ? [0] : []));
      else {
        let i = palette.indexOf(p >>> 0);
        if (i < 0) i = palette.push(p >>> 0) - 1;
        row.push(i);
      }
    }
    rowBytes.push(Buffer.from(row));
  }
  const bpp = { rgba: 4, rgb: 3, palette: 1, grey: depth === 16 ? 2 : 1 }[colour];
  const raw = [];
  for (let y = 0; y < height; y++) {
    const filter = y % 5;
    const cur = rowBytes[y];
    const up = y ? rowBytes[y - 1] : Buffer.alloc(cur.length);
    const out = Buffer.alloc(cur.length);
    for (let i = 0; i < cur.length; i++) {
      const a = i >= bpp ? cur[i - bpp] : 0;
      const b = up[i];
      const c = i >= bpp ? up[i - bpp] : 0;
      let pred = 0;
      if (filter === 1) pred = a;
      else if (filter === 2) pred = b;
      else if (filter === 3) pred = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = (cur[i] - pred) & 0xff;
    }
    raw.push(Buffer.from([filter]), out);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = depth;
  header[9] = type;
  header[12] = interlace;
  const chunks = [chunk('IHDR', header)];
  if (colour === 'palette') {
    chunks.push(chunk('PLTE', Buffer.from(palette.flatMap((p) => [R(p), G(p), B(p)]))));
    chunks.push(chunk('tRNS', Buffer.from(palette.map(A))));
  }
  const data = zlib.deflateSync(Buffer.concat(raw));
  // The image data split over two IDAT chunks, as encoders may.
  const half = Math.floor(data.length / 2);
  chunks.push(chunk('IDAT', data.subarray(0, half)), chunk('IDAT', data.subarray(half)), chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), ...chunks]);
}

// A bitmap as an ICO entry: BITMAPINFOHEADER, colour rows bottom-up (32-bit BGRA, alpha kept unless `noAlpha`, or
// 24-bit BGR), then the AND mask bottom-up, set where a pixel's alpha is 0.
function dib(width, height, pixels, { bits = 32, noAlpha = false } = {}) {
  const stride = Math.floor((width * bits + 31) / 32) * 4;
  const maskStride = Math.floor((width + 31) / 32) * 4;
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(width, 4);
  header.writeInt32LE(height * 2, 8);
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(bits, 14);
  header.writeUInt32LE((stride + maskStride) * height, 20);
  const colour = Buffer.alloc(stride * height);
  const mask = Buffer.alloc(maskStride * height);
  for (let y = 0; y < height; y++) {
    const row = (height - 1 - y);
    for (let x = 0; x < width; x++) {
      const p = pixels[y * width + x];
      const at = row * stride + x * (bits / 8);
      colour[at] = B(p);
      colour[at + 1] = G(p);
      colour[at + 2] = R(p);
      if (bits === 32) colour[at + 3] = noAlpha ? 0 : A(p);
      if (A(p) === 0) mask[row * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return Buffer.concat([header, colour, mask]);
}

// An ICO of the given entries, each { width, height, data } (a PNG or a bitmap).
function ico(entries) {
  const head = Buffer.alloc(6 + 16 * entries.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(entries.length, 4);
  let offset = head.length;
  entries.forEach((e, i) => {
    const d = 6 + 16 * i;
    head[d] = e.width >= 256 ? 0 : e.width;
    head[d + 1] = e.height >= 256 ? 0 : e.height;
    head.writeUInt16LE(1, d + 4);
    head.writeUInt16LE(32, d + 6);
    head.writeUInt32LE(e.data.length, d + 8);
    head.writeUInt32LE(offset, d + 12);
    offset += e.data.length;
  });
  return Buffer.concat([head, ...entries.map((e) => e.data)]);
}

// A test picture of the size: colours that change along both axes, a transparent corner and a half-transparent
// band, so that rows, columns, channels and alpha all count.
function picture(width, height, { seed = 0, opaque = false } = {}) {
  const pixels = new Array(width * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let a = 255;
      if (!opaque && x < width / 4 && y < height / 4) a = 0;
      else if (!opaque && y === height - 1) a = 128;
      const r = (x * 255 / Math.max(1, width - 1) + seed) & 0xff;
      const g = (y * 255 / Math.max(1, height - 1)) & 0xff;
      const b = ((x + y) * 37 + seed * 3) & 0xff;
      pixels[y * width + x] = a === 0 ? 0 : (((a << 24) | (r << 16) | (g << 8) | b) >>> 0);
    }
  }
  return pixels;
}

module.exports = { png, dib, ico, picture };
