// The page's side of the window protocol: the commands and pushes declared in app/protocol/window.json (through
// protocol.gen.ts), as the types Rpc's send and on check every call against.

import type { Commands, Pushes } from './protocol.gen';

export type * from './protocol.gen';

export type CommandName = keyof Commands;
export type PushName = keyof Pushes;
export type CommandParams<C extends CommandName> = Commands[C]['params'];
// A reply's "data": absent when the command failed or answers nothing.
export type Reply<C extends CommandName> = Commands[C]['reply'] | undefined;
export type PushData<P extends PushName> = Pushes[P];

export type ReplyCallback<C extends CommandName> = (data: Reply<C>, error?: string) => void;

// A command without params may leave them out (they are sent as null); every other one names them.
export type SendArgs<C extends CommandName> =
  CommandParams<C> extends null
    ? [params?: null, callback?: ReplyCallback<C>]
    : [params: CommandParams<C>, callback?: ReplyCallback<C>];
