'use strict';
// The suite's bound factor as the Node test trees read it (testing/bounds.js).

const test = require('node:test');
const assert = require('node:assert');
const { VARIABLE, DEFAULT_FACTOR, parseBoundFactor } = require('../../../testing/bounds');

test('the bound factor: unset or empty is the default, a number is taken, junk leaves the default with a note, 0 or below is refused', () => {
  const cases = [
    { text: undefined, factor: DEFAULT_FACTOR },
    { text: '', factor: DEFAULT_FACTOR },
    { text: '1', factor: 1 },
    { text: '2.5', factor: 2.5 },
    { text: '0.25', factor: 0.25 },
    { text: 'ten', factor: DEFAULT_FACTOR, noted: true },
    { text: '3x', factor: DEFAULT_FACTOR, noted: true },
    { text: ' 3', factor: DEFAULT_FACTOR, noted: true },
    { text: '0', refused: true },
    { text: '-2', refused: true },
    { text: 'inf', refused: true },
    { text: 'nan', refused: true },
    { text: '1e999', refused: true },
  ];
  for (const c of cases) {
    const name = JSON.stringify(c.text);
    if (c.refused) {
      assert.throws(() => parseBoundFactor(c.text), new RegExp(`^Error: ${VARIABLE}=.* is refused`), name);
      continue;
    }
    const { factor, note } = parseBoundFactor(c.text);
    assert.strictEqual(factor, c.factor, name);
    if (c.noted) {
      assert.match(note, new RegExp(`${VARIABLE}=${JSON.stringify(c.text)} is no number.*default`), name);
    } else {
      assert.strictEqual(note, '', name);
    }
  }
});
