// Loaded into KWin by Hushwall: reports the windows to Hushwall's object on
// the session bus after each change, and takes the window actions Hushwall
// asks for. Hushwall loads a copy that starts with this load's `secret`;
// every call carries it, since other scripts in KWin share KWin's bus
// connection.
var service = "org.hushwall.HushwallPanel.KWinWindows";
var path = "/org/hushwall/HushwallPanel/KWinWindows";
var iface = "org.hushwall.KWinWindows";

function idOf(client) { return String(client.internalId); }

function describe(client) {
    return {
        id: idOf(client),
        resourceClass: String(client.resourceClass),
        resourceName: String(client.resourceName),
        desktopFileName: String(client.desktopFileName || ""),
        caption: String(client.caption),
        pid: client.pid,
        role: String(client.windowRole || ""),
        minimized: !!client.minimized,
        fullScreen: !!client.fullScreen,
        active: !!client.active,
        normal: !!client.normalWindow,
        dialog: !!client.dialog,
        shell: !!(client.desktopWindow || client.dock)
    };
}

function report() {
    var clients = workspace.clientList();
    var windows = [];
    for (var i = 0; i < clients.length; i++) windows.push(describe(clients[i]));
    var active = workspace.activeClient;
    callDBus(service, path, iface, "Report", secret,
             JSON.stringify({ windows: windows, active: active ? idOf(active) : "" }));
}

function watch(client) {
    client.captionChanged.connect(report);
    client.minimizedChanged.connect(report);
    client.fullScreenChanged.connect(report);
    client.desktopFileNameChanged.connect(report);
    client.windowClassChanged.connect(report);
}

function clientWithID(id) {
    var clients = workspace.clientList();
    for (var i = 0; i < clients.length; i++) {
        if (idOf(clients[i]) === id) return clients[i];
    }
    return null;
}

function perform(actions) {
    for (var i = 0; i < actions.length; i++) {
        var client = clientWithID(actions[i].window);
        if (!client) continue;
        var action = actions[i].action;
        if (action === "activate") {
            if (client.minimized) client.minimized = false;
            workspace.activeClient = client;
        } else if (action === "minimize") {
            if (client.minimizable) client.minimized = true;
        } else if (action === "close") {
            client.closeWindow();
        }
    }
}

// Hushwall answers when it has actions, or empty after a while, well within
// the call's time limit; each answer asks again.
function poll() {
    callDBus(service, path, iface, "NextActions", secret, function (text) {
        try {
            perform(JSON.parse(text));
        } finally {
            poll();
        }
    });
}

var clients = workspace.clientList();
for (var i = 0; i < clients.length; i++) watch(clients[i]);
workspace.clientAdded.connect(function (client) { watch(client); report(); });
workspace.clientRemoved.connect(report);
workspace.clientActivated.connect(report);
workspace.clientMinimized.connect(report);
workspace.clientUnminimized.connect(report);
report();
poll();
