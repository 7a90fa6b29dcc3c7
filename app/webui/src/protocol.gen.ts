// Generated from app/protocol/window.json by app/protocol/gen_ts.mjs: change the table and run the script,
// never this file.

/** The store's file record, as data.files answers it and the upload pushes carry it. */
export type WireFile = { status: string; rootDir: string; path: string; playlistId: string; size: number; cueIsPriority: boolean };

/** The store's folder record, as data.folders answers it; lastModified is RFC 3339 text. */
export type WireFolder = { path: string; playlistId: string; playlistName: string; lastModified: string; isScanned: boolean; cueIsPriority: boolean };

/** One application setting. */
export type WireSettingsItem = { name: string; value: unknown };

/** The signed-in account; the token's type and refresh token are left out when empty. */
export type WireAccountInfo = { userId: string; email: string; firstName: string; lastName: string; cloudToken: string; servers: string[]; soundcloud: { clientId: string; accessToken: string }; dropbox: { accessToken: string }; spotify: { username: string; authData: string }; access_token: string; token_type?: string; refresh_token?: string; expiry: string };

/** What the program says of itself. */
export type WireAppInfo = { version: string; channel: string; environment: string; platform: string; arch: string; downloadUrl: string; latestReleaseUrl: string };

// Every command: what the page sends as "params" (null: it sends null) and what the reply's "data" holds.
export interface Commands {
  /** Starts a sign-in; account.loginStart follows. */
  'account.login': { params: null; reply: undefined };
  'account.logout': { params: null; reply: undefined };
  'account.getInfo': { params: null; reply: WireAccountInfo };
  'account.isAuthorized': { params: null; reply: boolean };
  'data.folders': { params: null; reply: WireFolder[] };
  'data.files': { params: { folder: string }; reply: WireFile[] };
  /** Answered once the folder is recorded and its walk has begun. */
  'data.addFolder': { params: { path: string; makePlaylist: boolean; playlistName: string; cueIsPriority?: boolean }; reply: undefined };
  'data.deleteFolder': { params: { path: string }; reply: undefined };
  /** The page never sends it. */
  'data.deleteFile': { params: { path: string }; reply: undefined };
  'data.settings': { params: Record<string, never>; reply: WireSettingsItem[] };
  'data.setSettingsItem': { params: { name: string; value: unknown }; reply: undefined };
  'app.info': { params: null; reply: WireAppInfo };
  'app.netStatus': { params: { status: boolean }; reply: undefined };
  /** The page never sends it. */
  'uploader.pause': { params: null; reply: undefined };
  /** The page never sends it. */
  'uploader.resume': { params: null; reply: undefined };
  /** The page never sends it. */
  'uploader.stop': { params: null; reply: undefined };
}

// Every push: what its "data" holds.
export interface Pushes {
  /** A file the folder walk recorded. */
  'upload.added': WireFile;
  'upload.uploading': WireFile;
  'upload.uploaded': WireFile;
  'upload.error': { file: WireFile; error: string };
  /** The queue's first entry was taken. */
  'upload.started': undefined;
  /** Nothing waits and nothing is in flight. */
  'upload.ended': undefined;
  'data.folderScanned': { folder: string; fileCount: number };
  /** The authorization address. */
  'account.loginStart': string;
  'account.loggedIn': undefined;
  /** The page handles it; the back end does not send it. */
  'app.updateAvailable': undefined;
}
