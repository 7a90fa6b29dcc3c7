import { observer } from 'mobx-react-lite';
import type { DragEvent, ReactElement } from 'react';

import type { Root } from '../stores/root';
import { Folders } from './Folders';
import { Header } from './Header';
import { Login } from './Login';
import { MessageBar } from './MessageBar';
import { Profile } from './Profile';
import { Settings } from './Settings';
import { TitleBar } from './TitleBar';

/* eslint-disable @typescript-eslint/no-explicit-any */
interface Dropped {
  path: string;
  isDirectory: boolean;
}

// What was dropped: the window runtime gives dropped files their full path; a directory shows as a directory entry.
function droppedItems(e: DragEvent): Dropped[] {
  const out: Dropped[] = [];
  const dt = e.dataTransfer;
  const items = dt.items ? Array.from(dt.items) : [];
  if (items.length > 0) {
    for (const item of items) {
      if (item.kind !== 'file') continue;
      const entry = (item as any).webkitGetAsEntry ? (item as any).webkitGetAsEntry() : null;
      const file = item.getAsFile() as any;
      out.push({ path: file && typeof file.path === 'string' ? file.path : '', isDirectory: !!(entry && entry.isDirectory) });
    }
    return out;
  }
  for (const file of Array.from(dt.files) as any[]) out.push({ path: typeof file.path === 'string' ? file.path : '', isDirectory: false });
  return out;
}

export const App = observer(function App({ root }: { root: Root }): ReactElement {
  const state = root.state;
  const user = state.userStore;
  const view = state.viewStore;
  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    if (!state.isDraggedOver) state.setDraggedOver(true);
  };
  const onDragLeave = (e: DragEvent) => {
    if (e.currentTarget === e.target) state.setDraggedOver(false);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    state.drop(droppedItems(e));
  };
  return (
    <div
      className={state.isDraggedOver ? 'app dragged' : 'app'}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      {state.platform !== 'darwin' && <TitleBar host={root.host} />}
      <main className="content">
        {!user.isAuthorized ? (
          <Login state={state} />
        ) : (
          <>
            <Header state={state} />
            {view.page === 'profile' ? (
              <Profile root={root} />
            ) : view.page === 'settings' ? (
              <Settings state={state} />
            ) : (
              <Folders state={state} />
            )}
          </>
        )}
      </main>
      <MessageBar state={state} />
    </div>
  );
});
