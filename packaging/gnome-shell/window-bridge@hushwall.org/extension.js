// The focused window and the window list for Hushwall, on the session bus
// at /org/hushwall/WindowBridge (destination org.gnome.Shell).
//
// Who may ask: a caller whose executable (/proc/PID/exe, the pid from the
// bus) is one of the paths listed in the file "allowed-callers" beside this
// script. Everyone else gets AccessDenied, for the list too (titles can be
// private). The Changed signal carries nothing. Whoever can write this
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

const MAX_REMEMBERED_CALLERS = 64;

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
        this._verdicts = new Map();  // unique bus name -> bool
        this._signals = [];
        this._windowSignals = new Map();
        this._changePending = 0;
        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
    }

    enable() {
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

    _callerAllowed(sender) {
        if (this._verdicts.has(sender))
            return Promise.resolve(this._verdicts.get(sender));
        return new Promise(resolve => {
            Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                'GetConnectionUnixProcessID', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
                Gio.DBusCallFlags.NONE, -1, null, (connection, result) => {
                    let verdict = false;
                    try {
                        const [pid] = connection.call_finish(result).deepUnpack();
                        let exe = GLib.file_read_link(`/proc/${pid}/exe`);
                        if (exe.endsWith(' (deleted)'))
                            exe = exe.slice(0, -' (deleted)'.length);
                        verdict = this._allowed.includes(exe);
                    } catch (e) {
                        verdict = false;
                    }
                    if (this._verdicts.size >= MAX_REMEMBERED_CALLERS)
                        this._verdicts.clear();
                    this._verdicts.set(sender, verdict);
                    resolve(verdict);
                });
        });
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
