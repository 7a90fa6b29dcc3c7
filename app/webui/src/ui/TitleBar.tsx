import type { ReactElement } from 'react';

import type { Host } from '../host';
import { CloseIcon, MaximiseIcon, MinimiseIcon } from './icons';

// The window has no system frame; this bar is its frame. Close ends the application at once.
export function TitleBar({ host }: { host: Host }): ReactElement {
  return (
    <div className="titlebar" data-testid="titlebar">
      <span className="titlebar-title">Tessor Uploader</span>
      <div className="titlebar-controls">
        <button type="button" title="Minimise" data-testid="titlebar-minimise" onClick={() => host.minimizeWindow()}>
          <MinimiseIcon />
        </button>
        <button type="button" title="Maximise" data-testid="titlebar-maximise" onClick={() => host.maximizeWindow()}>
          <MaximiseIcon />
        </button>
        <button type="button" title="Close" data-testid="titlebar-close" className="close" onClick={() => host.exitApp()}>
          <CloseIcon />
        </button>
      </div>
    </div>
  );
}
