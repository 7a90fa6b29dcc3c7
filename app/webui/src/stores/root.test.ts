import { describe, expect, it } from 'vitest';

import { signIn, started } from '../../test/support';

describe('dropping on the page', () => {
  // [signed in, dropped items, folders after, upload box error]
  const cases: [boolean, { path: string; isDirectory: boolean }[], string[], boolean][] = [
    [true, [{ path: '/m/a', isDirectory: true }, { path: '/m/b', isDirectory: true }], ['/m/a', '/m/b'], false],
    [true, [{ path: '/m/a', isDirectory: true }, { path: '/m/x.flac', isDirectory: false }], [], true],
    [false, [{ path: '/m/a', isDirectory: true }], [], false],
    [false, [{ path: '/m/x.flac', isDirectory: false }], [], false],
  ];
  it.each(cases)('signed in %s, %j', (signedIn, items, folders, error) => {
    const { host, root } = started();
    if (signedIn) signIn(host);
    root.state.viewStore.showSettings();
    root.state.setDraggedOver(true);
    expect(root.state.viewStore.page).toBe('folders');
    root.state.drop(items);
    expect(root.state.isDraggedOver).toBe(false);
    expect(root.state.folderStore.sorted.map((f) => f.path).sort()).toEqual(folders);
    expect(root.state.uploadBoxError).toBe(error);
    host.advance(1499);
    expect(root.state.uploadBoxError).toBe(error);
    host.advance(1);
    expect(root.state.uploadBoxError).toBe(false);
  });
});

describe('start-up answers', () => {
  it('app.info sets the version and channel; app.updateAvailable queues its persistent message', () => {
    const { host, root } = started();
    host.reply('app.info', { version: '0.3.0', channel: 'beta', environment: 'production' });
    expect(root.state.appInfo).toEqual({ version: '0.3.0', channel: 'beta' });
    host.push('app.updateAvailable');
    expect(root.state.messages.first).toEqual({
      text: 'Relaunch Tessor Uploader to install update',
      isPersistent: true,
      timeToLive: 0,
    });
  });

  it('the folder chooser\'s answer is added as the upload box\'s folders', async () => {
    const { host, root } = started();
    signIn(host);
    host.folderAnswer = ['/m/one', '/m/two'];
    root.state.chooseFolders();
    await new Promise((r) => setImmediate(r));
    expect(host.calls).toContainEqual(['chooseFolders']);
    expect(root.state.folderStore.sorted.map((f) => [f.path, f.status])).toEqual([
      ['/m/one', 'none'],
      ['/m/two', 'none'],
    ]);
  });
});
