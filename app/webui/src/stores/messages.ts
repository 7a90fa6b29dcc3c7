import { action, makeObservable, observable, reaction } from 'mobx';

import type { Host } from '../host';

export interface Message {
  text: string;
  isPersistent: boolean;
  timeToLive: number;
}

// The message bar's queue: only the first is shown; one that is not persistent leaves after its time to live,
// counted from when it is shown.
export class MessageStore {
  queue: Message[] = [];
  private timer: number | null = null;
  private readonly stop: () => void;

  constructor(private readonly host: Host) {
    makeObservable<MessageStore, 'expire'>(this, {
      queue: observable.shallow,
      add: action,
      addFirst: action,
      removeFirstPersistent: action,
      expire: action,
    });
    this.stop = reaction(
      () => this.queue[0],
      (first) => this.schedule(first),
      { fireImmediately: false },
    );
  }

  get first(): Message | undefined {
    return this.queue[0];
  }

  add(text: string, isPersistent: boolean, timeToLive = 0): void {
    this.queue.push({ text, isPersistent, timeToLive });
  }

  addFirst(text: string, isPersistent: boolean, timeToLive = 0): void {
    this.queue.unshift({ text, isPersistent, timeToLive });
  }

  removeFirstPersistent(): void {
    if (this.queue.length > 0 && this.queue[0].isPersistent) this.queue.shift();
  }

  dispose(): void {
    this.stop();
    if (this.timer !== null) this.host.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(first: Message | undefined): void {
    if (this.timer !== null) this.host.clearTimeout(this.timer);
    this.timer = null;
    if (!first || first.isPersistent) return;
    this.timer = this.host.setTimeout(() => {
      this.timer = null;
      this.expire(first);
    }, first.timeToLive);
  }

  private expire(m: Message): void {
    const i = this.queue.indexOf(m);
    if (i >= 0) this.queue.splice(i, 1);
  }
}
