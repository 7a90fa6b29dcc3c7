import type { Host } from './host';
import { loadPageSettings, type PageSettings } from './pagesettings';
import { Rpc } from './rpc';
import { bindHistory } from './stores/history';
import { Root } from './stores/root';

// The page's start-up: the page settings are asked for at once, the work begins on "ostrel-ready".
export function whenReady(host: Host, run: (root: Root) => void): void {
  const settings: Promise<PageSettings> = loadPageSettings(host);
  host.onReady(() => {
    void settings.then((page) => {
      const root = new Root(host, new Rpc(host), page);
      root.start();
      run(root);
      bindHistory(root, host);
    });
  });
}
