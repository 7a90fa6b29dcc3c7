import { reaction } from 'mobx';

import type { Host, Release } from '../host';
import type { Root } from './root';

// The view's address goes into the browser history; back and forward route the view again.
export function bindHistory(root: Root, host: Host): Release {
  const route = (address: string) =>
    root.state.viewStore.route(address, (id) => root.state.folderStore.folders.has(id));
  route(host.location());
  const stopPush = reaction(
    () => root.state.viewStore.address,
    (address) => {
      if (address !== host.location()) host.pushHistory(address);
    },
  );
  const stopPop = host.onHistoryChange(route);
  return () => {
    stopPush();
    stopPop();
  };
}
