import { afterEach, describe, expect, it, vi } from 'vitest';

import { md5 } from '../md5';
import { rec, signIn, started } from '../../test/support';
import { FileStore, recordStatus } from './files';
import { FolderModel, folderLine } from './folders';

afterEach(() => vi.restoreAllMocks());

describe('a record\'s status', () => {
  it.each([
    [{ path: '/a' }, 'pending'],
    [{ path: '/a', status: 'none' }, 'pending'],
    [{ path: '/a', status: '' }, 'pending'],
    [{ path: '/a', status: 'uploading' }, 'uploading'],
    [{ path: '/a', status: 'uploaded' }, 'uploaded'],
    [{ path: '/a', status: 'uploaded', error: 'bad' }, 'error'],
    [{ path: '/a', status: 'pending', error: 'bad' }, 'error'],
    [{ path: '/a', status: 'error' }, 'error'],
  ])('%j → %s', (r, want) => {
    expect(recordStatus(r)).toBe(want);
  });
});

describe('merging file records', () => {
  // [known status (none: unknown), record, keepStatuses, status after, error text after]
  const cases: [string | null, Record<string, unknown>, boolean, string, string][] = [
    [null, { status: 'uploading' }, false, 'uploading', ''],
    [null, {}, false, 'pending', ''],
    [null, { status: 'uploaded' }, true, 'uploaded', ''],
    [null, { status: 'pending', error: 'disk gone' }, false, 'error', 'disk gone'],
    ['pending', { status: 'uploading' }, false, 'uploading', ''],
    ['uploading', { status: 'uploaded' }, false, 'uploaded', ''],
    ['uploaded', { status: 'pending' }, false, 'uploaded', ''],
    ['uploaded', { status: 'error', error: 'late' }, false, 'uploaded', ''],
    ['uploading', { status: 'pending' }, true, 'uploading', ''],
    ['error', { status: 'pending' }, true, 'pending', 'old'],
    ['pending', { error: 'broken' }, false, 'error', 'broken'],
    ['pending', { status: 'uploaded', error: 'broken' }, true, 'pending', 'broken'],
  ];
  it.each(cases)('known %s + %j (keep %s) → %s %j', (known, record, keep, status, error) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const store = new FileStore('/');
    if (known !== null) store.merge([{ path: '/m/a.flac', status: known, error: known === 'error' ? 'old' : undefined }]);
    store.merge([{ path: '/m/a.flac', size: 5, ...record }], { keepStatuses: keep });
    const f = store.files.get('/m/a.flac')!;
    expect(f.id).toBe(md5('/m/a.flac'));
    expect(f.status).toBe(status);
    expect(f.errorMessage).toBe(error);
  });

  it('warns when a record would take an uploaded file back', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const store = new FileStore('/');
    store.merge([{ path: '/a', status: 'uploaded' }]);
    store.merge([{ path: '/a', status: 'uploaded' }]);
    expect(warn).not.toHaveBeenCalled();
    store.merge([{ path: '/a', status: 'uploading' }]);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['linux', '/music/a\\b.flac', 'a\\b.flac'],
    ['win32', 'C:\\music\\a b.flac', 'a b.flac'],
    ['darwin', '/Users/x/a.mp3', 'a.mp3'],
  ])('names files by the platform\'s separator (%s)', (platform, path, name) => {
    const { root } = started({ platform });
    root.state.fileStore.merge([{ path }]);
    expect(root.state.fileStore.files.get(path)!.name).toBe(name);
  });
});

describe('folder counts and status', () => {
  const folder = (enqueued: boolean, scanned: boolean) => {
    const f = new FolderModel('id', '/m', new Date(0), '/');
    f.isEnqueued = enqueued;
    f.isScanned = scanned;
    return f;
  };
  // [enqueued, scanned, file statuses, status, total/uploaded/pending/error, second line]
  const cases: [boolean, boolean, string[], string, number[], string][] = [
    [false, false, ['uploaded'], 'none', [1, 1, 0, 0], 'Files are ready for upload'],
    [true, false, ['uploaded', 'pending'], 'pending', [2, 1, 1, 0], 'Scanning folder'],
    [true, true, [], 'uploaded', [0, 0, 0, 0], '0 files uploaded'],
    [true, true, ['uploaded', 'uploaded'], 'uploaded', [2, 2, 0, 0], '2 files uploaded'],
    [true, true, ['uploaded', 'error'], 'uploaded', [2, 1, 0, 1], '1 files uploaded • 1 files failed'],
    [true, true, ['uploaded', 'uploading', 'pending'], 'uploading', [3, 1, 2, 0], '1 of 3'],
    [true, true, ['error', 'uploading', 'uploaded', 'uploaded'], 'uploading', [4, 2, 1, 1], '2 of 4 • 1 files failed'],
  ];
  it.each(cases)('enqueued %s scanned %s %j → %s', (enq, scanned, statuses, status, counts, line) => {
    const store = new FileStore('/');
    const f = folder(enq, scanned);
    store.merge(
      statuses.map((s, i) => (s === 'error' ? { path: `/m/${i}`, error: 'x' } : { path: `/m/${i}`, status: s })),
      { folder: f },
    );
    expect(f.status).toBe(status);
    expect([f.total, f.uploaded, f.pending, f.error]).toEqual(counts);
    expect(folderLine(f)).toBe(line);
  });

  it('follows status pushes, counts a file shared by two folders in both, and sums uploaded sizes', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    fs.mergeFolders([{ path: '/m', isScanned: true }, { path: '/n', isScanned: true }]);
    host.reply('data.files', [rec('/m/a', 'pending'), rec('/m/b', 'pending')]);
    host.reply('data.files', [rec('/m/a', 'pending')]);
    const m = fs.byPath('/m')!;
    const n = fs.byPath('/n')!;
    host.push('upload.uploaded', rec('/m/a', 'uploaded'));
    host.push('upload.error', { file: rec('/m/b', 'uploading'), error: 'no space' });
    expect([m.total, m.uploaded, m.error, m.status]).toEqual([2, 1, 1, 'uploaded']);
    expect([n.total, n.uploaded, n.status]).toEqual([1, 1, 'uploaded']);
    expect(fs.uploadSize).toBe(200);
    // An error push without its text keeps the text the file has.
    host.push('upload.error', { file: rec('/m/b', 'error') });
    expect(root.state.fileStore.files.get('/m/b')!.errorMessage).toBe('no space');
    // A push for a file no folder lists adds no reference.
    host.push('upload.added', rec('/other/c', 'pending'));
    expect(m.total + n.total).toBe(3);
  });

  it('takes the size a later record gives a file that is not uploaded yet, and counts it once uploaded', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    fs.mergeFolders([{ path: '/m', isScanned: true }]);
    host.reply('data.files', [rec('/m/a', 'error', { size: 4004 })]);
    const file = root.state.fileStore.files.get('/m/a')!;
    host.push('upload.uploading', rec('/m/a', 'uploading', { size: 63697 }));
    expect(file.size).toBe(63697);
    host.push('upload.uploaded', rec('/m/a', 'uploaded', { size: 63697 }));
    expect(fs.uploadSize).toBe(63697);
    // Once uploaded, a file keeps what it has, its size included.
    host.push('upload.uploading', { path: '/m/a', status: 'uploading', size: 5 });
    expect([file.size, fs.uploadSize]).toEqual([63697, 63697]);
  });

  it('removing a folder forgets the files no other folder references; "Clear" removes the uploaded group', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    const files = root.state.fileStore.files;
    fs.mergeFolders([
      { path: '/m', isScanned: true, lastModified: '2026-01-01T00:00:00Z' },
      { path: '/n', isScanned: true, lastModified: '2026-01-02T00:00:00Z' },
      { path: '/o', isScanned: true, lastModified: '2026-01-03T00:00:00Z' },
    ]);
    host.reply('data.files', [rec('/m/a', 'uploaded'), rec('/shared', 'uploaded')]);
    host.reply('data.files', [rec('/shared', 'uploaded')]);
    host.reply('data.files', [rec('/o/x', 'pending')]);
    expect(fs.sorted.map((f) => f.path)).toEqual(['/o', '/n', '/m']);
    fs.remove(fs.byPath('/m')!);
    expect(files.has('/m/a')).toBe(false);
    expect(files.has('/shared')).toBe(true);
    expect(host.requests('data.deleteFolder').map((s) => s.params)).toEqual([{ path: '/m' }]);
    fs.clearUploaded();
    expect(fs.sorted.map((f) => f.path)).toEqual(['/o']);
    expect(files.has('/shared')).toBe(false);
    expect(host.requests('data.deleteFolder').map((s) => s.params.path)).toEqual(['/m', '/n']);
  });
});

describe('pushes before the data.files answer', () => {
  it('a file pushed uploaded before the answer stays uploaded; a scanned folder keeps known statuses', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    fs.mergeFolders([{ path: '/m', isScanned: false }]);
    host.push('upload.uploaded', rec('/m/a', 'uploaded'));
    host.push('upload.uploading', rec('/m/b', 'uploading'));
    host.reply('data.files', [rec('/m/a', 'pending'), rec('/m/b', 'uploading')]);
    const m = fs.byPath('/m')!;
    expect([m.uploaded, m.pending]).toEqual([1, 1]);
    host.push('data.folderScanned', { folder: '/m', fileCount: 3 });
    expect(m.isScanned).toBe(true);
    const answer = host.reply('data.files', [rec('/m/a', 'pending'), rec('/m/b', 'pending'), rec('/m/c', 'uploading')]);
    expect(answer.params).toEqual({ folder: '/m' });
    const status = (p: string) => root.state.fileStore.files.get(p)!.status;
    expect([status('/m/a'), status('/m/b'), status('/m/c')]).toEqual(['uploaded', 'uploading', 'uploading']);
    expect([m.total, m.status]).toEqual([3, 'uploading']);
  });

  it('an answer asked for before a file failed does not take the failed file back; one asked for after it does', () => {
    const { host, root } = started();
    signIn(host);
    const fs = root.state.folderStore;
    fs.mergeFolders([{ path: '/m', isScanned: true }]);
    host.push('upload.error', { file: rec('/m/a', 'error'), error: 'the file /m/a is empty' });
    host.push('upload.uploaded', rec('/m/b', 'uploaded'));
    host.reply('data.files', [rec('/m/a', 'uploading'), rec('/m/b', 'uploading')]);
    const m = fs.byPath('/m')!;
    const a = root.state.fileStore.files.get('/m/a')!;
    expect([a.status, a.errorMessage]).toEqual(['error', 'the file /m/a is empty']);
    expect([m.total, m.uploaded, m.error, m.status]).toEqual([2, 1, 1, 'uploaded']);
    // "Retry": the answer asked for after the failure is taken as it is.
    fs.refresh(m);
    host.reply('data.addFolder');
    host.reply('data.files', [rec('/m/a', 'uploading'), rec('/m/b', 'uploaded')]);
    expect([a.status, a.errorMessage, m.status]).toEqual(['uploading', '', 'uploading']);
  });
});
