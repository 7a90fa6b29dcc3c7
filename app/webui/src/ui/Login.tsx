import { observer } from 'mobx-react-lite';
import { type FormEvent, type ReactElement, useState } from 'react';

import type { AppState } from '../stores/root';
import { ActionLink } from './ActionLink';

export const Login = observer(function Login({ state }: { state: AppState }): ReactElement {
  const user = state.userStore;
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void user.signIn(email, password);
  };
  const site = state.page.accountSiteUrl;
  return (
    <div className="login">
      <img className="logo" src="/media/logo.svg" alt="Tessor" width={96} height={96} />
      <form onSubmit={submit} noValidate>
        <label className="field">
          <span>Email</span>
          <input
            type="email"
            data-testid="login-email"
            placeholder="Enter email"
            autoComplete="username"
            value={email}
            onChange={(e) => {
              setEmail(e.target.value);
              user.setError('');
            }}
          />
        </label>
        {/* The password box comes before its label row in the document, so that Tab goes from the e-mail to the
            password and only then to the recovery link; the column is drawn reversed, the label row on top. */}
        <label className="field" style={{ flexDirection: 'column-reverse' }}>
          <input
            type="password"
            data-testid="login-password"
            placeholder="Enter password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => {
              setPassword(e.target.value);
              user.setError('');
            }}
          />
          <span className="field-row">
            Password
            <ActionLink testid="forgot-password" onClick={() => state.host.openExternal(`${site}/password-recovery`)}>
              Forgot your password?
            </ActionLink>
          </span>
        </label>
        <div className="login-error" data-testid="login-error">
          {user.errorMessage}
        </div>
        <button type="submit" className="primary" data-testid="login-submit" disabled={user.isSigningIn}>
          Sign In
        </button>
      </form>
      <div className="or">OR</div>
      <button type="button" className="social" data-testid="login-facebook" onClick={() => user.openInBrowser('facebook')}>
        Sign In with Facebook
      </button>
      <button type="button" className="social" data-testid="login-google" onClick={() => user.openInBrowser('google')}>
        Sign In with Google
      </button>
      <div className="signup">
        <span>Have no account?</span>
        <ActionLink testid="login-signup" onClick={() => user.openInBrowser()}>
          Sign Up
        </ActionLink>
      </div>
    </div>
  );
});
