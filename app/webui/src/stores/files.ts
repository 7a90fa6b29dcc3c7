import { action, createAtom, type IAtom, makeObservable } from 'mobx';

import { md5 } from '../md5';
import type { Release } from '../host';
import type { Rpc } from '../rpc';
import { lastPart } from './paths';
import type { FolderModel } from './folders';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface FileRecord {
  path?: unknown;
  status?: unknown;
  size?: unknown;
  error?: unknown;
  [key: string]: unknown;
}

// A file record. Its three changing fields share one observable atom, made when something first observes the file
// (its row on screen): a library holds tens of thousands of files, most never shown, and the stores' own bookkeeping
// reads them through the peek methods, which observe nothing.
export class FileModel {
  private atom: IAtom | null = null;
  private statusValue: string;
  private sizeValue: number;
  private errorValue: string;
  private idValue = '';

  constructor(
    readonly path: string,
    status: string,
    size: number,
    errorMessage: string,
    private readonly sep: string,
  ) {
    this.statusValue = status;
    this.sizeValue = size;
    this.errorValue = errorMessage;
  }

  private observed(): void {
    if (this.atom === null) this.atom = createAtom('file');
    this.atom.reportObserved();
  }

  private changed(): void {
    if (this.atom !== null) this.atom.reportChanged();
  }

  // The MD5 digest of the path, made when first asked for: the stores key files by path.
  get id(): string {
    if (this.idValue === '') this.idValue = md5(this.path);
    return this.idValue;
  }

  get status(): string {
    this.observed();
    return this.statusValue;
  }

  set status(v: string) {
    if (v === this.statusValue) return;
    this.statusValue = v;
    this.changed();
  }

  get size(): number {
    this.observed();
    return this.sizeValue;
  }

  set size(v: number) {
    if (v === this.sizeValue) return;
    this.sizeValue = v;
    this.changed();
  }

  get errorMessage(): string {
    this.observed();
    return this.errorValue;
  }

  set errorMessage(v: string) {
    if (v === this.errorValue) return;
    this.errorValue = v;
    this.changed();
  }

  peekStatus(): string {
    return this.statusValue;
  }

  peekSize(): number {
    return this.sizeValue;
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
  // By path. Files are reached through the folders that reference them, whose member lists are observable; the
  // map itself need not be.
  readonly files = new Map<string, FileModel>();
  // Which folders reference a file; the folders keep their own counts, changed here with every status change and
  // handed over once at the end of each batch.
  private readonly refs = new Map<string, FolderModel[]>();
  private readonly touched = new Set<FolderModel>();
  private readonly releases: Release[] = [];
  // Pushes and answers travel apart and may overtake each other: an answer to a data.files request asked for before
  // a file's last push was read before that push, and must not take the file back (a failed file to "uploading"
  // for good, say). Pushes are counted, and each file keeps the count of its last one.
  private pushes = 0;
  private readonly lastPush = new Map<string, number>();

  constructor(private readonly sep: string) {
    makeObservable(this, { merge: action, forgetFolder: action, resetErrors: action });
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
        this.merge([{ ...data.file, error: typeof data.error === 'string' ? data.error : '' }], { pushed: true });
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
      const status = recordStatus(rec);
      const error = typeof rec.error === 'string' ? rec.error : '';
      const size = typeof rec.size === 'number' && rec.size > 0 ? rec.size : 0;
      let file = this.files.get(rec.path);
      const overtaken = opts.askedAt !== undefined && (this.lastPush.get(rec.path) ?? 0) > opts.askedAt;
      if (opts.pushed) this.lastPush.set(rec.path, ++this.pushes);
      if (file) {
        if (file.peekStatus() === 'uploaded') {
          if (status !== 'uploaded') console.warn(`file ${rec.path} is uploaded already; ignoring status ${status}`);
        } else if (!overtaken) {
          // A file mended after it failed is uploaded at its new size; the status below then counts that size.
          if (size > 0) file.size = size;
          if (!opts.keepStatuses || file.peekStatus() === 'error') this.setStatus(file, status);
          if (error !== '') file.errorMessage = error;
        }
      } else {
        file = new FileModel(rec.path, status, size, error, this.sep);
        this.files.set(rec.path, file);
      }
      if (folder) this.reference(folder, file);
    }
    if (folder) this.touched.add(folder);
    this.flush();
  }

  // Files in error go back to pending for another try.
  resetErrors(folder: FolderModel): void {
    for (const path of folder.memberPaths()) {
      const f = this.files.get(path);
      if (f && f.peekStatus() === 'error') {
        this.setStatus(f, 'pending');
        f.errorMessage = '';
      }
    }
    this.flush();
  }

  // Drops the folder's references; a file no other folder references is forgotten.
  forgetFolder(folder: FolderModel): void {
    for (const path of folder.memberPaths()) {
      const list = this.refs.get(path);
      if (!list) continue;
      const i = list.indexOf(folder);
      if (i >= 0) list.splice(i, 1);
      if (list.length === 0) {
        this.refs.delete(path);
        this.files.delete(path);
        this.lastPush.delete(path);
      }
    }
    folder.clearMembers();
  }

  private reference(folder: FolderModel, file: FileModel): void {
    if (!folder.addMember(file.path, file.peekStatus(), file.peekSize())) return;
    const list = this.refs.get(file.path);
    if (list) list.push(folder);
    else this.refs.set(file.path, [folder]);
  }

  private setStatus(file: FileModel, status: string): void {
    const old = file.peekStatus();
    if (old === status) return;
    file.status = status;
    const list = this.refs.get(file.path);
    if (!list) return;
    for (const folder of list) {
      folder.count(old, -1, file.peekSize());
      folder.count(status, 1, file.peekSize());
      this.touched.add(folder);
    }
  }

  private flush(): void {
    for (const folder of this.touched) folder.commit();
    this.touched.clear();
  }
}
