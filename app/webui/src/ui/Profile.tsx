import { observer } from 'mobx-react-lite';
import type { ReactElement } from 'react';

import { formatSize } from '../size';
import type { Root } from '../stores/root';
import { ActionLink } from './ActionLink';

export const Profile = observer(function Profile({ root }: { root: Root }): ReactElement {
  const state = root.state;
  const user = state.userStore;
  const account = () => state.host.openExternal(`${state.page.accountSiteUrl}/account`);
  const info = state.appInfo;
  return (
    <div className="profile">
      <div className="profile-user">
        <div className="avatar" onClick={account}>
          <img
            data-testid="avatar"
            src={user.avatarUrl}
            alt=""
            width={64}
            height={64}
            onError={(e) => {
              // Without the avatar service the round placeholder stays, with no broken-image mark.
              e.currentTarget.style.visibility = 'hidden';
            }}
          />
        </div>
        <div className="profile-names">
          <ActionLink className="username" testid="profile-name" onClick={account}>
            {user.username}
          </ActionLink>
          <ActionLink className="email" testid="profile-email" onClick={account}>
            {user.email}
          </ActionLink>
        </div>
        <button type="button" className="logout" data-testid="logout" onClick={() => root.logout()}>
          Log out
        </button>
      </div>
      <div className="badge" data-testid="upload-size">
        <strong>{formatSize(state.folderStore.uploadSize)}</strong>
        <span>recently uploaded</span>
      </div>
      <div className="about">
        <img className="logo" src="/media/logo.svg" alt="Tessor" width={64} height={64} />
        <div className="version" data-testid="version">
          {`v${info.version}${info.channel === 'beta' ? ' beta' : ''}`}
        </div>
        <ActionLink testid="contact-support" onClick={() => state.host.openExternal(state.page.supportUrl)}>
          Contact support
        </ActionLink>
      </div>
    </div>
  );
});
