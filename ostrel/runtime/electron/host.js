'use strict';
// How the process around the module was started. The launcher's boot file marks the process as launched; a test
// that loads the module directly leaves it hosted, so that ending the app tears the runtime down without ending the
// test's own process.

const state = {
  launched: false,
  app: { name: 'Electron', version: '7.1.10', appPath: process.cwd() },
};

function markLaunched(appInfo) {
  state.launched = true;
  Object.assign(state.app, appInfo);
}

module.exports = { state, markLaunched };
