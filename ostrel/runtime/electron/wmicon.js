'use strict';
// The window's icon on a display: Electron puts a window's icon into the X11 property _NET_WM_ICON at every size
// the icon holds. Chromium writes only its page's 16×16 favicon there (for any window that is no installed web app),
// and writes it again on every title change, so the runtime puts the icon there itself, over an X connection of its
// own, and writes it again whenever the property changes to something else.
//
// DevTools names no X windows: a window's X window is found as the file chooser finds it, among the top-level
// windows (and their children, where a window manager frames them) by the browser's process id in _NET_WM_PID and
// the window's place. Everything is event-driven: PropertyNotify on the window says when Chromium wrote its icon,
// DestroyNotify when the window went, and the root's substructure events when a window not found yet may have come.
// One connection serves every window; it closes when no window needs it, or when the app ends.

const x11 = require('./x11');
const { netWmIcon } = require('./icon');

const FIND_BOUND_MS = 30000;
const say = (line) => process.stderr.write(`window runtime: ${line}\n`);

// hooks: display() (DISPLAY, or '' when there is none), pid() (the browser's process id).
function makeWindowIcons(hooks) {
  let link = null; // a promise of { x, atoms }, or of null where no connection can be had
  let refused = false; // the display could not be reached; said once
  const watches = new Set();
  let searching = 0; // watches looking for their X window
  let rootSelected = false;

  function connection() {
    if (link) return link;
    if (refused) return Promise.resolve(null);
    const opening = (async () => {
      const x = await x11.connect(hooks.display());
      x.socket.unref(); // the connection never keeps the app up
      try {
        await x.enableBigRequests();
        const atoms = { pid: await x.atom('_NET_WM_PID'), icon: await x.atom('_NET_WM_ICON') };
        x.on('event', (e) => onEvent(x, e));
        x.on('x-error', () => { /* a window gone under a request: its DestroyNotify says so */ });
        x.on('close', () => {
          // A connection given up (release) while another has opened since leaves that one be.
          if (link !== opening && link !== null) return;
          link = null;
          rootSelected = false;
          searching = 0;
          for (const w of watches) w.lost();
        });
        return { x, atoms };
      } catch (e) {
        x.close();
        throw e;
      }
    })().catch((e) => {
      refused = true;
      if (link === opening) link = null;
      say(`the window's icon is not shown: no connection to the X display ${JSON.stringify(hooks.display())} (${e.message})`);
      return null;
    });
    link = opening;
    return link;
  }

  function onEvent(x, e) {
    const code = e[0] & 0x7f;
    if (code === x11.EVENT.PropertyNotify) {
      const window = e.readUInt32LE(4);
      const atom = e.readUInt32LE(8);
      for (const w of watches) if (w.xid === window && atom === w.atoms.icon) w.check();
    } else if (code === x11.EVENT.DestroyNotify) {
      const window = e.readUInt32LE(8);
      for (const w of watches) if (w.xid === window) w.destroyed();
    } else if ([x11.EVENT.CreateNotify, x11.EVENT.MapNotify, x11.EVENT.ReparentNotify, x11.EVENT.ConfigureNotify].includes(code)) {
      for (const w of watches) if (w.searching) w.find();
    }
  }

  // The root's substructure events are heard only while some window is looked for.
  function searchChanged(c, delta) {
    searching += delta;
    const want = searching > 0;
    if (want !== rootSelected && c) {
      rootSelected = want;
      c.x.selectInput(c.x.root, want ? x11.EVENT_MASK.SubstructureNotify : 0).catch(() => {});
    }
  }

  function release() {
    if (watches.size || !link) return;
    const closing = link;
    link = null;
    rootSelected = false;
    closing.then((c) => { if (c) c.x.close(); });
  }

  // The browser's top-level X windows (or their framed children) and where they stand on the screen.
  async function browserWindows(c, pid) {
    const { x, atoms } = c;
    const quiet = (p) => p.catch(() => null);
    const top = await x.queryTree(x.root);
    const trees = await Promise.all(top.children.map((w) => quiet(x.queryTree(w))));
    const all = top.children.flatMap((w, i) => [w, ...(trees[i] ? trees[i].children : [])]);
    const pids = await Promise.all(all.map((w) => quiet(x.getProperty(w, atoms.pid, { type: x11.ATOM_CARDINAL, length: 1 }))));
    const ours = all.filter((w, i) => pids[i] && pids[i].format === 32 && pids[i].value.length === 4 && pids[i].value.readUInt32LE(0) === pid);
    const places = await Promise.all(ours.map(async (w) => {
      const [g, at] = await Promise.all([quiet(x.getGeometry(w)), quiet(x.translateCoordinates(w, x.root))]);
      return g && at ? { xid: w, x: at.x, y: at.y, width: g.width, height: g.height } : null;
    }));
    return places.filter(Boolean);
  }

  class Watch {
    constructor(bounds) {
      this.bounds = bounds;
      this.images = null;
      this.data = null;
      this.xid = 0;
      this.c = null;
      this.atoms = {};
      this.searching = false;
      this.finding = null;
      this.again = false;
      this.checking = false;
      this.recheck = false;
      this.stopped = false;
      this.timer = null;
      this.gone = new Set(); // X windows taken for this window's that went while it stayed
      watches.add(this);
    }

    // A new icon (its images), put on the window as soon as the window is found.
    setIcon(images) {
      if (this.stopped || !images || !images.length) return;
      this.images = images;
      this.data = null;
      if (this.xid) this.write();
      else if (!this.searching) this.start();
    }

    async start() {
      const c = await connection();
      if (!c || this.stopped || this.searching || this.xid) return;
      this.c = c;
      this.atoms = c.atoms;
      this.searching = true;
      searchChanged(c, 1);
      this.timer = setTimeout(() => {
        if (!this.searching) return;
        say('the window\'s icon is not shown: its X window was not found');
        this.endSearch();
      }, FIND_BOUND_MS);
      this.timer.unref();
      this.find();
    }

    endSearch() {
      if (!this.searching) return;
      this.searching = false;
      clearTimeout(this.timer);
      searchChanged(this.c, -1);
    }

    // Looks for the window's X window; a look under way is followed by one more when windows changed meanwhile.
    find() {
      if (this.finding) {
        this.again = true;
        return;
      }
      this.finding = (async () => {
        do {
          this.again = false;
          const taken = new Set([...watches].filter((w) => w !== this && w.xid).map((w) => w.xid).concat([...this.gone]));
          let found;
          try {
            found = (await browserWindows(this.c, hooks.pid())).filter((p) => !taken.has(p.xid));
          } catch {
            return;
          }
          if (this.stopped || !this.searching) return;
          const b = this.bounds();
          // Chromium's client leader, a small window it never maps, carries the browser's process id and stands at the
          // first window's place too: a window far smaller than the one looked for is not it, and the look goes on
          // until the window itself comes.
          found = found.filter((p) => 2 * p.width >= b.width && 2 * p.height >= b.height);
          const off = (p) => Math.abs(p.x - b.x) + Math.abs(p.y - b.y) + Math.abs(p.width - b.width) + Math.abs(p.height - b.height);
          // Of two as close, the newer (X gives a client's later windows higher ids): an app window opens where the
          // first one did, and a window closed there may not have gone yet.
          found.sort((p, q) => off(p) - off(q) || q.xid - p.xid);
          if (found.length) {
            this.endSearch();
            this.watch(found[0].xid);
            return;
          }
        } while (this.again);
      })().finally(() => { this.finding = null; });
    }

    // Hears of the X window's changes from now on. A window that went between the look and this has no events to
    // give: the round trip after the selection tells, and the window's own is looked for again.
    watch(xid) {
      this.xid = xid;
      const { x } = this.c;
      x.selectInput(xid, x11.EVENT_MASK.PropertyChange | x11.EVENT_MASK.StructureNotify).catch(() => {});
      this.write();
      x.getGeometry(xid).catch(() => {
        if (this.xid === xid) this.destroyed();
      });
    }

    // The property's value for the icon: every size that fits into one request of this server's.
    value() {
      if (this.data) return this.data;
      const room = this.c.x.maxRequestBytes() - 24;
      let images = this.images;
      let data = netWmIcon(images);
      while (data.length > room && images.length > 1) {
        images = images.slice(0, -1);
        data = netWmIcon(images);
      }
      if (images.length < this.images.length) {
        say(`the window's icon is shown without its ${this.images.slice(images.length).map((i) => `${i.width}x${i.height}`).join(', ')} images: the X server takes no request that large`);
      }
      this.data = data.length <= room ? data : Buffer.alloc(0);
      return this.data;
    }

    write() {
      if (this.stopped || !this.xid || !this.c) return;
      const data = this.value();
      if (!data.length) return;
      this.c.x.changeProperty(this.xid, this.atoms.icon, x11.ATOM_CARDINAL, 32, data).catch(() => {});
    }

    // The property changed: written again unless it holds the icon. Its length tells most changes apart; only a
    // value of the icon's length is read whole.
    async check() {
      if (this.checking) {
        this.recheck = true;
        return;
      }
      this.checking = true;
      try {
        do {
          this.recheck = false;
          if (this.stopped || !this.xid) return;
          const data = this.value();
          const { x } = this.c;
          const head = await x.getProperty(this.xid, this.atoms.icon, { length: 0 });
          let same = head.type === x11.ATOM_CARDINAL && head.format === 32 && head.bytesAfter === data.length;
          if (same) {
            const whole = await x.getProperty(this.xid, this.atoms.icon, { length: data.length / 4 });
            same = whole.value.equals(data);
          }
          if (!same) this.write();
        } while (this.recheck);
      } catch { /* the window or the connection went: their events say so */ } finally {
        this.checking = false;
      }
    }

    // The X window went. The window's own goes only with the window, whose close stops the watch first: one that
    // goes while the window stays was another (a closed window's, going late), and the window's is looked for again.
    destroyed() {
      this.gone.add(this.xid);
      this.xid = 0;
      if (!this.stopped) this.start();
    }

    // The connection closed under the watch (the display went): nothing more to do.
    lost() {
      this.xid = 0;
      this.searching = false;
      clearTimeout(this.timer);
    }

    stop() {
      if (this.stopped) return;
      this.stopped = true;
      this.endSearch();
      if (this.xid && this.c) this.c.x.selectInput(this.xid, 0).catch(() => {});
      this.xid = 0;
      watches.delete(this);
      release();
    }
  }

  return {
    // A window's watch: bounds() tells where the window stands, so that its X window can be found.
    attach: (bounds) => new Watch(bounds),
    close() {
      for (const w of [...watches]) w.stop();
      release();
    },
    // For tests: the X windows watched, and whether a connection is open or opening.
    state: () => ({ watched: [...watches].filter((w) => w.xid).map((w) => w.xid), connected: link !== null }),
  };
}

module.exports = { makeWindowIcons };
