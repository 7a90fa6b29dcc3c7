import type { Host } from './host';

// The build settings the page needs, served by the program's file server from its current settings.
export interface PageSettings {
  accountSiteUrl: string;
  supportUrl: string;
  avatarUrl: string;
}

export const EMPTY_PAGE_SETTINGS: PageSettings = { accountSiteUrl: '', supportUrl: '', avatarUrl: '' };

const trimSlash = (s: string) => s.replace(/\/+$/, '');

export async function loadPageSettings(host: Host): Promise<PageSettings> {
  try {
    const res = await host.fetch('/settings.json');
    if (!res.ok) throw new Error(`status ${res.status}`);
    const j = (await res.json()) as Record<string, unknown>;
    const text = (k: string) => (j && typeof j[k] === 'string' ? trimSlash(j[k] as string) : '');
    return { accountSiteUrl: text('accountSiteUrl'), supportUrl: text('supportUrl'), avatarUrl: text('avatarUrl') };
  } catch (err) {
    console.log('could not read the page settings:', String(err));
    return { ...EMPTY_PAGE_SETTINGS };
  }
}
