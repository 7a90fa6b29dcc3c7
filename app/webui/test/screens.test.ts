// What a person sees on each of the page's screens, on the built page in a real Chromium: the texts each screen
// shows, exactly, and the colours that carry meaning (the accents, the message bar, the title bar, the current tab).
// A page object installed before the page's scripts plays the back end, with a small library of folders in every
// status; the screens follow one another on one page, as a person would go through them.
import { existsSync } from 'node:fs';

import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { CHROMIUM, launchPage, serveBuiltPage, type Site } from './support';

// The built page, the page settings naming this server as the account site, whose sign-in refuses every password.
const serve = () =>
  serveBuiltPage({
    settings: (origin) => ({ accountSiteUrl: origin, supportUrl: `${origin}/support`, avatarUrl: origin }),
    post: (_path, _body, res) => {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end('{}');
    },
  });

// Runs in the page before its scripts: the back end answers from the library below; `__signIn` and `__push` let the
// test play its side. The window runtime's `remote` answers the folder chooser with one new folder.
function fakeBackEnd() {
  const w = window as unknown as Record<string, unknown>;
  const idle = () => new Proxy({}, { get: () => () => Promise.resolve(null) });
  w.process = { platform: 'win32' };
  w.require = () => ({
    remote: {
      app: idle(),
      shell: idle(),
      BrowserWindow: idle(),
      powerSaveBlocker: idle(),
      dialog: { showOpenDialog: () => Promise.resolve({ canceled: false, filePaths: ['C:\\Music\\Fresh'] }) },
    },
  });
  const file = (folder: string, name: string, status: string, size: number, error?: string) => ({
    path: `C:\\Music\\${folder}\\${name}`,
    status,
    size,
    ...(error ? { error } : {}),
  });
  const files: Record<string, unknown[]> = {
    'C:\\Music\\Going': [
      file('Going', '01 done.flac', 'uploaded', 1536),
      file('Going', '02 going.flac', 'uploading', 2048),
      file('Going', '03 waiting.flac', 'pending', 512),
      file('Going', '04 empty.flac', 'error', 0, 'file is empty'),
    ],
    'C:\\Music\\Done': [
      file('Done', 'a.flac', 'uploaded', 1024),
      file('Done', 'b.flac', 'uploaded', 1024),
      file('Done', 'c.flac', 'error', 600, 'file is too short to upload: 600 bytes'),
    ],
  };
  const folder = (name: string, day: number, isScanned: boolean) => ({
    path: `C:\\Music\\${name}`,
    playlistId: '',
    playlistName: '',
    lastModified: `2026-12-0${day}T10:00:00Z`,
    isScanned,
  });
  let authorized = false;
  const answers: Record<string, (params: Record<string, unknown>) => unknown> = {
    'account.isAuthorized': () => authorized,
    'account.getInfo': () => ({ email: 'demo@tessor.test', firstName: 'Demo', lastName: 'User', access_token: '' }),
    'data.settings': () => [],
    'data.folders': () => [folder('Scanning', 2, false), folder('Done', 3, true), folder('Going', 4, true)],
    'data.files': (p) => files[String(p && p.folder)] || [],
    'app.info': () => ({ version: '0.3.0', channel: 'beta' }),
  };
  let handler: ((m: string) => void) | null = null;
  const deliver = (m: Record<string, unknown>) => setTimeout(() => handler && handler(JSON.stringify(m)), 0);
  w.__signIn = () => {
    authorized = true;
    deliver({ cmd: 'account.loggedIn' });
  };
  w.__push = (cmd: string, data?: unknown) => deliver({ cmd, data });
  w.ostrel = {
    onMessage(h: (m: string) => void) {
      if (!handler) handler = h;
    },
    sendMessage(text: string) {
      const req = JSON.parse(text);
      if (req.cmd === 'account.login') deliver({ cmd: 'account.loginStart', data: `${location.origin}/authorize` });
      if (!req.uuid) return;
      const answer = answers[req.cmd];
      deliver({ uuid: req.uuid, cmd: req.cmd, data: answer ? answer(req.params) : null });
    },
  };
  window.addEventListener('load', () => document.dispatchEvent(new Event('ostrel-ready')));
}

type Find = (p: Page) => Locator;
// A colour as the design gives it: a hex value (found in the property's computed value), or a tone.
type Colour = `#${string}` | 'white' | 'grey' | 'red';

interface Screen {
  name: string;
  // Brings the screen up from the one before it.
  show?: (p: Page) => Promise<void>;
  texts: string[];
  placeholders?: string[];
  colours: [string, Find, string, Colour][];
  // What else a person sees there: where things sit, how full a bar is.
  look?: (p: Page) => Promise<void>;
}

const folderRow = (p: Page, name: string) =>
  p.getByTestId('folder').filter({ has: p.getByText(name, { exact: true }) });
const progress = (p: Page, folder: string) => folderRow(p, folder).getByTestId('folder-progress');
const fileRow = (p: Page, name: string) => p.getByTestId('file').filter({ has: p.getByText(name, { exact: true }) });
const tab = (name: string): Find => (p) => p.getByRole('button', { name, exact: true });
const text = (t: string): Find => (p) => p.getByText(t, { exact: true });

// Every text a person can see, each with where it starts from the top: the whole text of each visible element, and
// each text of its own (a heading's words beside its link), white space folded; with the inputs' placeholders.
function onScreen(p: Page): Promise<[string, number][]> {
  return p.evaluate(() => {
    const out: [string, number][] = [];
    const fold = (t: string | null) => (t || '').replace(/\s+/g, ' ').trim();
    for (const el of Array.from(document.body.querySelectorAll('*'))) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const whole = fold(el.textContent);
      if (whole) out.push([whole, box.top]);
      for (const n of Array.from(el.childNodes)) {
        if (n.nodeType === Node.TEXT_NODE && fold(n.textContent)) out.push([fold(n.textContent), box.top]);
      }
      const ph = el.getAttribute('placeholder');
      if (ph) out.push([`placeholder ${ph}`, box.top]);
    }
    return out;
  });
}

// Whether the texts stand on the screen in this order, top to bottom.
async function inOrder(p: Page, texts: string[]): Promise<void> {
  const seen = await onScreen(p);
  const ys = texts.map((t) => seen.find(([s]) => s === t)?.[1] ?? NaN);
  expect(ys.every((y, i) => i === 0 || y > ys[i - 1]), `${texts.join(' / ')} at ${ys.join(' / ')}`).toBe(true);
}

const SCREENS: Screen[] = [
  {
    name: 'login, after a refused password',
    show: async (p) => {
      await p.getByPlaceholder('Enter email').fill('demo@tessor.test');
      await p.getByPlaceholder('Enter password').fill('wrong');
      await p.getByRole('button', { name: 'Sign In', exact: true }).click();
    },
    texts: ['Email', 'Password', 'Forgot your password?', 'Invalid email or password', 'Sign In', 'OR'].concat(
      ['Sign In with Facebook', 'Sign In with Google', 'Have no account?', 'Sign Up'],
    ),
    placeholders: ['Enter email', 'Enter password'],
    colours: [
      ['sign-in button', (p) => p.getByRole('button', { name: 'Sign In', exact: true }), 'background-color', '#E18700'],
      ['error text', text('Invalid email or password'), 'color', 'red'],
      ['page', (p) => p.locator('body'), 'background-color', '#1c1c1c'],
    ],
  },
  {
    name: 'title bar',
    texts: ['Tessor Uploader'],
    colours: [
      ['bar', (p) => p.getByTestId('titlebar'), 'background-color', '#333333'],
      ['title', text('Tessor Uploader'), 'color', '#F6F6F6'],
    ],
  },
  {
    name: 'header and upload box, signed in',
    show: (p) => p.evaluate(() => (window as unknown as { __signIn: () => void }).__signIn()),
    texts: ['Uploads', 'Profile', 'Settings', 'Leave feedback', 'Click here or drag & drop folder to upload'],
    colours: [
      ['current tab', tab('Uploads'), 'color', 'white'],
      ['other tab', tab('Profile'), 'color', 'grey'],
      ['other tab', tab('Settings'), 'color', 'grey'],
    ],
  },
  {
    name: 'folder rows of every status',
    show: (p) => p.getByText('Click here or drag & drop folder to upload', { exact: true }).click(),
    texts: ['Fresh', 'Files are ready for upload', 'Prioritize “.cue” file information instead of tags'].concat(
      ['Create collection based on root folder', 'Upload', 'Uploaded', 'Clear', 'Done'],
      ['2 files uploaded • 1 files failed', 'Uploading', 'Going', '1 of 4 • 1 files failed', 'Scanning'],
      ['Scanning folder'],
    ),
    colours: [
      ['progress', (p) => progress(p, 'Going').locator('*'), 'background-color', '#FFA31A'],
      ['scanning bar', (p) => progress(p, 'Scanning'), 'background-image', '#FFA31A'],
      ['dialog button', (p) => p.getByRole('button', { name: 'Upload', exact: true }), 'background-color', '#E18700'],
    ],
    look: async (p) => {
      // The new folder first, then the uploaded group, then the uploading one, each newest first.
      await inOrder(p, ['Fresh', 'Uploaded', 'Done', 'Uploading', 'Going', 'Scanning']);
      // One of four files uploaded: the bar is a quarter full.
      const share = await progress(p, 'Going').evaluate(
        (bar) => (bar.firstElementChild as HTMLElement).offsetWidth / (bar as HTMLElement).offsetWidth,
      );
      expect(share).toBeCloseTo(0.25, 2);
      // A playlist asked for: its name, the folder's at first, and the note.
      await p.getByText('Create collection based on root folder', { exact: true }).click();
      const note = 'Please note, while creating playlist that the entire subfolder nesting will be ignored.';
      await p.getByText(note, { exact: true }).waitFor();
      expect(await p.getByLabel('Playlist name').inputValue()).toBe('Fresh');
    },
  },
  {
    name: 'an opened folder',
    show: (p) => p.getByText('Going', { exact: true }).click(),
    texts: ['Problem uploading following files (1) Retry', 'Retry', 'Files uploaded:', 'Files in progress:'].concat(
      ['04 empty.flac', 'File is empty', '0 bytes', '01 done.flac', '1.5 kb', '02 going.flac', '2 kb'],
      ['03 waiting.flac', '512 bytes'],
    ),
    colours: [
      ['uploaded mark', (p) => fileRow(p, '01 done.flac').locator('svg'), 'color', '#FFA31A'],
      ['uploading mark', (p) => fileRow(p, '02 going.flac').locator('svg'), 'color', '#FFA31A'],
    ],
    look: async (p) => {
      await inOrder(p, ['Problem uploading following files (1) Retry', 'Files uploaded:', 'Files in progress:']);
    },
  },
  {
    name: 'profile',
    show: (p) => tab('Profile')(p).click(),
    // The badge sums the uploaded files of every folder: 1.5 kb and twice 1 kb.
    texts: ['Demo User', 'demo@tessor.test', 'Log out', '3.5 kb', 'recently uploaded', 'v0.3.0 beta'].concat(
      ['Contact support'],
    ),
    colours: [
      ['current tab', tab('Profile'), 'color', 'white'],
      ['other tab', tab('Uploads'), 'color', 'grey'],
    ],
    look: async (p) => {
      const avatar = p.getByTestId('avatar');
      expect(await avatar.getAttribute('src')).toMatch(/\/avatar\/[0-9a-f]{32}\?s=128$/);
    },
  },
  {
    name: 'settings',
    show: (p) => tab('Settings')(p).click(),
    texts: ['General', 'Prevent computer from sleeping automatically while uploading files', 'Interface'].concat(
      ['I want to change width of the application window', 'Feature requests'],
      [
        "Automatically create a playlist from the folder and don't ask for the acknowledgment to start uploading",
        "Don't create a playlist from the folder and don't ask for the acknowledgment to start uploading",
        'Watch for new files in the folders and upload them automatically',
        'These features are not present in the beta version. If you need any of features listed, please select ' +
          'them. That will let us know which features users want to see in the final version of the App most.',
      ],
    ),
    colours: [
      ['current tab', tab('Settings'), 'color', 'white'],
      ['other tab', tab('Profile'), 'color', 'grey'],
    ],
  },
  {
    name: 'message bar',
    show: (p) => p.evaluate(() => (window as unknown as { __push: (c: string) => void }).__push('app.updateAvailable')),
    texts: ['Relaunch Tessor Uploader to install update'],
    colours: [['bar', text('Relaunch Tessor Uploader to install update'), 'background-color', '#177ac1']],
    look: async (p) => {
      // Across the bottom of the window.
      const box = await p.getByText('Relaunch Tessor Uploader to install update', { exact: true }).boundingBox();
      expect(box && [Math.round(box.x), Math.round(box.width), Math.round(box.y + box.height)]).toEqual([0, 400, 640]);
    },
  },
  {
    name: 'upload box after a dropped file',
    show: async (p) => {
      await tab('Uploads')(p).click();
      // The box says so for a while: the page's clock stands still until the texts are checked.
      await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
      await p.getByText('Click here or drag & drop folder to upload', { exact: true }).evaluate((box) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['x'], 'single.flac'));
        box.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
    },
    texts: ['Please, use only folders', '*single file are not supported'],
    colours: [],
    look: async (p) => {
      await p.clock.runFor(1500);
      const box = { name: 'upload box', texts: ['Click here or drag & drop folder to upload'], colours: [] };
      await expect.poll(() => missing(p, box)).toEqual([]);
      await p.clock.resume();
    },
  },
];

function rgb(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

// The computed value named by the colour it should be when it is that colour, else the value itself.
function judged(value: string, want: Colour): string {
  const m = /^rgba?\((\d+), (\d+), (\d+)/.exec(value);
  const [r, g, b] = m ? m.slice(1).map(Number) : [NaN, NaN, NaN];
  if (want.startsWith('#')) return value.includes(rgb(want)) ? want : value;
  if (want === 'white') return r === 255 && g === 255 && b === 255 ? want : value;
  if (want === 'grey') return r === g && g === b && r > 60 && r < 200 ? want : value;
  return r > 200 && g < 120 && b < 120 ? want : value;
}

async function missing(p: Page, s: Screen): Promise<string[]> {
  const seen = new Set((await onScreen(p)).map(([t]) => t));
  return s.texts.concat((s.placeholders || []).map((t) => `placeholder ${t}`)).filter((t) => !seen.has(t));
}

async function colours(p: Page, s: Screen): Promise<string[]> {
  const out: string[] = [];
  for (const [what, find, prop, want] of s.colours) {
    const l = find(p).first();
    const value =
      (await l.count()) === 0
        ? 'absent'
        : await l.evaluate((el, name) => getComputedStyle(el).getPropertyValue(name), prop);
    out.push(`${what}: ${judged(value, want)}`);
  }
  return out;
}

describe.skipIf(!existsSync(CHROMIUM))("the page's screens in Chromium", () => {
  let site: Site;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    site = await serve();
    ({ browser, page } = await launchPage());
    // Timers run as ever until a screen stops the clock.
    await page.clock.install();
    await page.addInitScript(fakeBackEnd);
    await page.goto(`${site.origin}/`);
    await page.getByPlaceholder('Enter email').waitFor();
  });

  afterAll(async () => {
    if (browser) await browser.close();
    if (site) await site.close();
  });

  it('goes by Tab from the e-mail to the password, and only then to the recovery link and the button', async () => {
    const focused = () =>
      page.evaluate(() => document.activeElement?.getAttribute('placeholder') || document.activeElement?.textContent);
    await page.getByPlaceholder('Enter email').focus();
    const seen = [await focused()];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused());
    }
    expect(seen).toEqual(['Enter email', 'Enter password', 'Forgot your password?', 'Sign In']);
    // Drawn as before: the label and its link on one line above the password box.
    const [label, link] = await page.evaluate((texts) => {
      const boxes = texts.map(() => null as DOMRect | null);
      const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const i = texts.indexOf((n.textContent || '').trim());
        if (i < 0 || boxes[i]) continue;
        const r = document.createRange();
        r.selectNodeContents(n);
        boxes[i] = r.getBoundingClientRect();
      }
      return boxes.map((b) => b && { x: b.x, y: b.y, width: b.width, height: b.height });
    }, ['Password', 'Forgot your password?']);
    const input = await page.getByPlaceholder('Enter password').boundingBox();
    expect(label && link && input).toBeTruthy();
    expect(Math.abs(label!.y - link!.y)).toBeLessThan(label!.height);
    expect(link!.x).toBeGreaterThan(label!.x + label!.width);
    expect(label!.y + label!.height).toBeLessThanOrEqual(input!.y);
  });

  for (const s of SCREENS) {
    it(s.name, async () => {
      if (s.show) await s.show(page);
      await expect.poll(() => missing(page, s)).toEqual([]);
      await expect.poll(() => colours(page, s)).toEqual(s.colours.map(([what, , , want]) => `${what}: ${want}`));
      if (s.look) await s.look(page);
    });
  }
});
