'use strict'

// The suite's bound factor for the bridge script's tests: every bound they wait with (a test's
// time-out, a wait for a line or an exit) is nominal and goes through bound(). The reader is the
// one the other Node test trees share.
module.exports = require('../../../../testing/bounds')
