import type { Host } from '../host';

// The power-save blocker ("prevent-app-suspension"): started only when not running, stopped only when running.
export class PowerSave {
  private id: Promise<number | null> | null = null;

  constructor(private readonly host: Host) {}

  start(): void {
    if (this.id) return;
    this.id = this.host.powerSaveStart().catch(() => null);
  }

  stop(): void {
    const id = this.id;
    if (!id) return;
    this.id = null;
    void id.then((n) => {
      if (n !== null) this.host.powerSaveStop(n);
    });
  }
}
