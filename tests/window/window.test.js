'use strict';
// The uploader program with its window, against the local cloud: the real back end, the real window runtime and
// Chromium, the web UI out of the program's own archive. The test drives that Chromium over its remote-debugging
// endpoint, answers the folder chooser through a stand-in for its Python on a private X display, and watches the page's
// message channel with a probe that can also hold messages back to force an order of arrival.
//
// One program runs for the whole file; the tests follow one user's session and run in order.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const s = require('./support');

const { DEMO } = s;
const BOUND = s.bound(60000);

const skip = s.skipReason();

describe('the uploader in its window', { skip: skip || false }, () => {
  let root;
  let scratch;
  let music;
  let x;
  let cloud;
  let home;
  let uploader;
  let win;
  let page;
  const dialogs = [];

  before(async () => {
    root = s.tempRoot('ui');
    scratch = path.join(root, 'scratch');
    music = path.join(root, 'music');
    fs.mkdirSync(scratch);
    x = await s.startXvfb();
    cloud = await s.startCloud(path.join(root, 'cloud'));
    home = s.makeHome(root, cloud.rootsPath);
    uploader = s.startUploader({ home: home.home, bin: home.bin, cloud, display: x.display });
    win = await s.connectWindow(uploader, home.home);
    page = win.page;
    page.on('dialog', (d) => {
      dialogs.push(`${d.type()}: ${d.message()}`);
      d.dismiss().catch(() => {});
    });
    await page.getByTestId('login-email').waitFor({ timeout: BOUND });
    await s.installProbe(page);
  });

  after(async () => {
    if (win) await win.browser.close().catch(() => {});
    const ends = {};
    if (uploader) ends.uploader = await uploader.stop();
    if (cloud) ends.cloud = await cloud.stop();
    if (x) await x.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
    if (uploader) assert.deepEqual(ends.uploader, { code: 0, signal: null }, uploader.output());
  });

  const probe = (fn, arg) => page.evaluate(fn, arg);
  const row = (folder) => page.locator(`[data-testid="folder"][data-folder-path=${JSON.stringify(folder)}]`);
  const statusLine = (folder) => row(folder).getByTestId('folder-status');

  const signIn = (password) => s.signIn(page, uploader, password);

  // Adds folders through the upload box and the folder chooser.
  async function choose(folders) {
    const calls = home.chooserCalls().length;
    home.answerChooser(folders);
    await page.getByTestId('upload-box').click();
    await s.until(() => home.chooserCalls().length > calls, { what: 'the folder chooser', proc: uploader });
  }

  // Until the folder's second line reads `want`.
  async function waitLine(folder, want) {
    const sel = `[data-testid="folder"][data-folder-path=${JSON.stringify(folder)}] [data-testid="folder-status"]`;
    await page.waitForFunction(([q, w]) => (document.querySelector(q) || {}).textContent === w, [sel, want], { timeout: BOUND })
      .catch(async (e) => {
        const line = await statusLine(folder).textContent().catch(() => null);
        throw new Error(`${folder}: ${e.message}; the line reads ${JSON.stringify(line)}; the page was given ${await messagesAbout(folder)}`);
      });
  }

  // Adds the folder, submits it with "Upload" and waits for its line to read `line`.
  async function upload(folder, line) {
    await choose([folder]);
    await row(folder).getByTestId('folder-upload').click();
    await waitLine(folder, line);
  }

  // The file rows of an opened folder: name, status, error text.
  async function filesOf(folder) {
    const files = row(folder).getByTestId('folder-files');
    if (!(await files.count())) await row(folder).getByTestId('folder-header').click();
    await files.waitFor({ timeout: BOUND });
    return files.getByTestId('file').evaluateAll((rows) => rows.map((r) => ({
      name: r.querySelector('[data-testid="file-name"]').textContent,
      status: r.getAttribute('data-file-status'),
      error: (r.querySelector('[data-testid="file-error"]') || { textContent: '' }).textContent,
    })).sort((a, b) => (a.name < b.name ? -1 : 1)));
  }

  // What the page was given about a folder and its files, in order, for failure messages.
  const messagesAbout = (folder) => probe((f) => JSON.stringify(window.__probe.incoming
    .filter((i) => JSON.stringify(i.m).includes(f))
    .map((i) => (i.m.uuid ? `answer ${i.m.cmd} ${JSON.stringify((i.m.data || []).map ? i.m.data.map((r) => [r.path, r.status]) : i.m.data)}`
      : `${i.m.cmd} ${JSON.stringify(i.m.data && (i.m.data.path || i.m.data.file && i.m.data.file.path || i.m.data.folder))}`)), null, 1), folder);
  const pushesOf = (cmd, file) => probe(([c, f]) => window.__probe.incoming.filter((i) => !i.m.uuid && i.m.cmd === c &&
    (c === 'upload.error' ? i.m.data.file.path : i.m.data.path) === f).length, [cmd, file]);
  const sentSince = (mark, cmd) => probe(([n, c]) => window.__probe.outgoing.slice(n).filter((o) => o.cmd === c), [mark, cmd]);
  const mark = () => probe(() => window.__probe.outgoing.length);

  it('signs in: a wrong password is refused, the demo account opens the folder list', async () => {
    await signIn('not the password');
    const error = page.getByTestId('login-error');
    await page.waitForFunction(() => (document.querySelector('[data-testid="login-error"]')?.textContent ?? '') !== '', null, { timeout: BOUND });
    assert.equal(await error.textContent(), 'Invalid email or password');
    assert.equal(await page.getByTestId('upload-box').count(), 0);

    await signIn(DEMO.password);
    await page.getByTestId('upload-box').waitFor({ timeout: BOUND });
    assert.equal(await page.getByTestId('login-email').count(), 0);
    assert.equal(await page.getByTestId('tab-uploads').count(), 1);
  });

  it('uploads a folder whatever the order of its file pushes and its data.files answers, and refuses a folder inside it', async () => {
    // Each condition runs in the page, on the probe; an outcome is an "upload.uploaded" or "upload.error" push.
    const outcome = /^upload\.(uploaded|error)$/;
    const orders = [
      // The answers are held until the back end has pushed every file's outcome: they come last, with the statuses
      // of when they were asked for, and must not take a file back from its outcome.
      { name: 'Answers last', hold: 'answers', release: ([folder, n, re]) => window.__probe.incoming
        .filter((i) => new RegExp(re).test(i.m.cmd) && (i.m.data.path || i.m.data.file.path).startsWith(`${folder}/`)).length === n },
      // The pushes are held until every data.files asked for is answered: the folder knows its files (as pending)
      // before any push about them, and the pushes then move them on.
      { name: 'Pushes last', hold: 'pushes', release: ([folder, n, re]) => {
        const p = window.__probe;
        const asked = p.outgoing.filter((o) => o.cmd === 'data.files' && o.params.folder === folder).map((o) => o.uuid);
        return asked.every((u) => p.incoming.some((i) => i.m.uuid === u)) &&
          p.held.filter(([, , m]) => new RegExp(re).test(m.cmd)).length === n;
      } },
    ];
    for (const order of orders) {
      const folder = path.join(music, order.name);
      const good = ['01 One.flac', '02 Two.mp3', 'Inner/03 Three.flac'];
      s.makeFlac(scratch, path.join(folder, good[0]), ['ARTIST=Ann', 'TITLE=One']);
      s.makeMp3(scratch, path.join(folder, good[1]), ['--ta', 'Ann', '--tt', 'Two']);
      s.makeFlac(scratch, path.join(folder, good[2]), ['ARTIST=Ann', 'TITLE=Three']);
      // Taken on its extension alone, so that the scan lists it and its upload finds it empty.
      const empty = path.join(folder, 'empty.mod');
      fs.writeFileSync(empty, '');

      await probe(([kind, f]) => window.__probe.holdFor(kind, f), [order.hold, folder]);
      await choose([folder]);
      await row(folder).getByTestId('folder-upload').click();
      await page.waitForFunction(order.release, [folder, good.length + 1, outcome.source], { timeout: BOUND });
      assert.ok(await probe(() => window.__probe.held.length > 0), `${order.name}: messages were held back`);
      await probe(() => window.__probe.release());
      await waitLine(folder, `${good.length} files uploaded • 1 files failed`);
      const want = [
        ...good.map((n) => ({ name: path.basename(n), status: 'uploaded', error: '' })),
        { name: 'empty.mod', status: 'error', error: 'File is empty' },
      ].sort((a, b) => (a.name < b.name ? -1 : 1));
      assert.deepEqual(await filesOf(folder), want, order.name);
      assert.equal(await row(folder).getAttribute('data-folder-status'), 'uploaded');
    }

    // A folder inside a listed one is refused, and only that is said.
    const inner = path.join(music, orders[0].name, 'Inner');
    await choose([inner]);
    await page.getByTestId('message-bar').waitFor({ timeout: BOUND });
    assert.equal(await page.getByTestId('message-bar').textContent(), 'Folder is already added');
    assert.equal(await row(inner).count(), 0);
    // Each chooser opens in the home folder with the page's button, sized and placed within the 1280×1024 screen,
    // and has the class of the window runtime's windows (the bridge script is given as a file, so the app's name is
    // the runtime's own).
    for (const [, ...call] of home.chooserCalls()) {
      const told = call.filter((a) => /^--(width|height|x|y|parent-pid|parent-bounds)=/.test(a));
      assert.deepEqual(call.filter((a) => !told.includes(a)), ['--open', '--directory', '--multiple',
        '--title=Select upload folders', '--button=Add', `--start=${home.home}`, '--wm-instance=electron', '--wm-class=Electron']);
      const at = Object.fromEntries(told.map((a) => a.slice(2).split('=')));
      assert.ok(at['parent-pid'] > 0 && at['parent-bounds'], 'the chooser is told its window');
      const [x, y, width, height] = ['x', 'y', 'width', 'height'].map((k) => Number(at[k]));
      assert.ok(width > 0 && height > 0 && x >= 0 && y >= 0 && x + width <= 1280 && y + height <= 1024, JSON.stringify(at));
    }
  });

  it('shows a name made of markup as text', async () => {
    const folder = path.join(music, 'Markup');
    const names = ['<img src=x onerror=alert(1)>.flac', '<b>bold & &amp; more.flac'];
    for (const n of names) s.makeFlac(scratch, path.join(folder, n), [`TITLE=${n}`]);
    await upload(folder, '2 files uploaded');
    const files = await filesOf(folder);
    assert.deepEqual(files.map((f) => f.name).sort(), [...names].sort());
    assert.equal(await row(folder).locator('img, b').count(), 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.deepEqual(dialogs, []);
  });

  it('retries a failed file, and clears the uploaded folders', async () => {
    const folder = path.join(music, 'Failing');
    // Taken on its extension alone, so that the scan lists it and its upload finds it empty.
    const empty = path.join(folder, 'empty.mod');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(empty, '');
    s.makeFlac(scratch, path.join(folder, 'good.flac'), ['TITLE=Good']);
    await upload(folder, '1 files uploaded • 1 files failed');
    let files = await filesOf(folder);
    assert.equal(files[0].name, 'empty.mod');
    assert.equal(files[0].status, 'error');
    assert.equal(files[0].error, 'File is empty');
    assert.equal(files[1].status, 'uploaded');
    assert.equal(await pushesOf('upload.error', empty), 1);

    // "Retry" puts the folder in again and the back end tries the file once more: still empty, it fails once more;
    // mended, it is uploaded.
    const tries = [
      { mend: () => {}, line: '1 files uploaded • 1 files failed', status: 'error', error: 'File is empty' },
      { mend: () => fs.writeFileSync(empty, crypto.randomBytes(4096)), line: '2 files uploaded', status: 'uploaded', error: '' },
    ];
    for (const [n, t] of tries.entries()) {
      t.mend();
      const before = await mark();
      await row(folder).getByTestId('retry').click();
      await page.waitForFunction(([f, k]) => window.__probe.incoming.filter((i) => /^upload\.(uploaded|error)$/.test(i.m.cmd) &&
        (i.m.data.path || i.m.data.file.path) === f).length === k, [empty, n + 2], { timeout: BOUND });
      const added = await sentSince(before, 'data.addFolder');
      assert.deepEqual(added.map((a) => a.params), [{ path: folder, makePlaylist: false, playlistName: '' }]);
      await waitLine(folder, t.line);
      files = await filesOf(folder);
      assert.deepEqual(files.map((f) => [f.name, f.status, f.error]), [['empty.mod', t.status, t.error], ['good.flac', 'uploaded', '']]);
    }

    // "Clear" takes every folder of the "Uploaded" group away, here and in the back end.
    const uploaded = await page.getByTestId('group-uploaded').getByTestId('folder').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-folder-path')).sort());
    assert.ok(uploaded.includes(folder));
    const beforeClear = await mark();
    await page.getByTestId('clear').click();
    await page.getByTestId('group-uploaded').waitFor({ state: 'detached', timeout: BOUND });
    assert.equal(await page.getByTestId('folder').count(), 0);
    const deleted = await sentSince(beforeClear, 'data.deleteFolder');
    assert.deepEqual(deleted.map((d) => d.params.path).sort(), uploaded);
  });

  it('says it is offline while the network is gone, and sends the settings flipped meanwhile when it is back', async () => {
    const before = await mark();
    await win.context.setOffline(true);
    const bar = page.getByTestId('message-bar');
    await bar.waitFor({ timeout: BOUND });
    assert.equal(await bar.textContent(), 'No connection to the internet');
    await page.getByTestId('tab-settings').click();
    const setting = page.getByTestId('setting-watchFolders');
    assert.equal(await setting.isChecked(), false);
    await setting.click();
    assert.equal(await setting.isChecked(), true);
    await setting.click();
    await setting.click();
    assert.deepEqual(await sentSince(before, 'data.setSettingsItem'), []);

    await win.context.setOffline(false);
    await bar.waitFor({ state: 'detached', timeout: BOUND });
    await page.waitForFunction((n) => window.__probe.outgoing.slice(n).some((o) => o.cmd === 'data.setSettingsItem'), before, { timeout: BOUND });
    assert.deepEqual((await sentSince(before, 'app.netStatus')).map((o) => o.params), [{ status: false }, { status: true }]);
    const sent = await sentSince(before, 'data.setSettingsItem');
    assert.deepEqual(sent.map((o) => o.params), [{ name: 'watchFolders', value: true }]);
    // Its answer reached the page; the setting is kept in the back end (the next sign-in reads it back).
    await page.waitForFunction((u) => window.__probe.incoming.some((i) => i.m.uuid === u), sent[0].uuid, { timeout: BOUND });
    await page.getByTestId('tab-uploads').click();
  });

  it('signs out and in again, and then handles each push once', async () => {
    await page.getByTestId('tab-profile').click();
    assert.equal(await page.getByTestId('profile-email').textContent(), DEMO.email);
    const loginStarts = await probe(() => window.__probe.incoming.filter((i) => i.m.cmd === 'account.loginStart').length);
    await page.getByTestId('logout').click();
    await page.getByTestId('login-email').waitFor({ timeout: BOUND });
    await page.waitForFunction((n) => window.__probe.incoming.filter((i) => i.m.cmd === 'account.loginStart').length > n, loginStarts, { timeout: BOUND });
    const signedIn = await probe(() => window.__probe.incoming.filter((i) => i.m.cmd === 'account.loggedIn').length);
    await signIn(DEMO.password);
    await page.getByTestId('upload-box').waitFor({ timeout: BOUND });

    // One start-up's bindings answer the push: one account.isAuthorized and one data.settings.
    const loggedIn = await probe(() => window.__probe.incoming.filter((i) => i.m.cmd === 'account.loggedIn'));
    assert.equal(loggedIn.length, signedIn + 1);
    assert.deepEqual(loggedIn[loggedIn.length - 1].sent.sort(), ['account.isAuthorized', 'data.settings']);
    // The setting flipped while offline came back from the back end.
    await page.getByTestId('tab-settings').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="setting-watchFolders"]')?.checked, null, { timeout: BOUND });
    await page.getByTestId('tab-uploads').click();

    const folder = path.join(music, 'After sign-in');
    const names = ['a.flac', 'b.mp3'];
    s.makeFlac(scratch, path.join(folder, names[0]), ['TITLE=A']);
    s.makeMp3(scratch, path.join(folder, names[1]), ['--tt', 'B']);
    await upload(folder, '2 files uploaded');
    const scanned = await probe((f) => window.__probe.incoming.filter((i) => i.m.cmd === 'data.folderScanned' && i.m.data.folder === f), folder);
    assert.ok(scanned.length >= 1);
    for (const p of scanned) assert.deepEqual(p.sent, ['data.files']);
    const handledAs = await probe((f) => window.__probe.incoming
      .filter((i) => !i.m.uuid && i.m.cmd.startsWith('upload.') && (i.m.data && i.m.data.path || '').startsWith(f))
      .map((i) => i.sent.length), folder);
    assert.ok(handledAs.length >= names.length);
    assert.deepEqual([...new Set(handledAs)], [0]);
    assert.deepEqual((await filesOf(folder)).map((f) => f.status), ['uploaded', 'uploaded']);
  });

  // A real drop, as the desktop makes it: Chromium's own drag input with the dropped paths.
  async function drop(paths) {
    const box = await page.getByTestId('upload-box').boundingBox();
    const at = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    const cdp = await win.context.newCDPSession(page);
    try {
      const data = { items: [], files: paths, dragOperationsMask: 1 };
      for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
    } finally {
      await cdp.detach().catch(() => {});
    }
  }

  it('adds dropped folders, and a dropped file only shows the upload box\'s error for a moment', async () => {
    const folders = [path.join(music, 'Dropped'), path.join(music, 'Dropped too')];
    for (const f of folders) s.makeFlac(scratch, path.join(f, 'song.flac'), ['TITLE=Song']);
    await drop(folders);
    for (const f of folders) {
      await row(f).waitFor({ timeout: BOUND });
      assert.equal(await statusLine(f).textContent(), 'Files are ready for upload');
    }

    const before = await page.getByTestId('folder').count();
    await drop([path.join(folders[0], 'song.flac')]);
    await page.waitForFunction(() => document.querySelector('[data-testid="upload-box"]').classList.contains('failed'), null, { timeout: BOUND });
    assert.match(await page.getByTestId('upload-box').textContent(), /^Please, use only folders/);
    await page.waitForFunction(() => !document.querySelector('[data-testid="upload-box"]').classList.contains('failed'), null, { timeout: BOUND });
    assert.equal(await page.getByTestId('folder').count(), before);
  });
});
