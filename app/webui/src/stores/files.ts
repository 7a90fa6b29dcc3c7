import { action, makeObservable, observable } from 'mobx';

import { md5 } from '../md5';
import type { Release } from '../host';
import type { Rpc } from '../rpc';
import { lastPart } from './paths';
import type { FolderModel } from './folders';

export type FileStatus = 'pending' | 'uploading' | 'uploaded' | 'error';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface FileRecord {
  path?: unknown;
  status?: unknown;
  size?: unknown;
  error?: unknown;
  [key: string]: unknown;
}

export class FileModel {
  status: string;
  size: number;
  errorMessage: string;

  constructor(
    readonly id: string,
    readonly path: string,
    status: string,
    size: number,
    errorMessage: string,
    private readonly sep: string,
  ) {
    this.status = status;
    this.size = size;
    this.errorMessage = errorMessage;
    makeObservable(this, { status: observable, size: observable, errorMessage: observable });
  }

  get name(): string {
    return lastPart(this.path, this.sep);
  }
}

// What a record says the file's status is: an error text wins; a missing status or "none" is pending.
export function recordStatus(rec: FileRecord): string {
  if (typeof rec.error === 'string' && rec.error !== '') return 'error';
  if (typeof rec.status !== 'string' || rec.status === '' || rec.status === 'none') return 'pending';
  return rec.status;
}

export class FileStore {
  readonly files = observable.map<string, FileModel>({}, { deep: false });
  // Which folders reference a file; the folders keep their own counts, changed here with every status change.
  private readonly refs = new Map<string, FolderModel[]>();
  // Paths come back in every push; their digests are kept so each path is hashed once.
  private readonly ids = new Map<string, string>();
  private readonly releases: Release[] = [];
  // Pushes and answers travel apart and may overtake each other: an answer to a data.files request asked for before
  // a file's last push was read before that push, and must not take the file back (a failed file to "uploading"
  // for good, say). Pushes are counted, and each file keeps the count of its last one.
  private pushes = 0;
  private readonly lastPush = new Map<string, number>();

  constructor(private readonly sep: string) {
    makeObservable(this, { merge: action, forgetFolder: action, resetErrors: action });
  }

  idOf(path: string): string {
    let id = this.ids.get(path);
    if (id === undefined) {
      id = md5(path);
      this.ids.set(path, id);
    }
    return id;
  }

  // What an answer's request is asked with, so that its merge knows which files were pushed since.
  pushCount(): number {
    return this.pushes;
  }

  bind(rpc: Rpc): void {
    const one = (data: any) => {
      if (data && typeof data === 'object') this.merge([data], { pushed: true });
      else console.warn('file push without a record', data);
    };
    this.releases.push(
      rpc.on('upload.added', one),
      rpc.on('upload.uploading', one),
      rpc.on('upload.uploaded', one),
      rpc.on('upload.error', (data: any) => {
        if (!data || typeof data !== 'object' || !data.file || typeof data.file !== 'object') {
          console.warn('upload.error without a file record', data);
          return;
        }
        this.merge([{ ...data.file, error: typeof data.error === 'string' ? data.error : String(data.error) }], {
          pushed: true,
        });
      }),
    );
  }

  release(): void {
    for (const r of this.releases.splice(0)) r();
  }

  // Merges file records in one action. With `keepStatuses` known files keep their status unless it is "error";
  // with a folder, the folder references every merged file. `pushed`: the records come from a push; `askedAt`: they
  // answer a request asked for at that push count, so files pushed since keep what their push said.
  merge(
    records: readonly FileRecord[],
    opts: { keepStatuses?: boolean; folder?: FolderModel; pushed?: boolean; askedAt?: number } = {},
  ): void {
    const folder = opts.folder;
    for (const rec of records) {
      if (!rec || typeof rec.path !== 'string') {
        console.warn('file record without a path', rec);
        continue;
      }
      const id = this.idOf(rec.path);
      const status = recordStatus(rec);
      const error = typeof rec.error === 'string' ? rec.error : '';
      let file = this.files.get(id);
      const overtaken = opts.askedAt !== undefined && (this.lastPush.get(id) ?? 0) > opts.askedAt;
      if (opts.pushed) this.lastPush.set(id, ++this.pushes);
      if (file) {
        if (file.status === 'uploaded') {
          if (status !== 'uploaded') console.warn(`file ${rec.path} is uploaded already; ignoring status ${status}`);
        } else if (!overtaken) {
          if (!opts.keepStatuses || file.status === 'error') this.setStatus(file, status);
          if (error !== '') file.errorMessage = error;
        }
      } else {
        const size = typeof rec.size === 'number' && rec.size > 0 ? rec.size : 0;
        file = new FileModel(id, rec.path, status, size, error, this.sep);
        this.files.set(id, file);
      }
      if (folder) this.reference(folder, file);
    }
    if (folder) folder.settle();
  }

  // Files in error go back to pending for another try.
  resetErrors(folder: FolderModel): void {
    for (const id of folder.memberIds()) {
      const f = this.files.get(id);
      if (f && f.status === 'error') {
        this.setStatus(f, 'pending');
        f.errorMessage = '';
      }
    }
  }

  // Drops the folder's references; a file no other folder references is forgotten.
  forgetFolder(folder: FolderModel): void {
    for (const id of folder.memberIds()) {
      const list = this.refs.get(id);
      if (!list) continue;
      const i = list.indexOf(folder);
      if (i >= 0) list.splice(i, 1);
      if (list.length === 0) {
        this.refs.delete(id);
        this.files.delete(id);
        this.lastPush.delete(id);
      }
    }
    folder.clearMembers();
  }

  private reference(folder: FolderModel, file: FileModel): void {
    if (!folder.addMember(file)) return;
    const list = this.refs.get(file.id);
    if (list) list.push(folder);
    else this.refs.set(file.id, [folder]);
  }

  private setStatus(file: FileModel, status: string): void {
    const old = file.status;
    if (old === status) return;
    file.status = status;
    const list = this.refs.get(file.id);
    if (!list) return;
    for (const folder of list) {
      folder.count(old, -1, file.size);
      folder.count(status, 1, file.size);
      folder.settle();
    }
  }
}
