import { autorun } from 'mobx';
import { describe, expect, it } from 'vitest';

import { FileStore } from './files';
import { FolderModel } from './folders';
import { fileListsOf } from './lists';

const names = (files: readonly { path: string }[]) => files.map((f) => f.path.slice(3));

describe("an opened folder's three lists", () => {
  const setUp = (records: { path: string; status?: string; error?: string }[]) => {
    const store = new FileStore('/');
    const folder = new FolderModel('id', '/m', new Date(0), '/');
    store.merge(records, { folder });
    return { store, folder, lists: () => fileListsOf(store.files, folder) };
  };

  it('hold the files in the folder\'s order, and are made again only when a file joins or changes list', () => {
    const { store, lists } = setUp([
      { path: '/m/a', status: 'uploaded' },
      { path: '/m/b', error: 'broken' },
      { path: '/m/c', status: 'pending' },
      { path: '/m/d', status: 'uploaded' },
      { path: '/m/e', status: 'uploading' },
    ]);
    const first = lists();
    expect([names(first.failed), names(first.uploaded), names(first.inProgress)]).toEqual([['b'], ['a', 'd'], ['c', 'e']]);
    expect(lists()).toBe(first);
    // Pending to uploading stays in its list: the row shows it, the lists stay.
    store.merge([{ path: '/m/c', status: 'uploading' }], { pushed: true });
    expect(lists()).toBe(first);
    store.merge([{ path: '/m/c', status: 'uploaded' }], { pushed: true });
    expect([names(lists().uploaded), names(lists().inProgress)]).toEqual([['a', 'c', 'd'], ['e']]);
  });

  it('follow two files that trade lists in one batch, though no count changes', () => {
    const { store, folder, lists } = setUp([
      { path: '/m/a', error: 'broken' },
      { path: '/m/b', status: 'pending' },
    ]);
    expect(names(lists().failed)).toEqual(['a']);
    store.merge([{ path: '/m/a', status: 'pending' }, { path: '/m/b', error: 'broken too' }], { folder });
    expect([names(lists().failed), names(lists().inProgress)]).toEqual([['b'], ['a']]);
  });

  it('are observed through the folder alone: a batch of 20,000 records runs an observer once, a row\'s change not at all', () => {
    const n = 20000;
    const records = Array.from({ length: n }, (_, i) => ({ path: `/m/${i}`, status: 'pending' }));
    const { store, lists } = setUp(records);
    let runs = 0;
    let shown = 0;
    const stop = autorun(() => {
      runs += 1;
      shown = lists().uploaded.length;
    });
    store.merge(records.slice(1).map((r) => ({ ...r, status: 'uploaded' })), { pushed: true });
    expect([runs, shown]).toEqual([2, n - 1]);
    // Pending to uploading stays in its list: only its row shows it.
    store.merge([{ path: '/m/0', status: 'uploading' }], { pushed: true });
    expect(runs).toBe(2);
    stop();
  });
});
