import { action, makeObservable, observable } from 'mobx';

import type { Host, Release } from '../host';
import type { PageSettings } from '../pagesettings';
import { Rpc } from '../rpc';
import { FileStore } from './files';
import { FolderStore } from './folders';
import { MessageStore } from './messages';
import { separatorOf } from './paths';
import { PowerSave } from './powersave';
import { type SettingName, SettingsStore } from './settings';
import { UserStore } from './user';
import { ViewStore } from './view';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const OFFLINE_TEXT = 'No connection to the internet';
export const UPDATE_TEXT = 'Relaunch Tessor Uploader to install update';
export const MAX_WINDOW_SIZE = 2147483647;

// One signed-in (or signing-in) session of the page: every store in its initial state, with the bindings it made.
// Signing out releases them all and a new one starts.
export class AppState {
  isUploading = false;
  isDraggedOver = false;
  appInfo = { version: '', channel: '' };
  online: boolean;
  uploadBoxError = false;

  readonly sep: string;
  readonly messages: MessageStore;
  readonly settingsStore: SettingsStore;
  readonly userStore: UserStore;
  readonly fileStore: FileStore;
  readonly folderStore: FolderStore;
  readonly viewStore = new ViewStore();
  readonly powerSave: PowerSave;
  private readonly releases: Release[] = [];
  private boxTimer: number | null = null;

  constructor(
    readonly host: Host,
    readonly rpc: Rpc,
    readonly page: PageSettings,
    readonly platform: string = host.platform,
  ) {
    this.sep = separatorOf(platform);
    this.online = host.isOnline();
    this.messages = new MessageStore(host);
    this.powerSave = new PowerSave(host);
    this.settingsStore = new SettingsStore(rpc, () => this.online, (n, v) => this.settingEffect(n, v));
    this.userStore = new UserStore(host, rpc, page, this.settingsStore);
    this.fileStore = new FileStore(this.sep);
    this.folderStore = new FolderStore(rpc, this.fileStore, this.messages, this.sep);
    makeObservable(this, {
      isUploading: observable,
      isDraggedOver: observable,
      appInfo: observable.ref,
      online: observable,
      uploadBoxError: observable,
      setOnline: action,
      setUploading: action,
      setDraggedOver: action,
      showUploadBoxError: action,
      setAppInfo: action,
    });
  }

  // The start-up's bindings and first requests, in their order.
  start(): void {
    this.settingsStore.load();
    this.userStore.bind();
    this.userStore.checkAuthorized();
    this.fileStore.bind(this.rpc);
    this.folderStore.bind();
    this.folderStore.load();
    this.releases.push(this.host.onOnlineChange((online) => this.setOnline(online)));
    this.releases.push(
      this.rpc.on('upload.started', () => this.setUploading(true)),
      this.rpc.on('upload.ended', () => this.setUploading(false)),
      this.rpc.on('app.updateAvailable', () => this.messages.add(UPDATE_TEXT, true)),
    );
    this.rpc.send('app.info', null, (data) => this.setAppInfo(data));
    if (!this.online) this.messages.addFirst(OFFLINE_TEXT, true);
  }

  release(): void {
    for (const r of this.releases.splice(0)) r();
    this.userStore.release();
    this.fileStore.release();
    this.folderStore.release();
    this.messages.dispose();
    this.powerSave.stop();
    if (this.boxTimer !== null) this.host.clearTimeout(this.boxTimer);
  }

  setAppInfo(data: any): void {
    if (!data || typeof data !== 'object') return;
    this.appInfo = {
      version: typeof data.version === 'string' ? data.version : '',
      channel: typeof data.channel === 'string' ? data.channel : '',
    };
  }

  setUploading(v: boolean): void {
    this.isUploading = v;
    this.syncPowerSave();
  }

  // The blocker runs while an upload goes on with preventSleep on; PowerSave ignores a start while it runs and a
  // stop while it does not.
  private syncPowerSave(): void {
    if (this.isUploading && this.settingsStore.values.preventSleep) this.powerSave.start();
    else this.powerSave.stop();
  }

  setOnline(online: boolean): void {
    this.online = online;
    this.rpc.send('app.netStatus', { status: online });
    if (!online) {
      this.messages.addFirst(OFFLINE_TEXT, true);
      this.powerSave.stop();
      if (this.folderStore.isActive) {
        this.host.notify('Uploader is offline', 'Connect to the internet to resume uploading your files');
      }
    } else {
      this.messages.removeFirstPersistent();
      this.syncPowerSave();
      this.settingsStore.sendQueued();
    }
  }

  private settingEffect(name: SettingName, value: boolean): void {
    if (name === 'preventSleep') {
      this.syncPowerSave();
    } else if (name === 'resizableWindow') {
      this.host.setMaxWindowSize(value ? MAX_WINDOW_SIZE : 400, MAX_WINDOW_SIZE);
    }
  }

  setDraggedOver(v: boolean): void {
    this.isDraggedOver = v;
    if (v) this.viewStore.showFolders();
  }

  chooseFolders(): void {
    this.host.chooseFolders().then(
      (paths) => {
        if (paths.length > 0) this.folderStore.addPaths(paths);
      },
      () => undefined,
    );
  }

  // Dropped items: folders are added while signed in; a file shows the upload box's error for a moment.
  drop(items: readonly { path: string; isDirectory: boolean }[]): void {
    this.setDraggedOver(false);
    if (!this.userStore.isAuthorized) return;
    if (items.some((i) => !i.isDirectory)) {
      this.showUploadBoxError();
      return;
    }
    const paths = items.map((i) => i.path).filter((p) => p !== '');
    if (paths.length > 0) this.folderStore.addPaths(paths);
  }

  showUploadBoxError(): void {
    this.uploadBoxError = true;
    if (this.boxTimer !== null) this.host.clearTimeout(this.boxTimer);
    this.boxTimer = this.host.setTimeout(
      action(() => {
        this.boxTimer = null;
        this.uploadBoxError = false;
      }),
      1500,
    );
  }
}

export class Root {
  state: AppState;

  constructor(
    readonly host: Host,
    readonly rpc: Rpc,
    readonly page: PageSettings,
  ) {
    this.state = new AppState(host, rpc, page);
    makeObservable(this, { state: observable.ref, reset: action });
  }

  start(): void {
    this.rpc.install();
    if (this.host.hasAboutPanel) {
      this.rpc.send('app.info', null, (data) => {
        if (data && typeof data.version === 'string') this.host.setAboutVersion(data.version);
      });
    }
    this.state.start();
  }

  // Sign-out: clear the browser's stored data, tell the back end, then start over with fresh stores (releasing the
  // old ones closes the subscription channel).
  logout(): void {
    this.host.clearStorage().then(
      () => this.rpc.send('account.logout', null, () => this.reset()),
      (err) => console.log('could not clear the browser storage:', String(err)),
    );
  }

  reset(): void {
    this.state.release();
    this.state = new AppState(this.host, this.rpc, this.page);
    this.state.start();
  }
}
