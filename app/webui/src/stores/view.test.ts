import { describe, expect, it } from 'vitest';

import { md5 } from '../md5';
import { signIn, started } from '../../test/support';
import { bindHistory } from './history';
import { ViewStore } from './view';

describe('routing', () => {
  const known = md5('/m');
  // [address, page after, selected folder after] from a view on the profile with folder "old" selected
  const cases: [string, string, string][] = [
    ['/', 'folders', ''],
    ['/profile', 'profile', 'old'],
    ['/settings', 'settings', 'old'],
    [`/${known}`, 'folders', known],
    [`/folder/${known}`, 'folders', known],
    ['/folder/unknown', 'folders', ''],
    ['/index.html', 'folders', ''],
    ['/a/b/c', 'profile', 'old'],
    ['/other/x', 'profile', 'old'],
  ];
  it.each(cases)('%s → %s %j', (address, page, selected) => {
    const v = new ViewStore();
    v.selectedFolderId = 'old';
    v.page = 'profile';
    v.route(address, (id) => id === known);
    expect([v.page, v.selectedFolderId]).toEqual([page, selected]);
  });

  it.each([
    ['folders', '', '/'],
    ['folders', 'abc', '/folder/abc'],
    ['profile', 'abc', '/profile'],
    ['settings', '', '/settings'],
  ] as const)('the %s view with %j selected shows %s', (page, selected, address) => {
    const v = new ViewStore();
    v.page = page;
    v.selectedFolderId = selected;
    expect(v.address).toBe(address);
  });
});

describe('history', () => {
  it('pushes each new address, routes back and forward, and a drag shows the folder list', () => {
    const { host, root } = started();
    host.address = '/index.html';
    bindHistory(root, host);
    signIn(host);
    root.state.folderStore.mergeFolders([{ path: '/m', isScanned: true }]);
    const v = root.state.viewStore;
    v.showProfile();
    v.showSettings();
    v.toggleFolder(md5('/m'));
    v.toggleFolder(md5('/m'));
    expect(host.history).toEqual(['/profile', '/settings', `/folder/${md5('/m')}`, '/']);
    host.navigate('/profile');
    expect(v.page).toBe('profile');
    host.navigate(`/folder/${md5('/m')}`);
    expect([v.page, v.selectedFolderId]).toEqual(['folders', md5('/m')]);
    expect(host.history).toHaveLength(4);
    v.showSettings();
    root.state.setDraggedOver(true);
    expect(v.page).toBe('folders');
  });

  it('routes the start address before anything is known', () => {
    const { host, root } = started();
    host.address = '/settings';
    bindHistory(root, host);
    expect(root.state.viewStore.page).toBe('settings');
  });
});
