import { observer } from 'mobx-react-lite';
import type { ReactElement } from 'react';

import type { AppState } from '../stores/root';

export const MessageBar = observer(function MessageBar({ state }: { state: AppState }): ReactElement | null {
  const first = state.messages.first;
  if (!first) return null;
  return (
    <div className="message-bar" data-testid="message-bar" role="status">
      {first.text}
    </div>
  );
});
