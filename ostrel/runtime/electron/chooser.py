"""The runtime's file chooser: a GTK 3 file chooser dialog, run by dialogs.js as
`python3 chooser.py --open|--save [options]`.

It writes JSON lines on standard output: {"shown": {...}} once the dialog is on the screen (its X window, its
size, its accept button and the folder it shows), {"refused": [...]} each time a choice is refused, and last the
answer {"canceled": bool, "paths": [...]}. Everything it is given comes as arguments; nothing is evaluated.

When its standard input is a pipe (or a socket), the chooser goes away as soon as that closes: its caller keeps
the other end and writes nothing, so the chooser never outlives it, however it ends.

Exit status: 0 with an answer (or, without one, once its caller is gone); 3 when GTK 3 cannot be loaded here (no
python3-gi or no GTK typelib), so that the caller can fall back to another chooser; 4 when no display can be
opened; 2 for arguments it does not take.
"""

import argparse
import json
import os
import stat
import sys

NO_GTK = 3
NO_DISPLAY = 4


def parse(argv):
    p = argparse.ArgumentParser(prog='chooser.py', allow_abbrev=False)
    kind = p.add_mutually_exclusive_group(required=True)
    kind.add_argument('--open', action='store_true')
    kind.add_argument('--save', action='store_true')
    p.add_argument('--directory', action='store_true', help='choose folders instead of files')
    p.add_argument('--multiple', action='store_true')
    p.add_argument('--title', default='')
    p.add_argument('--button', default='', help='the accept button\'s label')
    p.add_argument('--start', default='', help='the folder to open in, or a file to open on')
    p.add_argument('--width', type=int, default=0)
    p.add_argument('--height', type=int, default=0)
    p.add_argument('--x', type=int)
    p.add_argument('--y', type=int)
    # The window the chooser is for: its process and its place on the screen (x,y,width,height), by which its X
    # window is found.
    p.add_argument('--parent-pid', type=int, default=0)
    p.add_argument('--parent-bounds', default='')
    # The window's X11 class, as the application's other windows have it.
    p.add_argument('--wm-class', default='')
    p.add_argument('--wm-instance', default='')
    return p.parse_args(argv)


def say(record):
    # ASCII-only JSON: every path is checked to be UTF-8 before it is written, so nothing is lost on the way.
    sys.stdout.write(json.dumps(record, ensure_ascii=True) + '\n')
    sys.stdout.flush()


def is_utf8(path):
    try:
        os.fsencode(path).decode('utf-8')
        return True
    except UnicodeDecodeError:
        return False


def load_gtk(wm_instance, wm_class):
    try:
        import gi
        gi.require_version('Gdk', '3.0')
        gi.require_version('Gtk', '3.0')
        gi.require_version('GdkX11', '3.0')
        from gi.repository import GLib
        # The X11 instance is the program's name, which has to be set before GTK opens the display (importing
        # Gtk does).
        if wm_instance:
            GLib.set_prgname(wm_instance)
        from gi.repository import Gdk, Gtk
    except (ImportError, ValueError) as e:
        sys.stderr.write(f'chooser: GTK 3 for Python cannot be loaded ({e}); python3-gi and gir1.2-gtk-3.0 bring it\n')
        sys.exit(NO_GTK)
    if Gdk.Display.get_default() is None:
        sys.stderr.write('chooser: no display can be opened\n')
        sys.exit(NO_DISPLAY)
    if wm_class:
        Gdk.set_program_class(wm_class)
    try:
        from gi.repository import GdkX11
    except ImportError:
        GdkX11 = None
    return Gdk, Gtk, GdkX11


def parent_window(pid, bounds):
    """The X window of the given process that lies closest to the given bounds, or None: among the top-level
    windows (the root's children, and theirs where a window manager frames them) that carry its _NET_WM_PID."""
    import ctypes
    import ctypes.util
    try:
        x = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    except OSError:
        return None
    ulong, uint, cint = ctypes.c_ulong, ctypes.c_uint, ctypes.c_int
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, cint]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(ulong), ctypes.POINTER(ulong),
                             ctypes.POINTER(ctypes.POINTER(ulong)), ctypes.POINTER(uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ulong, ulong, ctypes.c_long, ctypes.c_long, cint, ulong,
                                     ctypes.POINTER(ulong), ctypes.POINTER(cint), ctypes.POINTER(ulong),
                                     ctypes.POINTER(ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(ulong), ctypes.POINTER(cint),
                               ctypes.POINTER(cint), ctypes.POINTER(uint), ctypes.POINTER(uint), ctypes.POINTER(uint),
                               ctypes.POINTER(uint)]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ulong, ulong, cint, cint, ctypes.POINTER(cint),
                                        ctypes.POINTER(cint), ctypes.POINTER(ulong)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    if not dpy:
        return None
    try:
        root = x.XDefaultRootWindow(dpy)
        pid_atom = x.XInternAtom(dpy, b'_NET_WM_PID', 1)
        if not pid_atom:
            return None

        def children(w):
            r, p, kids, n = ulong(), ulong(), ctypes.POINTER(ulong)(), uint()
            if not x.XQueryTree(dpy, w, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n)):
                return []
            found = [kids[i] for i in range(n.value)]
            if kids:
                x.XFree(kids)
            return found

        def pid_of(w):
            kind, fmt, count, after = ulong(), cint(), ulong(), ulong()
            data = ctypes.POINTER(ctypes.c_ubyte)()
            if x.XGetWindowProperty(dpy, w, pid_atom, 0, 1, 0, 6, ctypes.byref(kind), ctypes.byref(fmt),
                                    ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0:
                return None
            try:
                if fmt.value != 32 or count.value < 1:
                    return None
                return ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0]
            finally:
                if data:
                    x.XFree(data)

        def rect(w):
            r, gx, gy, width, height, border, depth = ulong(), cint(), cint(), uint(), uint(), uint(), uint()
            if not x.XGetGeometry(dpy, w, ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy), ctypes.byref(width),
                                  ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
                return None
            ax, ay, child = cint(), cint(), ulong()
            x.XTranslateCoordinates(dpy, w, root, 0, 0, ctypes.byref(ax), ctypes.byref(ay), ctypes.byref(child))
            return ax.value, ay.value, width.value, height.value

        best = None
        for top in children(root):
            for w in [top] + children(top):
                if pid_of(w) != pid:
                    continue
                r = rect(w)
                if r is None:
                    continue
                off = sum(abs(a - b) for a, b in zip(r, bounds))
                if best is None or off < best[0]:
                    best = (off, w)
        return best[1] if best else None
    finally:
        x.XCloseDisplay(dpy)


class Chooser:
    def __init__(self, args, Gdk, Gtk, GdkX11):
        self.Gtk = Gtk
        self.GdkX11 = GdkX11
        self.args = args
        if args.save:
            action = Gtk.FileChooserAction.SAVE
        elif args.directory:
            action = Gtk.FileChooserAction.SELECT_FOLDER
        else:
            action = Gtk.FileChooserAction.OPEN
        d = Gtk.FileChooserDialog(title=args.title, action=action)
        self.dialog = d
        d.add_button('_Cancel', Gtk.ResponseType.CANCEL)
        self.accept = d.add_button(args.button or ('_Save' if args.save else '_Open'), Gtk.ResponseType.ACCEPT)
        # A label of the caller's is shown as given: an underscore in it is no mnemonic.
        self.accept.set_use_underline(not args.button)
        d.set_default_response(Gtk.ResponseType.ACCEPT)
        d.set_local_only(True)
        d.set_select_multiple(bool(args.multiple) and not args.save)
        if args.save:
            d.set_do_overwrite_confirmation(True)
        d.set_modal(True)
        self.start_at(args.start)

        self.entries = set()
        self.chosen = False
        d.connect('selection-changed', lambda *_: self.update())
        d.connect('current-folder-changed', lambda *_: self.update())
        # The location and name entries come and go with the chooser's modes; each one met is followed.
        d.connect_after('set-focus', lambda _w, widget: self.follow(widget))
        d.connect('map-event', lambda *_: self.on_mapped())
        self.shown = False

    def start_at(self, start):
        d = self.dialog
        if not start:
            d.set_current_folder(os.path.expanduser('~'))
            return
        if os.path.isdir(start):
            d.set_current_folder(start)
        elif os.path.exists(start):
            d.set_filename(start)
        else:
            d.set_current_folder(os.path.dirname(start) or os.path.expanduser('~'))
            if self.args.save:
                d.set_current_name(os.path.basename(start))

    def follow(self, widget):
        if isinstance(widget, self.Gtk.Entry) and widget not in self.entries:
            self.entries.add(widget)
            widget.connect('changed', lambda *_: self.update())
        self.update()

    def has_answer(self):
        d = self.dialog
        focus = d.get_focus()
        typing = isinstance(focus, self.Gtk.Entry) and focus in self.entries
        if typing and focus.get_text():
            return True
        # GTK asks its location entry for the chosen files while that entry has the focus, and fails when the
        # entry is on its way in or out; what was chosen before it took the focus stands meanwhile.
        if not typing:
            self.chosen = bool(d.get_filenames())
        return self.chosen

    def update(self):
        self.accept.set_sensitive(self.has_answer())

    def place(self):
        d, a = self.dialog, self.args
        if a.width > 0 and a.height > 0:
            d.set_default_size(a.width, a.height)
        if a.x is not None and a.y is not None:
            d.move(a.x, a.y)
        d.realize()
        parent = self.parent()
        if parent is not None:
            d.get_window().set_transient_for(parent)
        else:
            # Where its window cannot be found, the chooser stays above every window instead.
            d.set_keep_above(True)
        if a.width > 0 and a.height > 0:
            # GTK's chooser sizes its dialog itself whenever it is shown (the size it saved last, or one from its
            # font, which may be larger than the screen); the caller's size, taken from the screen, wins.
            size = lambda *_: d.resize(a.width, a.height)
            for child in d.get_content_area().get_children():
                if isinstance(child, self.Gtk.FileChooserWidget):
                    child.connect_after('default-size-changed', size)
            size()

    def parent(self):
        a = self.args
        if not (self.GdkX11 and a.parent_pid > 0 and a.parent_bounds):
            return None
        if not isinstance(self.dialog.get_window(), self.GdkX11.X11Window):
            return None
        try:
            bounds = [int(v) for v in a.parent_bounds.split(',')]
        except ValueError:
            return None
        if len(bounds) != 4:
            return None
        xid = parent_window(a.parent_pid, bounds)
        if xid is None:
            return None
        return self.GdkX11.X11Window.foreign_new_for_display(self.dialog.get_display(), xid)

    def on_mapped(self):
        if self.shown:
            return False
        self.shown = True
        # It takes the keyboard from its window at once, as a modal dialog does (without a window manager nothing
        # else would give it the focus). The server's time, since no event of the user's has come to it yet.
        gdk_window = self.dialog.get_window()
        if self.GdkX11 and isinstance(gdk_window, self.GdkX11.X11Window):
            self.dialog.present_with_time(self.GdkX11.x11_get_server_time(gdk_window))
        else:
            self.dialog.present()
        # Reported once GTK has laid the window out, so the size is the one it has on the screen.
        from gi.repository import GLib
        GLib.idle_add(self.report_shown)
        return False

    def report_shown(self):
        d = self.dialog
        gdk_window = d.get_window()
        xid = gdk_window.get_xid() if self.GdkX11 and hasattr(gdk_window, 'get_xid') else None
        _, ox, oy = gdk_window.get_origin()
        alloc = self.accept.get_allocation()
        bx, by = self.accept.translate_coordinates(d, 0, 0) or (alloc.x, alloc.y)
        folder = d.get_current_folder()
        width, height = d.get_size()
        say({'shown': {
            'window': xid,
            'width': width,
            'height': height,
            'folder': folder if folder is None or is_utf8(folder) else None,
            'button': {
                'label': self.accept.get_label(), 'sensitive': self.accept.get_sensitive(),
                'x': ox + bx, 'y': oy + by, 'width': alloc.width, 'height': alloc.height,
            },
        }})
        return False

    def refuse(self, names):
        shown = [os.fsencode(n).decode('utf-8', 'replace') for n in names]
        say({'refused': shown})
        Gtk = self.Gtk
        one = len(names) == 1
        m = Gtk.MessageDialog(transient_for=self.dialog, modal=True, message_type=Gtk.MessageType.ERROR,
                              buttons=Gtk.ButtonsType.CLOSE,
                              text='This item cannot be chosen' if one else 'These items cannot be chosen')
        m.format_secondary_text(('Its name is' if one else 'Their names are') + ' not UTF-8 text:\n' + '\n'.join(shown))
        m.run()
        m.destroy()

    def watch_caller(self):
        mode = os.fstat(0).st_mode
        if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):  # Node's pipes are sockets
            return
        from gi.repository import GLib

        def gone(fd, _condition):
            try:
                if os.read(fd, 512):
                    return True
            except OSError:
                pass
            # Nobody is left to take an answer; nothing may stay on the screen for it either.
            os._exit(0)

        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, 0, GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR,
                              gone)

    def run(self):
        self.watch_caller()
        self.place()
        self.update()
        while True:
            response = self.dialog.run()
            if response != self.Gtk.ResponseType.ACCEPT:
                return {'canceled': True, 'paths': []}
            paths = list(self.dialog.get_filenames())
            if not paths:
                continue
            bad = [p for p in paths if not is_utf8(p)]
            if bad:
                # The paths travel as text to the app, which cannot hold names that are not UTF-8.
                self.refuse(bad)
                continue
            return {'canceled': False, 'paths': paths}


def main():
    argv = sys.argv[1:]
    args = parse(argv)
    # Importing Gtk reads GTK's own options from sys.argv; it gets none of ours.
    sys.argv = sys.argv[:1]
    Gdk, Gtk, GdkX11 = load_gtk(args.wm_instance, args.wm_class)
    chooser = Chooser(args, Gdk, Gtk, GdkX11)
    answer = chooser.run()
    chooser.dialog.destroy()
    say(answer)


if __name__ == '__main__':
    main()
