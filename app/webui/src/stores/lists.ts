import { untracked } from 'mobx';

import type { FileModel } from './files';
import { type FolderModel, listOf } from './folders';

// An opened folder's files in its three lists, each in the folder's order.
export interface FileLists {
  failed: readonly FileModel[];
  uploaded: readonly FileModel[];
  inProgress: readonly FileModel[];
}

function same(a: readonly FileModel[], b: readonly FileModel[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const made = new WeakMap<FolderModel, { version: number; lists: FileLists }>();

// The folder's three lists. An observer of them depends on the folder's lists version alone, not on each of its
// files, and they are made once per change of that version however often they are read; a row observes its own
// file's status and error text.
export function fileListsOf(files: ReadonlyMap<string, FileModel>, folder: FolderModel): FileLists {
  const version = folder.listsVersion();
  const known = made.get(folder);
  if (known && known.version === version) return known.lists;
  const lists = untracked(() => {
    const out = { failed: [] as FileModel[], uploaded: [] as FileModel[], inProgress: [] as FileModel[] };
    folder.forEachMember((path) => {
      const f = files.get(path);
      if (f) out[listOf(f.peekStatus())].push(f);
    });
    // A list no file joined or left stays the same array, so its rows are not laid out again.
    if (known) for (const name of ['failed', 'uploaded', 'inProgress'] as const) {
      if (same(known.lists[name], out[name])) out[name] = known.lists[name] as FileModel[];
    }
    return out;
  });
  made.set(folder, { version, lists });
  return lists;
}
