'use strict';
// The bounds the Node tests wait with are safety nets, never measures: each is its nominal value times one factor
// for the whole suite, TESSOR_TEST_BOUND_FACTOR (testing/bounds.h reads it for the C++ tests, CTest hands every test
// the configured one), so a busy or slow machine only makes a failing test take longer to fail.

const VARIABLE = 'TESSOR_TEST_BOUND_FACTOR';
// Generous on purpose: a passing test never waits for its bound, and a machine loaded to four times its cores gives
// each test about a quarter of the speed the nominal bounds were set on.
const DEFAULT_FACTOR = 4;

// The factor the variable's text gives (undefined: unset), as { factor, note }: text that is no number leaves the
// default with a note saying so; a factor of 0 or below, or one that is not finite, is refused (every wait would end
// at once).
function parseBoundFactor(text) {
  if (text === undefined || text === '') return { factor: DEFAULT_FACTOR, note: '' };
  if (!/^-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text) && !/^-?(inf|infinity|nan)$/i.test(text)) {
    return { factor: DEFAULT_FACTOR, note: `${VARIABLE}=${JSON.stringify(text)} is no number; the bounds use the default factor ${DEFAULT_FACTOR}` };
  }
  const factor = Number(text);
  if (!Number.isFinite(factor) || !(factor > 0)) {
    throw new Error(`${VARIABLE}=${JSON.stringify(text)} is refused: the factor must be a finite number above 0`);
  }
  return { factor, note: '' };
}

const { factor: FACTOR, note } = parseBoundFactor(process.env[VARIABLE]);
if (note) process.stderr.write(`${note}\n`);

// `ms` times the suite's factor.
function bound(ms) {
  return Math.ceil(ms * FACTOR);
}

module.exports = { VARIABLE, DEFAULT_FACTOR, FACTOR, parseBoundFactor, bound };
