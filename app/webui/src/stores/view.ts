import { action, computed, makeObservable, observable } from 'mobx';

export type Page = 'folders' | 'profile' | 'settings';

export class ViewStore {
  page: Page = 'folders';
  selectedFolderId = '';

  constructor() {
    makeObservable(this, {
      page: observable,
      selectedFolderId: observable,
      address: computed,
      showFolders: action,
      showProfile: action,
      showSettings: action,
      toggleFolder: action,
      route: action,
    });
  }

  get address(): string {
    switch (this.page) {
      case 'profile':
        return '/profile';
      case 'settings':
        return '/settings';
      default:
        return this.selectedFolderId === '' ? '/' : `/folder/${this.selectedFolderId}`;
    }
  }

  showFolders(): void {
    this.page = 'folders';
  }

  showProfile(): void {
    this.page = 'profile';
  }

  showSettings(): void {
    this.page = 'settings';
  }

  toggleFolder(id: string): void {
    this.page = 'folders';
    this.selectedFolderId = this.selectedFolderId === id ? '' : id;
  }

  // Every address the view shows routes back to that view; any other single segment is taken as a folder id
  // (none selected when no folder has it, as for "/index.html"); anything else changes nothing.
  route(address: string, hasFolder: (id: string) => boolean): void {
    const parts = address.split('/').filter((p) => p !== '');
    if (address === '/' || parts.length === 0) {
      this.page = 'folders';
      this.selectedFolderId = '';
    } else if (parts.length === 1 && parts[0] === 'profile') {
      this.page = 'profile';
    } else if (parts.length === 1 && parts[0] === 'settings') {
      this.page = 'settings';
    } else if (parts.length === 1 || (parts.length === 2 && parts[0] === 'folder')) {
      const id = parts[parts.length - 1];
      this.page = 'folders';
      this.selectedFolderId = hasFolder(id) ? id : '';
    }
  }
}
