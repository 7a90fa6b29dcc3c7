import { describe, expect, it } from 'vitest';

import { FakeHost } from '../test/fakehost';
import { Rpc } from './rpc';

// The type check is what this test is about: each line marked below must fail it, so a facade that lost its types
// (any name, any params, any data) fails the page's build here.
describe('protocol', () => {
  it('takes only declared commands and pushes, with their params, reply fields and data', () => {
    const host = new FakeHost();
    const texts: string[] = [];
    host.send = (t: string) => (texts.push(t), true);
    const rpc = new Rpc(host, () => 'u1');
    rpc.install();
    const read: unknown[] = [];

    // @ts-expect-error a command the table does not declare
    rpc.send('data.addFolders', { path: '/m', makePlaylist: false, playlistName: '' });
    // @ts-expect-error a param the command does not take
    rpc.send('data.files', { path: '/m' });
    // @ts-expect-error a command that takes params needs them
    rpc.send('data.deleteFolder');
    // @ts-expect-error a param of another type
    rpc.send('app.netStatus', { status: 'yes' });
    // @ts-expect-error a reply field the table does not declare
    rpc.send('app.info', null, (info) => read.push(info?.build));
    rpc.send('account.getInfo', null, (info) => read.push(info?.email));
    // @ts-expect-error a push the table does not declare
    rpc.on('upload.finished', () => undefined);
    // @ts-expect-error a data field the push does not carry
    rpc.on('data.folderScanned', (d) => read.push(d.count));
    rpc.on('data.folderScanned', (d) => read.push(d.fileCount));

    // The types change nothing on the wire.
    expect(texts).toEqual([
      '{"cmd":"data.addFolders","params":{"path":"/m","makePlaylist":false,"playlistName":""}}',
      '{"cmd":"data.files","params":{"path":"/m"}}',
      '{"cmd":"data.deleteFolder","params":null}',
      '{"cmd":"app.netStatus","params":{"status":"yes"}}',
      '{"cmd":"app.info","params":null,"uuid":"u1"}',
      '{"cmd":"account.getInfo","params":null,"uuid":"u1"}',
    ]);
    host.push('data.folderScanned', { folder: '/m', fileCount: 2 });
    expect(read).toEqual([undefined, 2]);
  });
});
