import { action, computed, createAtom, makeObservable, observable } from 'mobx';

import type { Release } from '../host';
import { md5 } from '../md5';
import type { CommandParams } from '../protocol';
import type { Rpc } from '../rpc';
import type { FileRecord, FileStore } from './files';
import type { MessageStore } from './messages';
import { lastPart } from './paths';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type FolderStatus = 'none' | 'pending' | 'uploaded' | 'uploading';

export interface EnqueueOptions {
  makePlaylist: boolean;
  playlistName: string;
  cueIsPriority?: boolean;
}

// The three lists an opened folder shows its files in.
export type ListName = 'failed' | 'uploaded' | 'inProgress';

export function listOf(status: string): ListName {
  return status === 'error' ? 'failed' : status === 'uploaded' ? 'uploaded' : 'inProgress';
}

interface Counts {
  total: number;
  uploaded: number;
  pending: number;
  error: number;
  uploadSize: number;
}

export class FolderModel {
  lastModified: Date;
  isEnqueued = false;
  isScanned = false;
  isReuploading = false;
  playlistId = '';
  playlistName = '';

  // Counts of the referenced files by status. The file store changes the working copy as statuses change and
  // commits it once per batch, so a batch of records costs one observable change, not one per file.
  private readonly working: Counts = { total: 0, uploaded: 0, pending: 0, error: 0, uploadSize: 0 };
  private shown: Counts = { ...this.working };
  private readonly countsAtom = createAtom('folder counts');
  private readonly members = new Set<string>();
  private membersChanged = false;
  // Which files the folder has and how they fall into its three lists (failed, uploaded, in progress): one atom and
  // a version for both, so the lists are made again only when one of them changed.
  private readonly membersAtom = createAtom('folder files');
  private membersVersion = 0;
  private leaving: ListName | undefined;

  constructor(
    readonly id: string,
    readonly path: string,
    lastModified: Date,
    private readonly sep: string,
  ) {
    this.lastModified = lastModified;
    makeObservable<FolderModel, 'settle'>(this, {
      lastModified: observable.ref,
      isEnqueued: observable,
      isScanned: observable,
      isReuploading: observable,
      playlistId: observable,
      playlistName: observable,
      status: computed,
      commit: action,
      settle: action,
    });
  }

  get name(): string {
    return lastPart(this.path, this.sep);
  }

  private counts(): Counts {
    this.countsAtom.reportObserved();
    return this.shown;
  }

  get total(): number {
    return this.counts().total;
  }

  get uploaded(): number {
    return this.counts().uploaded;
  }

  get pending(): number {
    return this.counts().pending;
  }

  get error(): number {
    return this.counts().error;
  }

  get uploadSize(): number {
    return this.counts().uploadSize;
  }

  get status(): FolderStatus {
    if (!this.isEnqueued) return 'none';
    if (!this.isScanned) return 'pending';
    if (this.total === this.uploaded + this.error) return 'uploaded';
    return 'uploading';
  }

  memberPaths(): string[] {
    this.membersAtom.reportObserved();
    return Array.from(this.members);
  }

  forEachMember(visit: (path: string) => void): void {
    this.membersAtom.reportObserved();
    this.members.forEach((p) => visit(p));
  }

  // Changes whenever a file joins or leaves the folder or moves to another of its lists.
  listsVersion(): number {
    this.membersAtom.reportObserved();
    return this.membersVersion;
  }

  addMember(path: string, status: string, size: number): boolean {
    if (this.members.has(path)) return false;
    this.members.add(path);
    this.membersChanged = true;
    this.working.total += 1;
    this.count(status, 1, size);
    return true;
  }

  clearMembers(): void {
    this.members.clear();
    this.membersChanged = true;
    Object.assign(this.working, { total: 0, uploaded: 0, pending: 0, error: 0, uploadSize: 0 });
    this.commit();
  }

  // A status change is counted as its old status leaving and then its new one coming; one that crosses from one
  // of the three lists to another changes the lists.
  count(status: string, delta: number, size: number): void {
    if (delta < 0) this.leaving = listOf(status);
    else if (this.leaving !== undefined) {
      if (listOf(status) !== this.leaving) this.membersChanged = true;
      this.leaving = undefined;
    }
    const w = this.working;
    if (status === 'uploaded') {
      w.uploaded += delta;
      w.uploadSize += delta * size;
    } else if (status === 'pending' || status === 'uploading') w.pending += delta;
    else if (status === 'error') w.error += delta;
  }

  // Hands the working counts and member list to their observers.
  commit(): void {
    const w = this.working;
    const s = this.shown;
    if (w.total !== s.total || w.uploaded !== s.uploaded || w.pending !== s.pending || w.error !== s.error ||
      w.uploadSize !== s.uploadSize) {
      this.shown = { ...w };
      this.countsAtom.reportChanged();
    }
    if (this.membersChanged) {
      this.membersChanged = false;
      this.membersVersion += 1;
      this.membersAtom.reportChanged();
    }
    this.settle();
  }

  // A refresh spins until every file has an outcome.
  settle(): void {
    const s = this.shown;
    if (this.isReuploading && s.uploaded + s.error === s.total) this.isReuploading = false;
  }
}

export function folderLine(f: FolderModel): string {
  const failed = f.error > 0 ? ` • ${f.error} files failed` : '';
  switch (f.status) {
    case 'none':
      return 'Files are ready for upload';
    case 'pending':
      return 'Scanning folder';
    case 'uploaded':
      return `${f.uploaded} files uploaded${failed}`;
    default:
      return `${f.uploaded} of ${f.total}${failed}`;
  }
}

export class FolderStore {
  readonly folders = observable.map<string, FolderModel>({}, { deep: false });
  private readonly releases: Release[] = [];

  constructor(
    private readonly rpc: Rpc,
    private readonly fileStore: FileStore,
    private readonly messages: MessageStore,
    private readonly sep: string,
    private readonly now: () => Date = () => new Date(),
  ) {
    makeObservable(this, {
      sorted: computed,
      newFolders: computed,
      uploadedFolders: computed,
      uploadingFolders: computed,
      isActive: computed,
      uploadSize: computed,
      addPaths: action,
      mergeFolders: action,
      markScanned: action,
      enqueue: action,
      refresh: action,
      remove: action,
      clearUploaded: action,
    });
  }

  bind(): void {
    this.releases.push(
      this.rpc.on('data.folderScanned', (data: any) => {
        const path = data && typeof data.folder === 'string' ? data.folder : undefined;
        if (path === undefined) {
          console.warn('data.folderScanned without a folder', data);
          return;
        }
        this.markScanned(path);
      }),
    );
  }

  release(): void {
    for (const r of this.releases.splice(0)) r();
  }

  load(): void {
    this.rpc.send('data.folders', null, (data) => {
      if (Array.isArray(data)) this.mergeFolders(data);
    });
  }

  get sorted(): FolderModel[] {
    return Array.from(this.folders.values()).sort((a, b) => b.lastModified.getTime() - a.lastModified.getTime());
  }

  get newFolders(): FolderModel[] {
    return this.sorted.filter((f) => f.status === 'none');
  }

  get uploadedFolders(): FolderModel[] {
    return this.sorted.filter((f) => f.status === 'uploaded');
  }

  get uploadingFolders(): FolderModel[] {
    return this.sorted.filter((f) => f.status === 'pending' || f.status === 'uploading');
  }

  get isActive(): boolean {
    return this.uploadingFolders.length > 0;
  }

  get uploadSize(): number {
    let sum = 0;
    for (const f of this.folders.values()) sum += f.uploadSize;
    return sum;
  }

  byPath(path: string): FolderModel | undefined {
    return this.folders.get(md5(path));
  }

  // Folders picked or dropped by the user. One inside a listed folder is refused; the same path again only moves
  // to the top.
  addPaths(paths: readonly string[]): void {
    const listed = Array.from(this.folders.values()).map((f) => f.path + this.sep);
    const refused = paths.filter((p) => listed.some((l) => p.startsWith(l)));
    if (refused.length > 0) {
      this.messages.add(refused.length === 1 ? 'Folder is already added' : 'Folders are already added', false, 5000);
    }
    const now = this.now();
    for (const path of paths) {
      if (refused.includes(path)) continue;
      this.upsert(path, now, false);
    }
  }

  mergeFolders(records: readonly any[]): void {
    for (const rec of records) {
      if (!rec || typeof rec.path !== 'string') {
        console.warn('folder record without a path', rec);
        continue;
      }
      const when = new Date(typeof rec.lastModified === 'string' || typeof rec.lastModified === 'number' ? rec.lastModified : 0);
      const f = this.upsert(rec.path, isNaN(when.getTime()) ? new Date(0) : when, true, rec.isScanned === true);
      if (typeof rec.playlistId === 'string' && rec.playlistId !== '') {
        f.playlistId = rec.playlistId;
        f.playlistName = typeof rec.playlistName === 'string' ? rec.playlistName : '';
      }
    }
  }

  private upsert(path: string, lastModified: Date, enqueued: boolean, scanned = false): FolderModel {
    const id = md5(path);
    const known = this.folders.get(id);
    if (known) {
      known.lastModified = lastModified;
      return known;
    }
    const f = new FolderModel(id, path, lastModified, this.sep);
    f.isEnqueued = enqueued;
    f.isScanned = scanned;
    this.folders.set(id, f);
    this.requestFiles(f);
    return f;
  }

  requestFiles(folder: FolderModel, keepStatuses = false): void {
    const askedAt = this.fileStore.pushCount();
    this.rpc.send('data.files', { folder: folder.path }, (data) => {
      if (this.folders.get(folder.id) !== folder) return;
      if (Array.isArray(data)) this.fileStore.merge(data as FileRecord[], { folder, keepStatuses, askedAt });
      else folder.settle();
    });
  }

  markScanned(path: string): void {
    const f = this.byPath(path);
    if (!f) return;
    f.isScanned = true;
    this.requestFiles(f, true);
  }

  enqueue(folder: FolderModel, opts: EnqueueOptions): void {
    if (folder.isEnqueued) this.fileStore.resetErrors(folder);
    folder.isEnqueued = true;
    const params: CommandParams<'data.addFolder'> = {
      path: folder.path,
      makePlaylist: opts.makePlaylist,
      playlistName: opts.playlistName,
    };
    if (opts.cueIsPriority !== undefined) params.cueIsPriority = opts.cueIsPriority;
    this.rpc.send('data.addFolder', params, () => this.requestFiles(folder));
  }

  // Refresh and "Retry": the folder's own playlist settings, no CUE choice.
  refresh(folder: FolderModel): void {
    folder.isReuploading = true;
    this.enqueue(folder, { makePlaylist: folder.playlistId !== '', playlistName: folder.playlistName });
  }

  remove(folder: FolderModel): void {
    if (this.folders.get(folder.id) !== folder) return;
    this.fileStore.forgetFolder(folder);
    this.folders.delete(folder.id);
    if (folder.isEnqueued) this.rpc.send('data.deleteFolder', { path: folder.path });
  }

  clearUploaded(): void {
    for (const f of this.uploadedFolders) this.remove(f);
  }
}
