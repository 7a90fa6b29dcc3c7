'use strict';
// The screen module and the displays windows are placed on. The backend is asked for the displays once, when first
// needed (by then the app is ready and a display's screens are known); windows and dialogs size themselves by them.

const EventEmitter = require('events');
const { strict } = require('./surface');

function installDisplay(ctx) {
  const { backend, instrument } = ctx;
  class Screen extends EventEmitter {
    getAllDisplays() { return displays().map(cloneDisplay); }
    getPrimaryDisplay() { return cloneDisplay(displays()[0]); }
    getDisplayNearestPoint(point) {
      const d = displays();
      return cloneDisplay(d.find((x) => inside(point, x.bounds)) || d[0]);
    }
    getDisplayMatching(rect) {
      return this.getDisplayNearestPoint({ x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 });
    }
    getCursorScreenPoint() { return { x: 0, y: 0 }; }
  }
  instrument(Screen, 'screen');
  const screen = strict(new Screen(), 'screen');
  let displayList = null;
  function displays() {
    if (!displayList) displayList = backend.displays();
    return displayList;
  }
  function displayMatching(rect) {
    const d = displays();
    const c = { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
    return d.find((x) => inside(c, x.bounds)) || d[0];
  }
  function cloneDisplay(d) { return JSON.parse(JSON.stringify(d)); }
  function inside(p, b) { return p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height; }

  Object.assign(ctx, { screen, displays, displayMatching });
}

module.exports = { installDisplay };
