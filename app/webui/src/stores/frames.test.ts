// The page under a flood of pushes: each is applied as it comes, and what observes the stores reacts once per frame,
// so a burst is worked out a few times rather than once per push.
import { autorun } from 'mobx';
import { afterEach, describe, expect, it } from 'vitest';

import { rec, signIn, started } from '../../test/support';
import { reactPerFrame } from '../frames';
import { folderLine } from './folders';

// Frames drawn when the test says so. MobX wraps a reaction scheduler configured later around the earlier ones, so
// the page's is configured once for the file and told where its frames come from.
let schedule: (fn: () => void) => void = (fn) => fn();
let due: (() => void)[] = [];
reactPerFrame((fn) => schedule(fn));

function frames() {
  schedule = (fn) => due.push(fn);
  return { due, draw: () => due.splice(0).forEach((fn) => fn()) };
}

afterEach(() => {
  schedule = (fn) => fn();
  due.splice(0).forEach((fn) => fn());
  due = [];
});

describe('reactions once per frame', () => {
  it('20,000 pushes between two frames: each applied at once and in order, the folder line worked out once', () => {
    const { host, root } = started();
    signIn(host);
    const all = Array.from({ length: 10000 }, (_, i) => `/m/${i}.flac`);
    host.reply('data.folders', [{ path: '/m', playlistId: '', playlistName: '', lastModified: 1000, isScanned: true }]);
    host.reply('data.files', all.map((p) => rec(p, 'pending')));
    const folder = root.state.folderStore.byPath('/m')!;
    const { draw } = frames();
    const lines: string[] = [];
    const stop = autorun(() => lines.push(folderLine(folder)));
    draw();
    // Every file is pushed twice, uploading and then its outcome; every third fails. Applied out of order, a failed
    // file would end "uploading" for good.
    all.forEach((p, i) => {
      host.push('upload.uploading', rec(p, 'uploading'));
      if (i % 3 === 0) host.push('upload.error', { file: rec(p, 'uploading'), error: `no ${i}` });
      else host.push('upload.uploaded', rec(p, 'uploaded'));
    });
    const failed = all.filter((_, i) => i % 3 === 0).length;
    // The state is there before the frame; its observer has not run again yet.
    expect(folder.error).toBe(failed);
    expect(lines).toEqual(['0 of 10000']);
    draw();
    stop();
    expect(lines).toEqual(['0 of 10000', `${all.length - failed} files uploaded • ${failed} files failed`]);
    all.forEach((p, i) => {
      const f = root.state.fileStore.files.get(p)!;
      expect([f.status, f.errorMessage]).toEqual(i % 3 === 0 ? ['error', `no ${i}`] : ['uploaded', '']);
    });
  });

  it('a push\'s handler still asks at once, and a message still expires after its time to live', () => {
    const { host, root } = started();
    const { due, draw } = frames();
    host.push('account.loggedIn');
    expect(host.open('account.isAuthorized')).toHaveLength(2);
    root.state.messages.add('Folder is already added', false, 5000);
    // Its timer is set when the message shows, at the frame.
    expect(due).toHaveLength(1);
    draw();
    host.advance(5000);
    expect(root.state.messages.first).toBeUndefined();
  });
});
