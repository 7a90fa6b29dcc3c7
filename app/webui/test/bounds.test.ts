import { describe, expect, it } from 'vitest';

import { DEFAULT_FACTOR, parseBoundFactor, VARIABLE } from './bounds';

describe('the bound factor', () => {
  it.each([
    { text: undefined, factor: DEFAULT_FACTOR },
    { text: '', factor: DEFAULT_FACTOR },
    { text: '1', factor: 1 },
    { text: '2.5', factor: 2.5 },
    { text: '0.25', factor: 0.25 },
  ])('takes $text', ({ text, factor }) => {
    expect(parseBoundFactor(text)).toEqual({ factor, note: '' });
  });

  it.each(['ten', '3x', ' 3'])('leaves the default for %j, with a note naming it', (text) => {
    const { factor, note } = parseBoundFactor(text);
    expect(factor).toBe(DEFAULT_FACTOR);
    expect(note).toContain(`${VARIABLE}=${JSON.stringify(text)} is no number`);
  });

  it.each(['0', '-2', 'inf', 'nan', '1e999'])('refuses %j', (text) => {
    expect(() => parseBoundFactor(text)).toThrow(`${VARIABLE}=${JSON.stringify(text)} is refused`);
  });
});
