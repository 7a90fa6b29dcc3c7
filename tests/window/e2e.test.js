'use strict';
// One whole run: the uploader with its window against the local cloud, a library of real audio files uploaded
// through the window, every file "uploaded" on screen and rebuilt byte for byte at the file cloud, and the program
// ended by SIGTERM with status 0. A screenshot of the folder list is kept under the build folder.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { it } = require('node:test');

const s = require('./support');

const BOUND = s.bound(60000);
const skip = s.skipReason();

it('uploads a library through the window, each file rebuilt byte for byte at the file cloud', { skip: skip || false }, async () => {
  const root = s.tempRoot('e2e');
  const scratch = path.join(root, 'scratch');
  fs.mkdirSync(scratch);
  const library = path.join(root, 'Music', 'Library');
  const files = [
    s.makeFlac(scratch, path.join(library, '01 Opening.flac'), ['ARTIST=Ann', 'ALBUM=First', 'TITLE=Opening', 'TRACKNUMBER=1'], 2),
    s.makeMp3(scratch, path.join(library, '02 Second.mp3'), ['--ta', 'Ann', '--tl', 'First', '--tt', 'Second', '--tn', '2'], 2),
    s.makeWav(path.join(library, '03 Tone.wav'), 1),
    s.makeFlac(scratch, path.join(library, 'Live', '04 Encore.flac'), ['ARTIST=Ann', 'ALBUM=Live', 'TITLE=Encore'], 3),
  ];

  let x = null;
  let cloud = null;
  let uploader = null;
  let win = null;
  try {
    x = await s.startXvfb();
    cloud = await s.startCloud(path.join(root, 'cloud'));
    const home = s.makeHome(root, cloud.rootsPath);
    uploader = s.startUploader({ home: home.home, bin: home.bin, cloud, display: x.display });
    win = await s.connectWindow(uploader, home.home);
    const { page } = win;

    await page.getByTestId('login-email').waitFor({ timeout: BOUND });
    await s.signIn(page, uploader);
    await page.getByTestId('upload-box').waitFor({ timeout: BOUND });

    home.answerChooser([library]);
    await page.getByTestId('upload-box').click();
    const row = page.locator(`[data-testid="folder"][data-folder-path=${JSON.stringify(library)}]`);
    await row.getByTestId('folder-upload').click();
    await page.waitForFunction(
      ([sel, want]) => (document.querySelector(sel) || {}).textContent === want,
      [`[data-testid="folder"][data-folder-path=${JSON.stringify(library)}] [data-testid="folder-status"]`, `${files.length} files uploaded`],
      { timeout: BOUND },
    );
    await row.getByTestId('folder-header').click();
    const rows = row.getByTestId('folder-files').getByTestId('file');
    await rows.first().waitFor({ timeout: BOUND });
    const shown = await rows.evaluateAll((els) => els.map((r) => [r.querySelector('[data-testid="file-name"]').textContent, r.getAttribute('data-file-status')]));
    assert.deepEqual(shown.sort(), files.map((f) => [path.basename(f), 'uploaded']).sort());
    await page.screenshot({ path: s.artefact('window_folders.png') });

    const uploaderEnd = await s.closeWindow(win, uploader);
    assert.deepEqual(uploaderEnd, { code: 0, signal: null }, uploader.output());
    const cloudEnd = await cloud.stop();
    assert.deepEqual(cloudEnd, { code: 0, signal: null }, cloud.proc.output());
    const received = cloud.received();
    assert.deepEqual([...received.keys()].sort(), files.map((f) => path.basename(f)).sort());
    for (const f of files) assert.ok(received.get(path.basename(f)).equals(fs.readFileSync(f)), `rebuilt byte for byte: ${f}`);
  } finally {
    await s.cleanUp(root, { win, uploader, cloud, x });
  }
});
