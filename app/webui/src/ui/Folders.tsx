import { reaction, untracked } from 'mobx';
import { observer } from 'mobx-react-lite';
import { type ReactElement, type ReactNode, useEffect, useState } from 'react';

import { formatSize } from '../size';
import type { FileModel } from '../stores/files';
import { type FolderModel, folderLine } from '../stores/folders';
import { type FileLists, fileListsOf } from '../stores/lists';
import type { AppState } from '../stores/root';
import { ActionLink } from './ActionLink';
import { ChevronIcon, CloseIcon, FolderIcon, RefreshIcon, StatusMark, UploadIcon } from './icons';
import { Windowed } from './Windowed';

const capitalised = (s: string) => (s === '' ? s : s.charAt(0).toUpperCase() + s.slice(1));

const UploadBox = observer(function UploadBox({ state }: { state: AppState }): ReactElement {
  return (
    <button
      type="button"
      className={state.uploadBoxError ? 'upload-box failed' : 'upload-box'}
      data-testid="upload-box"
      onClick={() => state.chooseFolders()}
    >
      <UploadIcon />
      {state.uploadBoxError ? (
        <span>
          Please, use only folders
          <small>*single file are not supported</small>
        </span>
      ) : (
        <span>Click here or drag &amp; drop folder to upload</span>
      )}
    </button>
  );
});

interface Draft {
  cueIsPriority: boolean;
  makePlaylist: boolean;
  playlistName: string;
}

// What the user set in a new folder's dialog so far, kept while its row is scrolled out of the page.
const drafts = new WeakMap<FolderModel, Draft>();

const NewFolderDialog = observer(function NewFolderDialog({
  state,
  folder,
}: {
  state: AppState;
  folder: FolderModel;
}): ReactElement {
  const [draft, setDraft] = useState<Draft>(
    () => drafts.get(folder) ?? { cueIsPriority: false, makePlaylist: false, playlistName: folder.name },
  );
  const change = (d: Partial<Draft>) => {
    const next = { ...draft, ...d };
    drafts.set(folder, next);
    setDraft(next);
  };
  const { cueIsPriority, makePlaylist, playlistName } = draft;
  return (
    <div className="folder-dialog" data-testid="folder-dialog">
      <label className="check">
        <input
          type="checkbox"
          data-testid="folder-cue"
          checked={cueIsPriority}
          onChange={() => change({ cueIsPriority: !cueIsPriority })}
        />
        <span>Prioritize “.cue” file information instead of tags</span>
      </label>
      <label className="check">
        <input
          type="checkbox"
          data-testid="folder-playlist"
          checked={makePlaylist}
          onChange={() => change({ makePlaylist: !makePlaylist })}
        />
        <span>Create collection based on root folder</span>
      </label>
      {makePlaylist && (
        <div className="playlist">
          <label className="field">
            <span>Playlist name</span>
            <input
              type="text"
              data-testid="folder-playlist-name"
              value={playlistName}
              onChange={(e) => change({ playlistName: e.target.value })}
            />
          </label>
          <p className="note">Please note, while creating playlist that the entire subfolder nesting will be ignored.</p>
        </div>
      )}
      <button
        type="button"
        className="primary"
        data-testid="folder-upload"
        onClick={() => state.folderStore.enqueue(folder, { makePlaylist, playlistName, cueIsPriority })}
      >
        Upload
      </button>
    </div>
  );
});

const FileRow = observer(function FileRow({ state, file }: { state: AppState; file: FileModel }): ReactElement {
  return (
    <li
      className={`file ${file.status}`}
      data-testid="file"
      data-file-status={file.status}
      onDoubleClick={() => state.host.showItemInFolder(file.path)}
    >
      <StatusMark status={file.status} />
      <div className="file-text">
        <div className="file-line">
          <span className="file-name" data-testid="file-name" title={file.path}>
            {file.name}
          </span>
          <span className="file-size">{formatSize(file.size)}</span>
        </div>
        {file.errorMessage !== '' && (
          <div className="file-error" data-testid="file-error">
            {capitalised(file.errorMessage)}
          </div>
        )}
      </div>
    </li>
  );
});

// A file row's height before it is drawn: one line, and a second for an error text.
const fileEstimate = (f: FileModel) => (f.errorMessage === '' ? 22 : 38);

// One heading over its files; an empty group shows nothing.
function FileGroup({
  state,
  heading,
  files,
}: {
  state: AppState;
  heading: ReactNode;
  files: readonly FileModel[];
}): ReactElement | null {
  if (files.length === 0) return null;
  return (
    <section>
      <h4>{heading}</h4>
      <Windowed
        items={files}
        keyOf={(f) => f.path}
        estimate={fileEstimate}
        render={(f) => <FileRow state={state} file={f} />}
      />
    </section>
  );
}

// The open folder's lists, made again at most once a frame: a burst of pushes while the folder is open costs one
// making of its lists per frame drawn, not one per push.
function useLists(state: AppState, folder: FolderModel): FileLists {
  const files = state.fileStore.files;
  const [lists, setLists] = useState(() => untracked(() => fileListsOf(files, folder)));
  useEffect(() => {
    let frame = 0;
    const stop = reaction(
      () => folder.listsVersion(),
      () => {
        if (frame !== 0) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          setLists(untracked(() => fileListsOf(files, folder)));
        });
      },
    );
    // Whatever changed between the first drawing and this subscription.
    setLists(untracked(() => fileListsOf(files, folder)));
    return () => {
      stop();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [files, folder]);
  return lists;
}

const FileLists = observer(function FileLists({ state, folder }: { state: AppState; folder: FolderModel }): ReactElement {
  const { failed, uploaded, inProgress } = useLists(state, folder);
  const none = failed.length + uploaded.length + inProgress.length === 0;
  return (
    <div className="file-lists" data-testid="folder-files">
      {none && folder.isScanned && (
        <p className="file-lists-empty" data-testid="folder-empty">
          No music files found in this folder
        </p>
      )}
      <FileGroup
        state={state}
        files={failed}
        heading={
          <>
            Problem uploading following files ({failed.length}){' '}
            <ActionLink testid="retry" onClick={() => state.folderStore.refresh(folder)}>
              Retry
            </ActionLink>
          </>
        }
      />
      <FileGroup state={state} files={uploaded} heading="Files uploaded:" />
      <FileGroup state={state} files={inProgress} heading="Files in progress:" />
    </div>
  );
});

const Progress = observer(function Progress({ folder }: { folder: FolderModel }): ReactElement | null {
  if (folder.status === 'pending') return <div className="progress striped" data-testid="folder-progress" />;
  if (folder.status !== 'uploading') return null;
  const share = folder.total > 0 && folder.uploaded !== folder.total ? folder.uploaded / folder.total : 0;
  return (
    <div className="progress" data-testid="folder-progress">
      <div className="progress-fill" style={{ width: `${share * 100}%` }} />
    </div>
  );
});

const FolderRow = observer(function FolderRow({ state, folder }: { state: AppState; folder: FolderModel }): ReactElement {
  const view = state.viewStore;
  const isOpen = view.selectedFolderId === folder.id;
  const enqueued = folder.isEnqueued;
  return (
    <li className={`folder ${folder.status}`} data-testid="folder" data-folder-path={folder.path} data-folder-status={folder.status}>
      <div
        className={enqueued ? 'folder-header clickable' : 'folder-header'}
        data-testid="folder-header"
        onClick={() => {
          if (enqueued) view.toggleFolder(folder.id);
        }}
      >
        <FolderIcon />
        <div className="folder-text">
          <div className="folder-name" data-testid="folder-name" title={folder.path}>
            {folder.name}
          </div>
          <div className="folder-status" data-testid="folder-status">
            {folderLine(folder)}
          </div>
        </div>
        <div className="folder-controls" onClick={(e) => e.stopPropagation()}>
          {enqueued && (
            <>
              <button type="button" title="Show in folder" data-testid="folder-reveal" onClick={() => state.host.showItemInFolder(folder.path)}>
                <FolderIcon />
              </button>
              <button type="button" title="Upload again" data-testid="folder-refresh" onClick={() => state.folderStore.refresh(folder)}>
                <RefreshIcon spin={folder.isReuploading} />
              </button>
              <button type="button" title={isOpen ? 'Close' : 'Open'} data-testid="folder-expand" onClick={() => view.toggleFolder(folder.id)}>
                <ChevronIcon open={isOpen} />
              </button>
            </>
          )}
          <button type="button" title="Remove" data-testid="folder-remove" onClick={() => state.folderStore.remove(folder)}>
            <CloseIcon />
          </button>
        </div>
      </div>
      <Progress folder={folder} />
      {!enqueued && <NewFolderDialog state={state} folder={folder} />}
      {enqueued && isOpen && <FileLists state={state} folder={folder} />}
    </li>
  );
});

// A folder row's height before it is drawn: its header, and a new folder's dialog.
const folderEstimate = (f: FolderModel) => (f.isEnqueued ? 56 : 160);

function FolderGroup({ state, folders, testid }: { state: AppState; folders: readonly FolderModel[]; testid?: string }): ReactElement {
  return (
    <Windowed
      items={folders}
      keyOf={(f) => f.id}
      estimate={folderEstimate}
      render={(f) => <FolderRow state={state} folder={f} />}
      className="folder-group"
      testid={testid}
    />
  );
}

export const Folders = observer(function Folders({ state }: { state: AppState }): ReactElement {
  const fs = state.folderStore;
  const fresh = fs.newFolders;
  const uploaded = fs.uploadedFolders;
  const uploading = fs.uploadingFolders;
  return (
    <div className="folders">
      <UploadBox state={state} />
      {fresh.length > 0 && <FolderGroup state={state} folders={fresh} testid="group-new" />}
      {uploaded.length > 0 && (
        <section data-testid="group-uploaded">
          <h3 className="group-heading">
            Uploaded
            <ActionLink testid="clear" onClick={() => fs.clearUploaded()}>
              Clear
            </ActionLink>
          </h3>
          <FolderGroup state={state} folders={uploaded} />
        </section>
      )}
      {uploading.length > 0 && (
        <section data-testid="group-uploading">
          <h3 className="group-heading">Uploading</h3>
          <FolderGroup state={state} folders={uploading} />
        </section>
      )}
    </div>
  );
});
