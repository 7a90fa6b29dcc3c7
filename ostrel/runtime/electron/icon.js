'use strict';
// A window's icon, as Electron takes it (a path to a PNG or ICO file, or a NativeImage), decoded into the images it
// holds: each a width, a height and its pixels as non-premultiplied ARGB, which is what X11's _NET_WM_ICON carries.
// ICO entries may be PNG images or device-independent bitmaps (32-bit BGRA, 24-bit, 8/4/1-bit with a palette, each
// with its AND mask); PNG images may be 8-bit RGBA, RGB, grey or grey with alpha, or palette images of 1 to 8 bits.
// Everything is bounded: the file's size, the number of entries and each image's sides (at most 256, as in an ICO).

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const MAX_FILE = 4 * 1024 * 1024;
const MAX_SIDE = 256;
const MAX_ENTRIES = 64;
const PNG_MAGIC = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

class IconError extends Error {}
const fail = (message) => { throw new IconError(message); };

function checkSides(width, height, what) {
  if (!(width >= 1 && height >= 1 && width <= MAX_SIDE && height <= MAX_SIDE)) {
    fail(`${what} is ${width}x${height}; sides from 1 to ${MAX_SIDE} are taken`);
  }
}

const argb = (a, r, g, b) => ((a << 24) | (r << 16) | (g << 8) | b) >>> 0;

// PNG ------------------------------------------------------------------------------------------------------------

// Bits per sample each colour type allows here, and samples per pixel.
const PNG_TYPES = {
  0: { name: 'grey', depths: [8], samples: 1 },
  2: { name: 'RGB', depths: [8], samples: 3 },
  3: { name: 'palette', depths: [1, 2, 4, 8], samples: 1 },
  4: { name: 'grey with alpha', depths: [8], samples: 2 },
  6: { name: 'RGBA', depths: [8], samples: 4 },
};

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

function decodePNG(buf, what = 'the PNG image') {
  if (buf.length < 8 || !buf.subarray(0, 8).equals(PNG_MAGIC)) fail(`${what} is not a PNG image (wrong magic)`);
  let at = 8;
  let header = null;
  let palette = null;
  let transparency = null;
  const data = [];
  let ended = false;
  while (!ended) {
    if (at + 12 > buf.length) fail(`${what} is truncated (no IEND chunk)`);
    const length = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    if (length > buf.length - at - 12) fail(`${what} is truncated (its ${type} chunk runs past the end)`);
    const body = buf.subarray(at + 8, at + 8 + length);
    at += 12 + length;
    if (!header && type !== 'IHDR') fail(`${what} is damaged (its first chunk is ${JSON.stringify(type)}, not IHDR)`);
    if (type === 'IHDR') {
      if (header || length !== 13) fail(`${what} is damaged (a bad IHDR chunk)`);
      header = {
        width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9],
        compression: body[10], filter: body[11], interlace: body[12],
      };
      checkSides(header.width, header.height, what);
      const kind = PNG_TYPES[header.colour];
      if (!kind) fail(`${what} has colour type ${header.colour}, which no PNG has`);
      if (!kind.depths.includes(header.depth)) {
        fail(`${what} is ${header.depth}-bit ${kind.name}, which is not supported (${kind.depths.join(', ')}-bit only)`);
      }
      if (header.compression !== 0 || header.filter !== 0) fail(`${what} is damaged (unknown compression or filter method)`);
      if (header.interlace !== 0) fail(`${what} is interlaced, which is not supported`);
    } else if (type === 'PLTE') {
      if (length % 3 || length === 0 || length > 768) fail(`${what} is damaged (a palette of ${length} bytes)`);
      palette = body;
    } else if (type === 'tRNS') {
      transparency = body;
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      ended = true;
    } else if (!(type.charCodeAt(0) & 0x20)) {
      fail(`${what} has a critical chunk ${JSON.stringify(type)} that is not understood`);
    }
  }
  const { width, height, depth, colour } = header;
  if (colour === 3 && !palette) fail(`${what} is a palette image without a palette`);
  if (!data.length) fail(`${what} has no image data`);
  const samples = PNG_TYPES[colour].samples;
  const bitsPerPixel = samples * depth;
  const stride = Math.ceil((width * bitsPerPixel) / 8);
  const bpp = Math.max(1, bitsPerPixel >> 3);
  const expected = height * (stride + 1);
  let raw;
  try {
    raw = zlib.inflateSync(Buffer.concat(data), { maxOutputLength: expected + 1 });
  } catch (e) {
    fail(`${what} is damaged (its image data does not inflate: ${e.code || e.message})`);
  }
  if (raw.length !== expected) fail(`${what} is damaged (${raw.length} bytes of image data where ${expected} belong)`);

  // Undoes each row's filter, in place over a copy of the rows without their filter bytes.
  const rows = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = rows.subarray(y * stride, (y + 1) * stride);
    const up = y ? rows.subarray((y - 1) * stride, y * stride) : null;
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? row[i - bpp] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= bpp ? up[i - bpp] : 0;
      let v = src[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) v += paeth(a, b, c);
      else if (filter !== 0) fail(`${what} is damaged (row filter ${filter})`);
      row[i] = v & 0xff;
    }
  }

  const pixels = new Uint32Array(width * height);
  for (let y = 0; y < height; y++) {
    const row = rows.subarray(y * stride, (y + 1) * stride);
    for (let x = 0; x < width; x++) {
      let p;
      if (colour === 6) {
        const i = x * 4;
        p = argb(row[i + 3], row[i], row[i + 1], row[i + 2]);
      } else if (colour === 2) {
        const i = x * 3;
        const opaque = !(transparency && transparency.length >= 6 && transparency.readUInt16BE(0) === row[i] &&
          transparency.readUInt16BE(2) === row[i + 1] && transparency.readUInt16BE(4) === row[i + 2]);
        p = argb(opaque ? 255 : 0, row[i], row[i + 1], row[i + 2]);
      } else if (colour === 0) {
        const v = row[x];
        const opaque = !(transparency && transparency.length >= 2 && transparency.readUInt16BE(0) === v);
        p = argb(opaque ? 255 : 0, v, v, v);
      } else if (colour === 4) {
        p = argb(row[x * 2 + 1], row[x * 2], row[x * 2], row[x * 2]);
      } else {
        const bit = x * depth;
        const index = (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
        if (index * 3 >= palette.length) fail(`${what} is damaged (a pixel names palette entry ${index} of ${palette.length / 3})`);
        const alpha = transparency && index < transparency.length ? transparency[index] : 255;
        p = argb(alpha, palette[index * 3], palette[index * 3 + 1], palette[index * 3 + 2]);
      }
      pixels[y * width + x] = p;
    }
  }
  return { width, height, pixels, depth: colour === 6 || colour === 4 ? 32 : bitsPerPixel };
}

// ICO and its bitmaps ----------------------------------------------------------------------------------------------

// A device-independent bitmap as an ICO holds it: a BITMAPINFOHEADER (or a later, longer one), the palette, the
// colour rows bottom-up and then the AND mask (1: transparent) bottom-up, its height counting both halves.
function decodeDIB(buf, what) {
  if (buf.length < 40) fail(`${what} is truncated (no bitmap header)`);
  const headerSize = buf.readUInt32LE(0);
  if (headerSize < 40 || headerSize > buf.length) fail(`${what} is not a bitmap (a header of ${headerSize} bytes)`);
  const width = buf.readInt32LE(4);
  const doubled = buf.readInt32LE(8);
  const bits = buf.readUInt16LE(14);
  const compression = buf.readUInt32LE(16);
  const used = buf.readUInt32LE(32);
  if (doubled <= 0 || doubled % 2) fail(`${what} is damaged (a bitmap height of ${doubled}, where an icon's is twice its own)`);
  const height = doubled / 2;
  checkSides(width, height, what);
  if (compression !== 0) fail(`${what} is a compressed bitmap (method ${compression}), which is not supported`);
  if (![1, 4, 8, 24, 32].includes(bits)) fail(`${what} is a ${bits}-bit bitmap, which is not supported`);
  let at = headerSize;
  let palette = null;
  if (bits <= 8) {
    const colours = used || 1 << bits;
    if (colours > 1 << bits) fail(`${what} is damaged (a palette of ${colours} colours for ${bits} bits)`);
    if (at + colours * 4 > buf.length) fail(`${what} is truncated (in its palette)`);
    palette = buf.subarray(at, at + colours * 4);
    at += colours * 4;
  }
  const stride = Math.floor((width * bits + 31) / 32) * 4;
  const maskStride = Math.floor((width + 31) / 32) * 4;
  if (at + stride * height > buf.length) fail(`${what} is truncated (in its pixels)`);
  const colourAt = at;
  const maskAt = at + stride * height;
  // A 32-bit bitmap carries its alpha itself; some writers leave its mask out.
  const hasMask = maskAt + maskStride * height <= buf.length;
  if (!hasMask && bits !== 32) fail(`${what} is truncated (in its mask)`);
  const pixels = new Uint32Array(width * height);
  let anyAlpha = false;
  for (let y = 0; y < height; y++) {
    const row = buf.subarray(colourAt + (height - 1 - y) * stride);
    const mask = hasMask ? buf.subarray(maskAt + (height - 1 - y) * maskStride) : null;
    for (let x = 0; x < width; x++) {
      const clear = mask ? (mask[x >> 3] >> (7 - (x & 7))) & 1 : 0;
      let p;
      if (bits === 32) {
        const i = x * 4;
        if (row[i + 3]) anyAlpha = true;
        p = argb(row[i + 3], row[i + 2], row[i + 1], row[i]);
      } else if (bits === 24) {
        const i = x * 3;
        p = argb(clear ? 0 : 255, row[i + 2], row[i + 1], row[i]);
      } else {
        const bit = x * bits;
        const index = (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1 << bits) - 1);
        if (index * 4 >= palette.length) fail(`${what} is damaged (a pixel names palette entry ${index} of ${palette.length / 4})`);
        p = argb(clear ? 0 : 255, palette[index * 4 + 2], palette[index * 4 + 1], palette[index * 4]);
      }
      pixels[y * width + x] = p;
    }
  }
  // A 32-bit bitmap without any alpha is an old one whose mask says what shows.
  if (bits === 32 && !anyAlpha) {
    for (let y = 0; y < height; y++) {
      const mask = hasMask ? buf.subarray(maskAt + (height - 1 - y) * maskStride) : null;
      for (let x = 0; x < width; x++) {
        const clear = mask ? (mask[x >> 3] >> (7 - (x & 7))) & 1 : 0;
        pixels[y * width + x] = (clear ? 0 : 0xff000000 | pixels[y * width + x]) >>> 0;
      }
    }
  }
  return { width, height, pixels, depth: bits };
}

function decodeICO(buf, what) {
  if (buf.length < 6) fail(`${what} is truncated (no ICO header)`);
  const count = buf.readUInt16LE(4);
  if (count === 0) fail(`${what} holds no images`);
  if (count > MAX_ENTRIES) fail(`${what} holds ${count} images; at most ${MAX_ENTRIES} are taken`);
  if (6 + 16 * count > buf.length) fail(`${what} is truncated (in its directory)`);
  const bySize = new Map();
  for (let i = 0; i < count; i++) {
    const e = 6 + 16 * i;
    const size = buf.readUInt32LE(e + 8);
    const offset = buf.readUInt32LE(e + 12);
    const entry = `${what}, image ${i + 1} of ${count},`;
    if (offset < 6 + 16 * count || size > buf.length || offset > buf.length - size) fail(`${entry} is truncated (it runs past the file's end)`);
    const bytes = buf.subarray(offset, offset + size);
    const image = bytes.length >= 8 && bytes.subarray(0, 8).equals(PNG_MAGIC)
      ? decodePNG(bytes, entry.slice(0, -1)) : decodeDIB(bytes, entry.slice(0, -1));
    // Of two images of one size the one of more colours stands.
    const key = `${image.width}x${image.height}`;
    const had = bySize.get(key);
    if (!had || image.depth > had.depth) bySize.set(key, image);
  }
  return [...bySize.values()];
}

// Every image an icon file's bytes hold, smallest first, each { width, height, pixels } (pixels: ARGB, row by row).
function decodeIcon(buf, what = 'the icon') {
  let images;
  if (buf.length >= 8 && buf.subarray(0, 8).equals(PNG_MAGIC)) images = [decodePNG(buf, what)];
  else if (buf.length >= 4 && buf.readUInt16LE(0) === 0 && buf.readUInt16LE(2) === 1) images = decodeICO(buf, what);
  else fail(`${what} is neither a PNG nor an ICO file (wrong magic)`);
  return images.map(({ width, height, pixels }) => ({ width, height, pixels }))
    .sort((a, b) => a.width * a.height - b.width * b.height);
}

// Reads a regular file of at most MAX_FILE bytes. It is opened without blocking, so that a pipe given as the icon
// does not hold the app up.
function readIconFile(file) {
  const what = `the icon ${file}`;
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (e) {
    fail(`${what} cannot be opened (${e.code || e.message})`);
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) fail(`${what} is not a regular file`);
    if (st.size > MAX_FILE) fail(`${what} is ${st.size} bytes; at most ${MAX_FILE} are taken`);
    const buf = Buffer.alloc(st.size);
    let got = 0;
    while (got < buf.length) {
      const n = fs.readSync(fd, buf, got, buf.length - got, got);
      if (n === 0) break;
      got += n;
    }
    return buf.subarray(0, got);
  } catch (e) {
    if (e instanceof IconError) throw e;
    fail(`${what} cannot be read (${e.code || e.message})`);
  } finally {
    fs.closeSync(fd);
  }
  return null;
}

// The images of what Electron takes as a window's icon: a path (PNG or ICO) or a NativeImage (as the runtime models
// it, something with toPNG()). Throws an IconError saying why when there are none.
function loadIcon(source) {
  if (typeof source === 'string') {
    if (source === '') fail('the icon is an empty path');
    const file = path.resolve(source);
    return decodeIcon(readIconFile(file), `the icon ${file}`);
  }
  if (source && typeof source.toPNG === 'function') {
    const png = source.toPNG();
    if (!Buffer.isBuffer(png) || png.length === 0) fail('the icon is an empty image');
    if (png.length > MAX_FILE) fail(`the icon image is ${png.length} bytes; at most ${MAX_FILE} are taken`);
    return decodeIcon(png, 'the icon image');
  }
  fail(`the icon is neither a path nor a NativeImage (${source === null ? 'null' : typeof source})`);
  return null;
}

// _NET_WM_ICON's value for the images: for each, its width, its height and its pixels, as 32-bit CARDINALs in the
// X connection's (little-endian) byte order.
function netWmIcon(images) {
  const words = images.reduce((n, im) => n + 2 + im.width * im.height, 0);
  const out = Buffer.alloc(words * 4);
  let at = 0;
  for (const im of images) {
    out.writeUInt32LE(im.width, at);
    out.writeUInt32LE(im.height, at + 4);
    at += 8;
    for (let i = 0; i < im.pixels.length; i++, at += 4) out.writeUInt32LE(im.pixels[i], at);
  }
  return out;
}

module.exports = { decodeIcon, decodePNG, loadIcon, netWmIcon, IconError, MAX_FILE, MAX_SIDE };
