// A service worker kept in the archive for a future offline shell. The page never registers it, so it never runs:
// the page is always served fresh by the program's own file server.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
