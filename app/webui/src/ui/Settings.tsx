import { observer } from 'mobx-react-lite';
import type { ReactElement } from 'react';

import type { AppState } from '../stores/root';
import type { SettingName } from '../stores/settings';

const Toggle = observer(function Toggle({
  state,
  name,
  kind,
  label,
}: {
  state: AppState;
  name: SettingName;
  kind: 'toggle' | 'check';
  label: string;
}): ReactElement {
  const on = state.settingsStore.values[name];
  return (
    <label className={kind === 'toggle' ? 'setting toggle' : 'setting check'}>
      <span className="setting-label">{label}</span>
      <input
        type="checkbox"
        role={kind === 'toggle' ? 'switch' : undefined}
        data-testid={`setting-${name}`}
        checked={on}
        onChange={() => state.settingsStore.flip(name)}
      />
      {kind === 'toggle' && <span className="switch" aria-hidden="true" />}
    </label>
  );
});

export function Settings({ state }: { state: AppState }): ReactElement {
  return (
    <div className="settings">
      <h3>General</h3>
      <Toggle
        state={state}
        name="preventSleep"
        kind="toggle"
        label="Prevent computer from sleeping automatically while uploading files"
      />
      <h3>Interface</h3>
      <Toggle state={state} name="resizableWindow" kind="toggle" label="I want to change width of the application window" />
      <h3>Feature requests</h3>
      <Toggle
        state={state}
        name="automaticallyCreatePlaylist"
        kind="check"
        label="Automatically create a playlist from the folder and don't ask for the acknowledgment to start uploading"
      />
      <Toggle
        state={state}
        name="dontCreatePlaylist"
        kind="check"
        label="Don't create a playlist from the folder and don't ask for the acknowledgment to start uploading"
      />
      <Toggle
        state={state}
        name="watchFolders"
        kind="check"
        label="Watch for new files in the folders and upload them automatically"
      />
      <p className="note">
        These features are not present in the beta version. If you need any of features listed, please select them.
        That will let us know which features users want to see in the final version of the App most.
      </p>
    </div>
  );
}
