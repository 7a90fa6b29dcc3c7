import { describe, expect, it } from 'vitest';

import { rec, signIn, started } from '../../test/support';
import { MAX_WINDOW_SIZE, OFFLINE_TEXT } from './root';

describe('settings', () => {
  it('loads with data.settings at start and runs each setting\'s effect', () => {
    const { host, root } = started();
    expect(host.requests('data.settings')[0].params).toEqual({});
    host.reply('data.settings', [
      { name: 'resizableWindow', value: true },
      { name: 'watchFolders', value: true },
      { name: 'unknown', value: true },
    ]);
    expect(root.state.settingsStore.values).toEqual({
      preventSleep: true,
      resizableWindow: true,
      automaticallyCreatePlaylist: false,
      dontCreatePlaylist: false,
      watchFolders: true,
    });
    expect(host.calls).toContainEqual(['setMaxWindowSize', MAX_WINDOW_SIZE, MAX_WINDOW_SIZE]);
    root.state.settingsStore.flip('resizableWindow');
    expect(host.calls[host.calls.length - 1]).toEqual(['setMaxWindowSize', 400, MAX_WINDOW_SIZE]);
  });

  // [online when flipping, flips, what reaches the back end before going online, after the next online event]
  const cases: [boolean, number, boolean[], boolean[]][] = [
    [true, 1, [false], []],
    [false, 1, [], [false]],
    [false, 2, [], [true]],
    [false, 3, [], [false]],
  ];
  it.each(cases)('online %s, %d flips of preventSleep', (online, flips, before, after) => {
    const { host, root } = started({ online });
    const sent = () => host.requests('data.setSettingsItem').map((s) => s.params.value);
    for (let i = 0; i < flips; i++) root.state.settingsStore.flip('preventSleep');
    expect(sent()).toEqual(before);
    for (let n = host.open('data.setSettingsItem').length; n > 0; n--) host.reply('data.setSettingsItem');
    host.setNetwork(true);
    expect(sent().slice(before.length)).toEqual(after);
    for (let n = host.open('data.setSettingsItem').length; n > 0; n--) host.reply('data.setSettingsItem');
    host.setNetwork(false);
    host.setNetwork(true);
    expect(sent().slice(before.length + after.length)).toEqual([]);
  });

  it('an error answer keeps the setting queued for the next online event', () => {
    const { host, root } = started();
    root.state.settingsStore.flip('watchFolders');
    host.reply('data.setSettingsItem', undefined, 'store is closed');
    host.setNetwork(false);
    host.setNetwork(true);
    expect(host.requests('data.setSettingsItem').map((s) => s.params)).toEqual([
      { name: 'watchFolders', value: true },
      { name: 'watchFolders', value: true },
    ]);
  });
});

describe('online and offline', () => {
  it('going offline tells the back end, shows the persistent notice and, while uploading, a notification', () => {
    const { host, root } = started();
    signIn(host);
    const st = root.state;
    st.folderStore.mergeFolders([{ path: '/m', isScanned: true }]);
    host.reply('data.files', [rec('/m/a', 'pending')]);
    host.push('upload.started');
    st.folderStore.addPaths(['/m/x']);
    expect(st.messages.first?.text).toBe('Folder is already added');
    host.setNetwork(false);
    expect(host.requests('app.netStatus').map((s) => s.params)).toEqual([{ status: false }]);
    expect(st.messages.queue.map((m) => m.text)).toEqual([OFFLINE_TEXT, 'Folder is already added']);
    expect(host.calls).toContainEqual(['notify', 'Uploader is offline', 'Connect to the internet to resume uploading your files']);
    host.advance(60000);
    expect(st.messages.first?.text).toBe(OFFLINE_TEXT);
    host.setNetwork(true);
    expect(host.requests('app.netStatus').map((s) => s.params)).toEqual([{ status: false }, { status: true }]);
    expect(st.messages.first?.text).toBe('Folder is already added');
    host.advance(5000);
    expect(st.messages.first).toBeUndefined();
  });

  it('no notification when nothing is uploading; a page that starts offline shows the notice without app.netStatus', () => {
    const a = started();
    a.host.setNetwork(false);
    expect(a.host.calls.some((c) => c[0] === 'notify')).toBe(false);
    const b = started({ online: false });
    expect(b.root.state.messages.first).toEqual({ text: OFFLINE_TEXT, isPersistent: true, timeToLive: 0 });
    expect(b.host.requests('app.netStatus')).toEqual([]);
  });
});

describe('power-save blocker', () => {
  const powerCalls = (calls: unknown[][]) => calls.filter((c) => String(c[0]).startsWith('powerSave'));
  it('starts on upload.started when preventSleep is on, stops on upload.ended, offline and turning it off', async () => {
    const { host, root } = started();
    host.push('upload.started');
    host.push('upload.started');
    host.push('upload.ended');
    host.push('upload.ended');
    await Promise.resolve();
    await Promise.resolve();
    host.push('upload.started');
    host.setNetwork(false);
    host.setNetwork(true);
    root.state.settingsStore.flip('preventSleep');
    root.state.settingsStore.flip('preventSleep');
    root.state.settingsStore.flip('preventSleep');
    host.push('upload.started');
    await new Promise((r) => setImmediate(r));
    expect(powerCalls(host.calls)).toEqual([
      ['powerSaveStart', 1],
      ['powerSaveStop', 1],
      ['powerSaveStart', 2],
      ['powerSaveStart', 3],
      ['powerSaveStart', 4],
      ['powerSaveStop', 2],
      ['powerSaveStop', 3],
      ['powerSaveStop', 4],
    ]);
  });
});
