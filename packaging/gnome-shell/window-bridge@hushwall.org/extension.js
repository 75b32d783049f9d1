// The focused window and the window list for Hushwall, on the session bus
// at /org/hushwall/WindowBridge (destination org.gnome.Shell).
//
// Who may ask: a caller whose executable (/proc/PID/exe, the pid from the
// bus) is one of the paths listed in the file "allowed-callers" beside this
// script. Everyone else gets AccessDenied, for the list too (titles can be
// private). The Changed signal carries nothing. A connection's process is
// looked at when the bus announces the connection (or, for one older than
// the extension, at its first call), and again at every call: a process
// that has since run another program (exec) or ended, its pid taken by
// another (a new start time), is refused. Whoever can write this
// folder can change the extension itself, so the list protects no more
// than the folder does; a program of the same account can also reach our
// process by other means (ptrace, LD_PRELOAD), which no check here stops.
'use strict';

const { Gio, GLib, Meta, Shell } = imports.gi;
const Main = imports.ui.main;
const ExtensionUtils = imports.misc.extensionUtils;

const OBJECT_PATH = '/org/hushwall/WindowBridge';
const IFACE = `
<node>
  <interface name="org.hushwall.WindowBridge1">
    <method name="GetWindows">
      <arg type="aa{sv}" direction="out" name="windows"/>
      <arg type="t" direction="out" name="focused"/>
    </method>
    <method name="Activate"><arg type="t" direction="in" name="id"/></method>
    <method name="Minimize"><arg type="at" direction="in" name="ids"/></method>
    <method name="Close"><arg type="at" direction="in" name="ids"/></method>
    <method name="Unfullscreen"><arg type="t" direction="in" name="id"/></method>
    <signal name="Changed"/>
  </interface>
</node>`;

const MAX_REMEMBERED_CONNECTIONS = 4096;

function readAllowedCallers(dir) {
    const file = dir.get_child('allowed-callers');
    try {
        const [, bytes] = file.load_contents(null);
        const text = new TextDecoder().decode(bytes);
        return text.split('\n').map(l => l.trim()).filter(l => l.startsWith('/'));
    } catch (e) {
        return [];
    }
}

// A process's executable and start time (field 22 of its stat line), or
// null once it is gone.
function processIdentity(pid) {
    try {
        let exe = GLib.file_read_link(`/proc/${pid}/exe`);
        if (exe.endsWith(' (deleted)'))
            exe = exe.slice(0, -' (deleted)'.length);
        const [, bytes] = GLib.file_get_contents(`/proc/${pid}/stat`);
        const stat = new TextDecoder().decode(bytes);
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return { pid, exe, start: fields[19] };
    } catch (e) {
        return null;
    }
}

function appIdOf(window) {
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    const id = app ? app.get_id() : null;
    // Windows the tracker could not match get made-up ids ("window:12").
    if (!id || id.startsWith('window:'))
        return '';
    return id.endsWith('.desktop') ? id.slice(0, -'.desktop'.length) : id;
}

class WindowBridge {
    constructor(allowed) {
        this._allowed = allowed;
        this._connections = new Map();  // unique bus name -> its process's identity when first seen
        this._ownerChanged = 0;
        this._signals = [];
        this._windowSignals = new Map();
        this._changePending = 0;
        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
    }

    enable() {
        // Each new connection's process, as soon as the bus tells of it.
        this._ownerChanged = Gio.DBus.session.signal_subscribe('org.freedesktop.DBus', 'org.freedesktop.DBus',
            'NameOwnerChanged', '/org/freedesktop/DBus', null, Gio.DBusSignalFlags.NONE,
            (connection, sender, path, iface, signal, params) => {
                const [name, , newOwner] = params.deepUnpack();
                if (!name.startsWith(':'))
                    return;
                if (newOwner)
                    this._identityAtConnect(name);
                else
                    this._connections.delete(name);
            });
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        const display = global.display;
        this._connect(display, 'notify::focus-window');
        this._connect(display, 'window-created', (d, w) => this._watch(w));
        this._connect(display, 'restacked');
        this._connect(global.window_manager, 'minimize');
        this._connect(global.window_manager, 'unminimize');
        this._connect(global.window_manager, 'size-changed');
        for (const actor of global.get_window_actors())
            this._watch(actor.meta_window);
        this._changed();
    }

    disable() {
        if (this._ownerChanged)
            Gio.DBus.session.signal_unsubscribe(this._ownerChanged);
        this._ownerChanged = 0;
        this._connections.clear();
        for (const [object, id] of this._signals)
            object.disconnect(id);
        this._signals = [];
        for (const [window, ids] of this._windowSignals)
            ids.forEach(id => window.disconnect(id));
        this._windowSignals.clear();
        if (this._changePending)
            GLib.source_remove(this._changePending);
        this._changePending = 0;
        this._impl.unexport();
    }

    _connect(object, signal, extra) {
        const id = object.connect(signal, (...args) => {
            if (extra)
                extra(...args);
            this._changed();
        });
        this._signals.push([object, id]);
    }

    _watch(window) {
        if (this._windowSignals.has(window))
            return;
        const ids = ['notify::title', 'notify::minimized', 'notify::fullscreen', 'notify::wm-class',
            'notify::gtk-application-id', 'notify::appears-focused'].map(
            s => window.connect(s, () => this._changed()));
        ids.push(window.connect('unmanaged', () => {
            const own = this._windowSignals.get(window) || [];
            own.forEach(id => window.disconnect(id));
            this._windowSignals.delete(window);
            this._changed();
        }));
        this._windowSignals.set(window, ids);
    }

    // One signal for a burst of changes.
    _changed() {
        if (this._changePending)
            return;
        this._changePending = GLib.idle_add(GLib.PRIORITY_DEFAULT_IDLE, () => {
            this._changePending = 0;
            this._impl.emit_signal('Changed', null);
            return GLib.SOURCE_REMOVE;
        });
    }

    // The identity of a connection's process when first seen; `seen` is
    // filled in once it is known.
    _identityAtConnect(name) {
        let known = this._connections.get(name);
        if (known)
            return known.identity;
        if (this._connections.size >= MAX_REMEMBERED_CONNECTIONS)
            this._connections.clear();
        known = { seen: undefined, identity: null };
        known.identity = new Promise(resolve => {
            Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                'GetConnectionUnixProcessID', new GLib.Variant('(s)', [name]), new GLib.VariantType('(u)'),
                Gio.DBusCallFlags.NONE, -1, null, (connection, result) => {
                    let identity = null;
                    try {
                        const [pid] = connection.call_finish(result).deepUnpack();
                        identity = processIdentity(pid);
                    } catch (e) {
                        identity = null;
                    }
                    known.seen = identity;
                    resolve(identity);
                });
        });
        this._connections.set(name, known);
        return known.identity;
    }

    // At every call: the program named in allowed-callers, the same one
    // and the same process as when the connection was first seen.
    async _callerAllowed(sender) {
        const first = await this._identityAtConnect(sender);
        if (!first || !this._allowed.includes(first.exe))
            return false;
        const now = processIdentity(first.pid);
        return now !== null && now.exe === first.exe && now.start === first.start;
    }

    async _guarded(invocation, work) {
        let allowed = false;
        try {
            allowed = await this._callerAllowed(invocation.get_sender());
        } catch (e) {
            allowed = false;
        }
        if (!allowed) {
            invocation.return_error_literal(Gio.DBusError, Gio.DBusError.ACCESS_DENIED,
                `${invocation.get_method_name()} is not allowed`);
            return;
        }
        try {
            invocation.return_value(work());
        } catch (e) {
            invocation.return_error_literal(Gio.DBusError, Gio.DBusError.FAILED, String(e));
        }
    }

    _windowsById(ids) {
        const wanted = new Set(ids.map(id => String(id)));
        return global.get_window_actors().map(a => a.meta_window).filter(
            w => w && wanted.has(String(w.get_id())));
    }

    GetWindowsAsync(params, invocation) {
        this._guarded(invocation, () => {
            const focus = global.display.get_focus_window();
            const windows = global.get_window_actors().map(a => a.meta_window).filter(
                w => w && !w.is_override_redirect());
            const list = global.display.sort_windows_by_stacking(windows).map(w => {
                const type = w.get_window_type();
                return {
                    'id': GLib.Variant.new('t', w.get_id()),
                    'pid': GLib.Variant.new('i', Math.max(0, w.get_pid())),
                    'title': GLib.Variant.new('s', w.get_title() || ''),
                    'app-id': GLib.Variant.new('s', appIdOf(w)),
                    'gtk-application-id': GLib.Variant.new('s', w.get_gtk_application_id() || ''),
                    'wm-class': GLib.Variant.new('s', w.get_wm_class() || ''),
                    'wm-class-instance': GLib.Variant.new('s', w.get_wm_class_instance() || ''),
                    'role': GLib.Variant.new('s', w.get_role() || ''),
                    'minimized': GLib.Variant.new('b', w.minimized),
                    'normal': GLib.Variant.new('b', type === Meta.WindowType.NORMAL),
                    'shell': GLib.Variant.new('b', type === Meta.WindowType.DESKTOP ||
                        type === Meta.WindowType.DOCK),
                };
            });
            const focused = focus && !focus.is_override_redirect() ? focus.get_id() : 0;
            return new GLib.Variant('(aa{sv}t)', [list, focused]);
        });
    }

    ActivateAsync([id], invocation) {
        this._guarded(invocation, () => {
            for (const w of this._windowsById([id]))
                Main.activateWindow(w);
            return null;
        });
    }

    MinimizeAsync([ids], invocation) {
        this._guarded(invocation, () => {
            for (const w of this._windowsById(ids)) {
                if (w.can_minimize())
                    w.minimize();
            }
            return null;
        });
    }

    CloseAsync([ids], invocation) {
        this._guarded(invocation, () => {
            for (const w of this._windowsById(ids))
                w.delete(global.get_current_time());
            return null;
        });
    }

    UnfullscreenAsync([id], invocation) {
        this._guarded(invocation, () => {
            for (const w of this._windowsById([id])) {
                if (w.is_fullscreen())
                    w.unmake_fullscreen();
            }
            return null;
        });
    }
}

class Extension {
    constructor(meta) {
        this._dir = meta.dir;
        this._bridge = null;
    }

    enable() {
        this._bridge = new WindowBridge(readAllowedCallers(this._dir));
        this._bridge.enable();
    }

    disable() {
        this._bridge.disable();
        this._bridge = null;
    }
}

function init(meta) {
    return new Extension(meta);
}
