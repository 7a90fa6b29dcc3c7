'use strict';
// `require('electron')`: the Chromium tier unless OSTREL_RUNTIME_TIER asks for the recording one.
module.exports = process.env.OSTREL_RUNTIME_TIER === 'record' ? require('./record') : require('./chromium');
