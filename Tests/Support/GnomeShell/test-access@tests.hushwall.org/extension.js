// Tests only: the shell's own Eval and Screenshot interfaces answer any
// caller while this is enabled; the tests read windows through them
// independently of the extension under test, and take screenshots.
'use strict';

const Main = imports.ui.main;
const MessageTray = imports.ui.messageTray;

class Extension {
    enable() {
        global.context.unsafe_mode = true;
        // The shell's notices (the unsafe mode, a root session) would cover
        // the screenshots.
        Main.messageTray.bannerBlocked = true;
        for (const source of Main.messageTray.getSources()) {
            if (source instanceof MessageTray.SystemNotificationSource)
                source.destroy();
        }
        if (Main.overview.visible)
            Main.overview.hide();
    }

    disable() {
        global.context.unsafe_mode = false;
        Main.messageTray.bannerBlocked = false;
    }
}

function init() {
    return new Extension();
}
