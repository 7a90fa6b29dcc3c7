import { action, makeObservable, observable } from 'mobx';

import type { Rpc } from '../rpc';

export const SETTING_NAMES = [
  'preventSleep',
  'resizableWindow',
  'automaticallyCreatePlaylist',
  'dontCreatePlaylist',
  'watchFolders',
] as const;
export type SettingName = (typeof SETTING_NAMES)[number];

const DEFAULTS: Record<SettingName, boolean> = {
  preventSleep: true,
  resizableWindow: false,
  automaticallyCreatePlaylist: false,
  dontCreatePlaylist: false,
  watchFolders: false,
};

export function isSettingName(name: unknown): name is SettingName {
  return typeof name === 'string' && (SETTING_NAMES as readonly string[]).includes(name);
}

export class SettingsStore {
  values: Record<SettingName, boolean> = { ...DEFAULTS };
  // Changes the back end has not taken yet, by name; the last value wins.
  readonly queue = new Map<SettingName, boolean>();

  constructor(
    private readonly rpc: Rpc,
    private readonly isOnline: () => boolean,
    private readonly effect: (name: SettingName, value: boolean) => void,
  ) {
    makeObservable(this, { values: observable, set: action, flip: action });
  }

  load(): void {
    this.rpc.send('data.settings', {}, (data) => {
      if (!Array.isArray(data)) return;
      for (const item of data) {
        if (item && isSettingName(item.name)) this.set(item.name, item.value === true);
      }
    });
  }

  set(name: SettingName, value: boolean): void {
    this.values[name] = value;
    this.effect(name, value);
  }

  flip(name: SettingName): void {
    const value = !this.values[name];
    this.set(name, value);
    this.queue.set(name, value);
    if (this.isOnline()) this.push(name, value);
  }

  sendQueued(): void {
    for (const [name, value] of Array.from(this.queue)) this.push(name, value);
  }

  private push(name: SettingName, value: boolean): void {
    this.rpc.send('data.setSettingsItem', { name, value }, (_data, error) => {
      if (error === undefined && this.queue.get(name) === value) this.queue.delete(name);
    });
  }
}
