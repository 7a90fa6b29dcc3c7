'use strict';
// Screens as xrandr and Chromium describe them, and where a new window goes on them.
const test = require('node:test');
const assert = require('node:assert');
const { parseXrandr, fromScreenInfos, placeWindow } = require('../electron/screens');

const rects = (list) => list.map((d) => ({ id: d.id, bounds: d.bounds, workArea: d.workArea, scaleFactor: d.scaleFactor }));

test('xrandr\'s connected outputs are the screens, the primary one first', () => {
  const text = 'Screen 0: minimum 8 x 8, current 3200 x 1080, maximum 32767 x 32767\n' +
    'HDMI-1 connected 1920x1080+1280+0 (normal left inverted right x axis y axis) 520mm x 290mm\n' +
    'eDP-1 connected primary 1280x800+0+140 (normal left inverted right x axis y axis) 290mm x 180mm\n' +
    'DP-1 disconnected (normal left inverted right x axis y axis)\n';
  assert.deepStrictEqual(rects(parseXrandr(text)), [
    { id: 2, bounds: { x: 0, y: 140, width: 1280, height: 800 }, workArea: { x: 0, y: 140, width: 1280, height: 800 }, scaleFactor: 1 },
    { id: 1, bounds: { x: 1280, y: 0, width: 1920, height: 1080 }, workArea: { x: 1280, y: 0, width: 1920, height: 1080 }, scaleFactor: 1 },
  ]);
});

test('Chromium\'s screens keep their work area and scale, the primary one first', () => {
  const infos = [
    { id: '7', left: 1280, top: 0, width: 1920, height: 1080, availLeft: 1280, availTop: 0, availWidth: 1920, availHeight: 1050, devicePixelRatio: 1, isPrimary: false },
    { id: '3', left: 0, top: 0, width: 1280, height: 800, availLeft: 0, availTop: 27, availWidth: 1280, availHeight: 773, devicePixelRatio: 2, isPrimary: true },
  ];
  assert.deepStrictEqual(rects(fromScreenInfos(infos)), [
    { id: 3, bounds: { x: 0, y: 0, width: 1280, height: 800 }, workArea: { x: 0, y: 27, width: 1280, height: 773 }, scaleFactor: 2 },
    { id: 7, bounds: { x: 1280, y: 0, width: 1920, height: 1080 }, workArea: { x: 1280, y: 0, width: 1920, height: 1050 }, scaleFactor: 1 },
  ]);
});

test('a new window lies inside the work area: centred, or moved in, and cut to its size', () => {
  const work = { x: 0, y: 27, width: 1280, height: 773 };
  const cases = [
    { name: 'centred', size: [400, 640], at: { centered: true }, want: { x: 440, y: 94, width: 400, height: 640 } },
    { name: 'centred and too tall', size: [400, 900], at: { centered: true }, want: { x: 440, y: 27, width: 400, height: 773 } },
    { name: 'a position inside is kept', size: [400, 640], at: { x: 30, y: 40 }, want: { x: 30, y: 40, width: 400, height: 640 } },
    { name: 'a position reaching past the bottom right is moved in', size: [400, 640], at: { x: 1100, y: 500 }, want: { x: 880, y: 160, width: 400, height: 640 } },
    { name: 'a position above and left of it is moved in', size: [400, 640], at: { x: -50, y: 0 }, want: { x: 0, y: 27, width: 400, height: 640 } },
  ];
  for (const c of cases) {
    assert.deepStrictEqual(placeWindow({ width: c.size[0], height: c.size[1] }, c.at, work), c.want, c.name);
  }
});
