import { describe, expect, it } from 'vitest';

import { rec, signIn, started } from '../../test/support';

describe('adding folders', () => {
  // [listed, added, platform, kept (in list order, newest first), message]
  const cases: [string[], string[], string, string[], string | undefined][] = [
    [['/m'], ['/m/a'], 'linux', ['/m'], 'Folder is already added'],
    [['/m'], ['/m/a', '/m/b/c'], 'linux', ['/m'], 'Folders are already added'],
    [['/m/a'], ['/m'], 'linux', ['/m', '/m/a'], undefined],
    [['/m'], ['/m'], 'linux', ['/m'], undefined],
    [['/m'], ['/music'], 'linux', ['/music', '/m'], undefined],
    [['C:\\m'], ['C:\\m\\a'], 'win32', ['C:\\m'], 'Folder is already added'],
    [['C:\\m'], ['C:\\m/a'], 'win32', ['C:\\m/a', 'C:\\m'], undefined],
  ];
  it.each(cases)('listed %j, adding %j on %s', (listed, added, platform, kept, message) => {
    const { host, root } = started({ platform });
    signIn(host);
    const fs = root.state.folderStore;
    let t = 0;
    (fs as unknown as { now: () => Date }).now = () => new Date(++t * 1000);
    fs.addPaths(listed);
    fs.addPaths(added);
    expect(fs.sorted.map((f) => f.path)).toEqual(kept);
    expect(root.state.messages.first?.text).toBe(message);
    if (message) {
      expect(root.state.messages.first).toEqual({ text: message, isPersistent: false, timeToLive: 5000 });
      host.advance(5000);
      expect(root.state.messages.first).toBeUndefined();
    }
  });

  it('the same path again moves to the top and keeps its state; a new entry asks for its files at once', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    let t = 0;
    (fs as unknown as { now: () => Date }).now = () => new Date(++t * 1000);
    fs.addPaths(['/a']);
    fs.addPaths(['/b']);
    expect(host.requests('data.files').map((s) => s.params)).toEqual([{ folder: '/a' }, { folder: '/b' }]);
    fs.enqueue(fs.byPath('/a')!, { makePlaylist: false, playlistName: 'a', cueIsPriority: false });
    fs.addPaths(['/a']);
    expect(fs.sorted.map((f) => f.path)).toEqual(['/a', '/b']);
    expect(fs.byPath('/a')!.isEnqueued).toBe(true);
    expect(host.requests('data.files')).toHaveLength(2);
  });
});

describe('enqueueing', () => {
  it('"Upload" sends the dialog\'s three values, then asks for the files', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    fs.addPaths(['/m/Album']);
    host.reply('data.files', []);
    const f = fs.byPath('/m/Album')!;
    expect(f.status).toBe('none');
    fs.enqueue(f, { makePlaylist: false, playlistName: 'Album', cueIsPriority: true });
    expect(f.status).toBe('pending');
    expect(host.reply('data.addFolder').params).toEqual({
      path: '/m/Album',
      makePlaylist: false,
      playlistName: 'Album',
      cueIsPriority: true,
    });
    expect(host.open('data.files').map((s) => s.params)).toEqual([{ folder: '/m/Album' }]);
  });

  // Refresh and "Retry" use the folder's own playlist and leave the CUE choice out.
  it.each([
    ['without a playlist', {}, { path: '/m', makePlaylist: false, playlistName: '' }],
    ['with a playlist', { playlistId: 'p1', playlistName: 'Mix' }, { path: '/m', makePlaylist: true, playlistName: 'Mix' }],
  ])('refresh %s', (_name, playlist, params) => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    fs.mergeFolders([{ path: '/m', isScanned: true, ...playlist }]);
    host.reply('data.files', [rec('/m/a', 'uploaded'), rec('/m/b', 'error', { error: 'x' }), rec('/m/c', 'uploaded')]);
    const f = fs.byPath('/m')!;
    expect([f.status, f.error]).toEqual(['uploaded', 1]);
    fs.refresh(f);
    expect(host.reply('data.addFolder').params).toStrictEqual(params);
    expect([f.error, f.pending, f.status, f.isReuploading]).toEqual([0, 1, 'uploading', true]);
    host.reply('data.files', [rec('/m/a', 'uploaded'), rec('/m/b', 'pending'), rec('/m/c', 'uploaded')]);
    expect(f.isReuploading).toBe(true);
    host.push('upload.uploaded', rec('/m/b', 'uploaded'));
    expect([f.isReuploading, f.status]).toEqual([false, 'uploaded']);
  });
});

describe('data.folders', () => {
  it('merges records as enqueued folders; a known folder takes the playlist only when the record has one', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    host.reply('data.folders', [
      { path: '/a', playlistId: '', playlistName: '', lastModified: '2026-12-01T10:00:00+01:00', isScanned: true },
      { path: '/b', playlistId: 'p', playlistName: 'B', lastModified: '2026-12-02T10:00:00Z', isScanned: false },
    ]);
    expect(fs.sorted.map((f) => [f.path, f.isEnqueued, f.isScanned, f.playlistId, f.playlistName])).toEqual([
      ['/b', true, false, 'p', 'B'],
      ['/a', true, true, '', ''],
    ]);
    expect(host.requests('data.files').map((s) => s.params.folder)).toEqual(['/a', '/b']);
    fs.mergeFolders([
      { path: '/b', playlistId: '', playlistName: 'ignored', lastModified: '2026-11-01T00:00:00Z' },
      { path: '/a', playlistId: 'q', playlistName: 'A', lastModified: '2026-12-03T00:00:00Z' },
    ]);
    expect(fs.sorted.map((f) => [f.path, f.playlistId, f.playlistName])).toEqual([
      ['/a', 'q', 'A'],
      ['/b', 'p', 'B'],
    ]);
  });
});
