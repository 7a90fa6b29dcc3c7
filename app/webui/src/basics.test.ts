import { createHash } from 'node:crypto';

import { describe, expect, it } from 'vitest';

import { isWebAddress } from './host';
import { md5 } from './md5';
import { makeUuid } from './rpc';
import { formatSize } from './size';

describe('md5', () => {
  // Lengths around the 55/56/64-byte padding edges, multi-byte UTF-8 and the empty text.
  const texts = ['', 'a', 'abc', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(63), 'x'.repeat(64), 'x'.repeat(1000),
    '/music/Björk/Homogenic/01 Hunter.flac', 'C:\\Music\\東京事変\\01.mp3', '🎵/emoji/path.flac'];
  it.each(texts)('matches the reference digest for %j', (t) => {
    expect(md5(t)).toBe(createHash('md5').update(t, 'utf8').digest('hex'));
  });
});

describe('uuid', () => {
  const shape = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  it.each([
    ['all zero groups', () => 0, '00000000-0000-0000-0000-000000000000'],
    ['all ones', () => 0xffff, 'ffffffff-ffff-ffff-ffff-ffffffffffff'],
    ['small groups keep their leading zeros', () => 0x00a1, '00a100a1-00a1-00a1-00a1-00a100a100a1'],
  ])('%s', (_name, random, want) => {
    expect(makeUuid(random)).toBe(want);
  });
  it('is 32 lower-case hex digits in 8-4-4-4-12 from the default source, and not marked as version 4', () => {
    const seen = new Set<string>();
    let version4 = 0;
    for (let i = 0; i < 200; i++) {
      const u = makeUuid();
      expect(u).toMatch(shape);
      if (u[14] === '4') version4++;
      seen.add(u);
    }
    expect(seen.size).toBe(200);
    expect(version4).toBeLessThan(200);
  });
});

describe('size format', () => {
  it.each([
    [0, '0 bytes'],
    [1, '1 bytes'],
    [512, '512 bytes'],
    [1023, '1023 bytes'],
    [1024, '1 kb'],
    [1536, '1.5 kb'],
    [1024 * 1024 * 1.5, '1.5 mb'],
    [1024 * 1024 - 1, '1024 kb'],
    [1234567, '1.18 mb'],
    [Math.pow(1024, 3) * 2.125, '2.13 gb'],
    [Math.pow(1024, 4), '1 tb'],
    [Math.pow(1024, 8) * 3, '3 yb'],
    [Math.pow(1024, 9), '1024 yb'],
  ])('%d → %s', (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

describe('external addresses', () => {
  it.each([
    ['https://account.test/account', true],
    ['http://support.test/?source=uploader-beta', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['mailto:a@b.test', false],
    ['/relative', false],
    ['', false],
  ])('%s → %s', (url, ok) => {
    expect(isWebAddress(url)).toBe(ok);
  });
});
