import { action, computed, makeObservable, observable } from 'mobx';

import type { Host, Release } from '../host';
import { md5 } from '../md5';
import type { Rpc } from '../rpc';
import type { PageSettings } from '../pagesettings';
import type { SettingsStore } from './settings';
import { SubscriptionChannel } from './subscription';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const SUBSCRIPTION_STATUSES = ['pending', 'free', 'active', 'expired', 'canceled'] as const;
export type SubscriptionStatus = (typeof SUBSCRIPTION_STATUSES)[number];

export class Subscription {
  status: SubscriptionStatus = 'pending';
  notificationIsHidden = false;

  constructor() {
    makeObservable(this, { status: observable, notificationIsHidden: observable, setStatus: action, hide: action });
  }

  setStatus(s: unknown): void {
    if ((SUBSCRIPTION_STATUSES as readonly unknown[]).includes(s)) this.status = s as SubscriptionStatus;
  }

  hide(): void {
    this.notificationIsHidden = true;
  }
}

export function withSignup(url: string, site: 'facebook' | 'google'): string {
  return url + (url.includes('?') ? '&' : '?') + 'signup=' + site;
}

export class UserStore {
  isAuthorized = false;
  email = '';
  firstName = '';
  lastName = '';
  authorizeUrl = '';
  accessToken = '';
  errorMessage = '';
  isSigningIn = false;
  readonly subscription = new Subscription();
  private channel: SubscriptionChannel | null = null;
  private readonly releases: Release[] = [];

  constructor(
    private readonly host: Host,
    private readonly rpc: Rpc,
    private readonly page: PageSettings,
    readonly settingsStore: SettingsStore,
  ) {
    makeObservable<UserStore, 'authorized' | 'clear'>(this, {
      isAuthorized: observable,
      email: observable,
      firstName: observable,
      lastName: observable,
      authorizeUrl: observable,
      accessToken: observable,
      errorMessage: observable,
      isSigningIn: observable,
      username: computed,
      avatarUrl: computed,
      setError: action,
      authorized: action,
      clear: action,
      setAuthorizeUrl: action,
      setSigningIn: action,
    });
  }

  get username(): string {
    return `${this.firstName} ${this.lastName}`;
  }

  get avatarUrl(): string {
    return `${this.page.avatarUrl}/avatar/${md5(this.email)}?s=128`;
  }

  bind(): void {
    this.releases.push(
      this.rpc.on('account.loginStart', (data) => {
        if (typeof data === 'string') this.setAuthorizeUrl(data);
      }),
      this.rpc.on('account.loggedIn', () => {
        this.checkAuthorized();
        this.settingsStore.load();
      }),
    );
  }

  release(): void {
    for (const r of this.releases.splice(0)) r();
    this.closeChannel();
  }

  setAuthorizeUrl(url: string): void {
    this.authorizeUrl = url;
  }

  setError(text: string): void {
    this.errorMessage = text;
  }

  setSigningIn(v: boolean): void {
    this.isSigningIn = v;
  }

  checkAuthorized(): void {
    this.rpc.send('account.isAuthorized', null, (data) => {
      if (data === true) {
        this.authorized(null);
        this.rpc.send('account.getInfo', null, (info) => {
          this.authorized(info && typeof info === 'object' ? info : {});
          this.openChannel();
        });
      } else {
        this.clear();
        this.rpc.send('account.login');
      }
    });
  }

  private authorized(info: any): void {
    if (info) {
      const take = (key: string) => (typeof info[key] === 'string' && info[key] !== '' ? info[key] : undefined);
      this.email = take('email') ?? this.email;
      this.firstName = take('firstName') ?? this.firstName;
      this.lastName = take('lastName') ?? this.lastName;
      this.accessToken = take('access_token') ?? this.accessToken;
    }
    this.isAuthorized = true;
  }

  private clear(): void {
    this.email = '';
    this.firstName = '';
    this.lastName = '';
    this.isAuthorized = false;
  }

  // The password sign-in: the account site answers the authorization address with the local callback's address,
  // which the back end needs to finish the login.
  async signIn(email: string, password: string): Promise<void> {
    this.setError('');
    this.setSigningIn(true);
    let redirectUri: unknown;
    try {
      const res = await this.host.fetch(this.authorizeUrl, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
        mode: 'cors',
      });
      if (res.status === 401) {
        this.setError('Invalid email or password');
        return;
      }
      if (!res.ok) {
        this.setError('Failed to connect to server');
        return;
      }
      const body: any = await res.json();
      redirectUri = body && body.redirectUri;
    } catch (err) {
      console.log('sign-in failed:', String(err));
      this.setError('Failed to connect to server');
      return;
    } finally {
      this.setSigningIn(false);
    }
    if (typeof redirectUri !== 'string' || redirectUri === '') {
      console.log('sign-in: the answer has no redirectUri');
      this.setError('Failed to connect to server');
      return;
    }
    try {
      await this.host.fetch(redirectUri, { method: 'POST', mode: 'no-cors' });
    } catch (err) {
      console.log('sign-in: the local callback failed:', String(err));
    }
  }

  openInBrowser(site?: 'facebook' | 'google'): void {
    if (this.authorizeUrl === '') return;
    this.host.openExternal(site ? withSignup(this.authorizeUrl, site) : this.authorizeUrl);
  }

  openChannel(): void {
    this.closeChannel();
    if (this.accessToken === '') return;
    this.channel = new SubscriptionChannel(this.host, this.page.accountSiteUrl, {
      account: (result: any) => {
        const status = result && result.subscription ? result.subscription.status : undefined;
        this.subscription.setStatus(status);
      },
    });
    this.channel.open(this.accessToken);
  }

  closeChannel(): void {
    if (this.channel) this.channel.close();
    this.channel = null;
  }
}
