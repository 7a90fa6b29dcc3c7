// MD5 of a text's UTF-8 bytes as 32 lower-case hex digits: the ids of files and folders (of their paths) and the
// avatar's address (of the e-mail). Written for speed on short texts, since every file record is hashed.

const K = new Int32Array(64);
for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000) | 0;
const HEX: string[] = [];
for (let i = 0; i < 256; i++) HEX.push((i < 16 ? '0' : '') + i.toString(16));

const encoder = new TextEncoder();
const words = new Int32Array(16);
// One buffer for every call: a UTF-8 text takes at most three bytes per UTF-16 unit, plus the padding.
let buffer = new Uint8Array(1024);

const rotl = (x: number, n: number) => (x << n) | (x >>> (32 - n));
const ff = (a: number, b: number, c: number, d: number, x: number, s: number, k: number) =>
  (rotl((a + ((b & c) | (~b & d)) + x + k) | 0, s) + b) | 0;
const gg = (a: number, b: number, c: number, d: number, x: number, s: number, k: number) =>
  (rotl((a + ((b & d) | (c & ~d)) + x + k) | 0, s) + b) | 0;
const hh = (a: number, b: number, c: number, d: number, x: number, s: number, k: number) =>
  (rotl((a + (b ^ c ^ d) + x + k) | 0, s) + b) | 0;
const ii = (a: number, b: number, c: number, d: number, x: number, s: number, k: number) =>
  (rotl((a + (c ^ (b | ~d)) + x + k) | 0, s) + b) | 0;

// One 64-byte block; the four rounds written out, as the message-word order differs per round.
function block(state: Int32Array, bytes: Uint8Array, at: number) {
  const w = words;
  for (let i = 0; i < 16; i++) {
    const p = at + i * 4;
    w[i] = bytes[p] | (bytes[p + 1] << 8) | (bytes[p + 2] << 16) | (bytes[p + 3] << 24);
  }
  let a = state[0];
  let b = state[1];
  let c = state[2];
  let d = state[3];
  for (let i = 0; i < 16; i += 4) {
    a = ff(a, b, c, d, w[i], 7, K[i]);
    d = ff(d, a, b, c, w[i + 1], 12, K[i + 1]);
    c = ff(c, d, a, b, w[i + 2], 17, K[i + 2]);
    b = ff(b, c, d, a, w[i + 3], 22, K[i + 3]);
  }
  for (let i = 16; i < 32; i += 4) {
    a = gg(a, b, c, d, w[(5 * i + 1) & 15], 5, K[i]);
    d = gg(d, a, b, c, w[(5 * i + 6) & 15], 9, K[i + 1]);
    c = gg(c, d, a, b, w[(5 * i + 11) & 15], 14, K[i + 2]);
    b = gg(b, c, d, a, w[(5 * i + 16) & 15], 20, K[i + 3]);
  }
  for (let i = 32; i < 48; i += 4) {
    a = hh(a, b, c, d, w[(3 * i + 5) & 15], 4, K[i]);
    d = hh(d, a, b, c, w[(3 * i + 8) & 15], 11, K[i + 1]);
    c = hh(c, d, a, b, w[(3 * i + 11) & 15], 16, K[i + 2]);
    b = hh(b, c, d, a, w[(3 * i + 14) & 15], 23, K[i + 3]);
  }
  for (let i = 48; i < 64; i += 4) {
    a = ii(a, b, c, d, w[(7 * i) & 15], 6, K[i]);
    d = ii(d, a, b, c, w[(7 * i + 7) & 15], 10, K[i + 1]);
    c = ii(c, d, a, b, w[(7 * i + 14) & 15], 15, K[i + 2]);
    b = ii(b, c, d, a, w[(7 * i + 21) & 15], 21, K[i + 3]);
  }
  state[0] = (state[0] + a) | 0;
  state[1] = (state[1] + b) | 0;
  state[2] = (state[2] + c) | 0;
  state[3] = (state[3] + d) | 0;
}

export function md5(text: string): string {
  if (buffer.length < text.length * 3 + 72) buffer = new Uint8Array(text.length * 6 + 72);
  const bytes = buffer;
  const length = encoder.encodeInto(text, bytes).written || 0;
  const total = ((length + 8) >>> 6) * 64 + 64;
  bytes.fill(0, length, total);
  bytes[length] = 0x80;
  const bits = length * 8;
  bytes[total - 8] = bits & 0xff;
  bytes[total - 7] = (bits >>> 8) & 0xff;
  bytes[total - 6] = (bits >>> 16) & 0xff;
  bytes[total - 5] = (bits >>> 24) & 0xff;
  const high = Math.floor(length / 0x20000000);
  bytes[total - 4] = high & 0xff;
  bytes[total - 3] = (high >>> 8) & 0xff;
  const state = new Int32Array([0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476]);
  for (let at = 0; at < total; at += 64) block(state, bytes, at);
  let out = '';
  for (let i = 0; i < 4; i++) {
    const v = state[i];
    out += HEX[v & 0xff] + HEX[(v >>> 8) & 0xff] + HEX[(v >>> 16) & 0xff] + HEX[(v >>> 24) & 0xff];
  }
  return out;
}
