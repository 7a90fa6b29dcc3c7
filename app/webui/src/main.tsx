import { configure } from 'mobx';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { reactPerFrame } from './frames';
import { electronHost } from './host';
import { whenReady } from './start';
import './styles.css';
import { App } from './ui/App';

configure({ enforceActions: 'observed' });

const host = electronHost();
if (host.nextFrame) reactPerFrame((fn) => host.nextFrame!(fn));
if (import.meta.env.PROD) host.preventUnload();
whenReady(host, (root) => {
  const el = document.getElementById('root');
  if (!el) throw new Error('the page has no #root element');
  createRoot(el).render(
    <StrictMode>
      <App root={root} />
    </StrictMode>,
  );
});
