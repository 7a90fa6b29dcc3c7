import { observer } from 'mobx-react-lite';
import type { ReactElement } from 'react';

import type { AppState } from '../stores/root';
import type { Page } from '../stores/view';
import { ActionLink } from './ActionLink';

const TABS: { page: Page; label: string; testid: string }[] = [
  { page: 'folders', label: 'Uploads', testid: 'tab-uploads' },
  { page: 'profile', label: 'Profile', testid: 'tab-profile' },
  { page: 'settings', label: 'Settings', testid: 'tab-settings' },
];

export const Header = observer(function Header({ state }: { state: AppState }): ReactElement {
  const view = state.viewStore;
  const go = (page: Page) => {
    if (page === 'profile') view.showProfile();
    else if (page === 'settings') view.showSettings();
    else view.showFolders();
  };
  const sub = state.userStore.subscription;
  const notice =
    !sub.notificationIsHidden && (sub.status === 'free' || sub.status === 'expired' || sub.status === 'canceled');
  return (
    <header className="header">
      <nav className="tabs">
        {TABS.map((t) => (
          <button
            type="button"
            key={t.page}
            data-testid={t.testid}
            className={view.page === t.page ? 'tab current' : 'tab'}
            onClick={() => go(t.page)}
          >
            {t.label}
          </button>
        ))}
        <button
          type="button"
          className="feedback"
          data-testid="leave-feedback"
          onClick={() => state.host.openExternal(`${state.page.supportUrl}/?source=uploader-beta`)}
        >
          Leave feedback
        </button>
      </nav>
      {notice && (
        <div className="notice" data-testid="subscription-notice" data-subscription-status={sub.status}>
          <span>
            {sub.status === 'free' ? 'You are on the free plan.' : `Your premium subscription is ${sub.status}.`}
          </span>
          <ActionLink
            onClick={() => state.host.openExternal(`${state.page.accountSiteUrl}/account/subscriptions/premium`)}
          >
            Go Premium
          </ActionLink>
          <button type="button" className="notice-close" title="Hide" onClick={() => sub.hide()}>
            ×
          </button>
        </div>
      )}
    </header>
  );
});
