'use strict';
// The screens of a display, as Electron's screen module describes them, and the placement of a new window on them.
//
// With xrandr the outputs it reports are the screens. Without it the browser is asked: Chromium knows the display
// it runs on (its screens, work areas and scale), and the app's own browser, started for it before the app is ready,
// tells it over its DevTools pipe. Guessing a common size instead puts windows partly off a smaller screen.

const childProcess = require('child_process');

// An Electron display record from its bounds and work area.
function display({ id, bounds, workArea = bounds, scaleFactor = 1, rotation = 0, colorDepth = 24, internal = false }) {
  return {
    id, bounds: Object.assign({}, bounds), workArea: Object.assign({}, workArea),
    size: { width: bounds.width, height: bounds.height },
    workAreaSize: { width: workArea.width, height: workArea.height },
    scaleFactor, rotation, touchSupport: 'unknown', monochrome: false, accelerometerSupport: 'unknown',
    colorSpace: '', colorDepth, depthPerComponent: 8, internal,
  };
}

// The outputs in xrandr's listing, the primary one first; none when it names none connected.
function parseXrandr(text) {
  const found = [];
  for (const m of text.matchAll(/^\S+ connected( primary)? (\d+)x(\d+)\+(\d+)\+(\d+)/gm)) {
    const d = display({ id: found.length + 1, bounds: { x: +m[4], y: +m[5], width: +m[2], height: +m[3] } });
    if (m[1]) found.unshift(d); else found.push(d);
  }
  return found;
}

function xrandrDisplays(xrandr) {
  try {
    return parseXrandr(childProcess.execFileSync(xrandr, ['--current'], { encoding: 'utf8', timeout: 5000 }));
  } catch {
    return [];
  }
}

// Chromium's screen descriptions (DevTools' ScreenInfo, in device-independent pixels), the primary one first.
function fromScreenInfos(infos) {
  const list = (infos || []).filter((s) => s && s.width > 0 && s.height > 0);
  list.sort((a, b) => Number(Boolean(b.isPrimary)) - Number(Boolean(a.isPrimary)));
  return list.map((s, i) => display({
    id: /^\d+$/.test(String(s.id)) ? Number(s.id) : i + 1,
    bounds: { x: s.left, y: s.top, width: s.width, height: s.height },
    workArea: s.availWidth > 0 && s.availHeight > 0
      ? { x: s.availLeft, y: s.availTop, width: s.availWidth, height: s.availHeight }
      : { x: s.left, y: s.top, width: s.width, height: s.height },
    scaleFactor: s.devicePixelRatio || 1,
    rotation: (s.orientation && s.orientation.angle) || 0,
    colorDepth: s.colorDepth || 24,
    internal: Boolean(s.isInternal),
  }));
}

function inside(p, b) {
  return p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height;
}

// The display a rectangle's centre lies on, else the primary one.
function displayMatching(list, rect) {
  const c = { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
  return list.find((d) => inside(c, d.bounds)) || list[0];
}

// Where a new window goes: centred in the work area when asked (or when it names no position), and never beyond the
// work area, so that all of it can be seen and reached: a size larger than the work area is cut to it and a position
// that would put part of it outside is moved in.
function placeWindow(size, { x, y, centered }, work) {
  const width = Math.min(size.width, work.width);
  const height = Math.min(size.height, work.height);
  const within = (v, start, room) => Math.min(Math.max(v, start), start + room);
  return {
    x: centered ? Math.round(work.x + (work.width - width) / 2) : within(Math.round(x), work.x, work.width - width),
    y: centered ? Math.round(work.y + (work.height - height) / 2) : within(Math.round(y), work.y, work.height - height),
    width,
    height,
  };
}

module.exports = { display, parseXrandr, xrandrDisplays, fromScreenInfos, displayMatching, placeWindow };
