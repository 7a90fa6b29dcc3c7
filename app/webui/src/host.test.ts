import { afterEach, describe, expect, it, vi } from 'vitest';

import { electronHost } from './host';

afterEach(() => vi.restoreAllMocks());

/* eslint-disable @typescript-eslint/no-explicit-any */
// A window whose `require('electron').remote` answers every call with a promise, as the window runtime does, and
// records what was called.
function fakeWindow(opts: { focused?: boolean; windows?: number } = {}) {
  const calls: unknown[][] = [];
  const rec = (name: string, result?: unknown) => (...args: unknown[]) => {
    calls.push([name, ...args]);
    return Promise.resolve(result);
  };
  const win = (id: number) => ({ id, minimize: rec(`window${id}.minimize`), maximize: rec(`window${id}.maximize`),
    setMaximumSize: rec(`window${id}.setMaximumSize`) });
  const windows = Array.from({ length: opts.windows ?? 2 }, (_, i) => win(i + 1));
  const remote = {
    app: { exit: rec('app.exit') },
    shell: { openExternal: rec('shell.openExternal'), showItemInFolder: rec('shell.showItemInFolder') },
    dialog: { showOpenDialog: rec('dialog.showOpenDialog', { canceled: false, filePaths: ['/m/a', '/m/b'] }) },
    powerSaveBlocker: { start: rec('powerSaveBlocker.start', 7), stop: rec('powerSaveBlocker.stop') },
    session: { defaultSession: { clearStorageData: rec('session.clearStorageData') } },
    BrowserWindow: {
      getAllWindows: rec('BrowserWindow.getAllWindows', windows),
      getFocusedWindow: rec('BrowserWindow.getFocusedWindow', opts.focused === false ? null : windows[1] || null),
    },
  };
  const sent: unknown[] = [];
  const w: any = {
    require: (name: string) => (name === 'electron' ? { remote } : undefined),
    process: { platform: 'linux' },
    ostrel: { sendMessage: (m: unknown) => sent.push(m), onMessage: vi.fn() },
  };
  return { w, calls, sent };
}

const flush = () => new Promise((r) => setImmediate(r));

describe('the window runtime host', () => {
  it.each([
    ['https://account.test/account', true],
    ['http://support.test/?source=uploader-beta', true],
    ['file:///home/u/.ssh/id_rsa', false],
    ['javascript:alert(1)', false],
    ['smb://server/share', false],
    ['not an address', false],
  ])('opens %s in the system browser: %s', async (url, opened) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { w, calls } = fakeWindow();
    electronHost(w).openExternal(url);
    await flush();
    expect(calls).toEqual(opened ? [['shell.openExternal', url]] : []);
    expect(warn).toHaveBeenCalledTimes(opened ? 0 : 1);
  });

  it('maps the page\'s facilities onto the runtime\'s, awaiting each result', async () => {
    const { w, calls } = fakeWindow();
    const host = electronHost(w);
    expect(host.platform).toBe('linux');
    expect(await host.chooseFolders()).toEqual(['/m/a', '/m/b']);
    expect(await host.powerSaveStart()).toBe(7);
    host.powerSaveStop(7);
    host.setMaxWindowSize(2147483647, 2147483647);
    host.minimizeWindow();
    host.maximizeWindow();
    host.showItemInFolder('/m/a/x.flac');
    await host.clearStorage();
    host.exitApp();
    await flush();
    // Calls that wait on a window first land later; the order between facilities is not the point.
    const want = [
      ['dialog.showOpenDialog', { title: 'Select upload folders', buttonLabel: 'Add', properties: ['openDirectory', 'multiSelections'] }],
      ['powerSaveBlocker.start', 'prevent-app-suspension'],
      ['powerSaveBlocker.stop', 7],
      ['BrowserWindow.getAllWindows'],
      ['BrowserWindow.getFocusedWindow'],
      ['BrowserWindow.getFocusedWindow'],
      ['shell.showItemInFolder', '/m/a/x.flac'],
      ['session.clearStorageData'],
      ['app.exit', 0],
      ['window1.setMaximumSize', 2147483647, 2147483647],
      ['window2.minimize'],
      ['window2.maximize'],
    ];
    expect(calls).toEqual(expect.arrayContaining(want));
    expect(calls).toHaveLength(want.length);
  });

  it('does nothing to windows that are not there', async () => {
    const { w, calls } = fakeWindow({ focused: false, windows: 0 });
    const host = electronHost(w);
    host.minimizeWindow();
    host.setMaxWindowSize(400, 2147483647);
    await flush();
    expect(calls.map((c) => c[0])).toEqual(['BrowserWindow.getFocusedWindow', 'BrowserWindow.getAllWindows']);
  });

  it('hands text to the page object, and says so when there is none', () => {
    const { w, sent } = fakeWindow();
    const host = electronHost(w);
    expect(host.send('{"cmd":"app.info","params":null}')).toBe(true);
    expect(sent).toEqual(['{"cmd":"app.info","params":null}']);
    delete w.ostrel;
    expect(host.send('x')).toBe(false);
  });

  it('a page without the runtime refuses its facilities and logs', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const host = electronHost({ process: undefined } as any);
    await expect(host.chooseFolders()).rejects.toThrow('the window runtime is not reachable');
    host.exitApp();
    await flush();
    expect(error).toHaveBeenCalledTimes(2);
  });
});
