// Notices of the settings page in the real engine: they float over the
// page, take the place of their kind and go when what they tell of ends.
#include "SettingsPageTest.hpp"

#include "HushwallMacControl/Overlays/OverlayGeometry.hpp"

// Notices float over the page: the list and "Add group" stay where they
// are, and a click aimed at a group's switch reaches it. A notice takes the
// place of the one of its kind; one that tells of a state (a snooze
// running, unsaved edits) goes when that state ends; the others go by
// themselves.
TEST_F(PageTest, NoticesFloatReplaceTheirKindAndGoWhenTheirStateEnds) {
    writeDocument(R"({"blockedGroups":[
        {"id":"W","name":"Work hours","snoozeMinutes":1},
        {"id":"B","name":"Breaks"},
        {"id":"C","name":"Chat"}]})");
    open();
    // A snooze granted in another window, running for half a minute yet.
    const Json untilMs = page(
        "(() => { const doc = JSON.parse(JSON.stringify(state.doc)); "
        "doc.groupSnoozes = {W: {untilMs: Date.now() + 30000, justification: 'x'}}; "
        "window.__mgApplyNativeStore(JSON.stringify(doc)); return doc.groupSnoozes.W.untilMs; })()");
    ASSERT_TRUE(untilMs.is_number());
    ASSERT_TRUE(pageUntil("document.querySelector(\"[data-state='W']\").textContent.startsWith('Snoozed until')"));
    // Where the pointer would go, before any notice.
    const std::string places =
        "['#add-group', ...['W', 'B', 'C'].map((k) => `.group-item[data-key='${k}'] .switch-row`)].map((s) => {"
        " const r = document.querySelector(s).getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })";
    const Json before = page(places);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_TRUE(page("document.querySelectorAll('.notice').length === 0").get<bool>());

    // A refused snooze, its time counting down. Kept here from going by
    // itself, so that only the snooze's end can take it away.
    click(".group-item[data-key='W']");
    click("#editor [name=snooze]");
    ASSERT_TRUE(pageUntil("document.querySelector('.notice.error')"));
    const std::string refused = notices("error").at(0);
    EXPECT_TRUE(refused.starts_with("\u201cWork hours\u201d is already snoozed for another 0:")) << refused;
    page("(shownNotices.find((r) => r.kind === 'snooze').expiresAt = Infinity, true)");
    EXPECT_TRUE(pageUntil("document.querySelector('.notice.error .notice-text').textContent !== " + Json(refused).dump(), 5000ms));

    // Two saves: one notice, the newest.
    for (const char* name : {"Breaks, renamed", "Breaks, again"}) {
        click(".group-item[data-key='B']");
        setField("name", name);
        click("#save-group");
        ASSERT_TRUE(pageUntil("[...document.querySelectorAll('.notice.ok .notice-text')].some((n) => n.textContent.includes(" +
                              Json(name).dump() + "))"));
    }
    EXPECT_EQ(notices("ok"), std::vector<std::string>{"Saved \u201cBreaks, again\u201d."});
    // Another window saves twice over unsaved edits: one notice.
    click(".group-item[data-key='C']");
    setField("name", "Chat, unsaved");
    for (int i = 0; i < 2; ++i) page("(window.__mgApplyNativeStore(JSON.stringify(state.doc)), true)");
    ASSERT_EQ(notices("warn").size(), 1u);
    EXPECT_EQ(notices("error").size(), 1u);

    // Nothing moved, and a click at each switch's middle reaches it.
    EXPECT_EQ(page("getComputedStyle(document.getElementById('notices')).position"), "fixed");
    EXPECT_EQ(page(places), before);
    for (const char* key : {"W", "B", "C"}) {
        const Json hit = page(std::string("(() => { const r = document.querySelector(\".group-item[data-key='") + key +
                              "'] .switch-row\").getBoundingClientRect(); const e = document.elementFromPoint(r.x + r.width / 2, "
                              "r.y + r.height / 2); return e && e.closest('.switch-row') ? e.closest('.group-item').dataset.key : null; })()");
        EXPECT_EQ(hit, key);
    }
    EXPECT_GT(fs::file_size(screenshot("notices-over-the-page.png")), 10000u);

    // The unsaved edits are dropped: their notice goes at once.
    click("#editor [name=cancel]");
    EXPECT_TRUE(notices("warn").empty());
    // The save's notice goes by itself; the refusal stays until the snooze ends.
    EXPECT_TRUE(pageUntil("!document.querySelector('.notice.ok')", 30000ms));
    ASSERT_TRUE(pageUntil("!document.querySelector('.notice.error')", 60000ms));
    EXPECT_GE(page("Date.now()").get<double>(), untilMs.get<double>());
    EXPECT_TRUE(pageUntil("noticeTimer === 0", 2500ms));
}

// A window filling the screen, as a maximised one does: the page's notices
// stay clear of the column where rules' toasts stack (the bottom right of
// the screen, as tall as the screen at most), and of the countdowns' corner.
TEST_F(PageTest, NoticesStayClearOfTheToastsAndCountdownsOfAFullScreenWindow) {
    writeDocument(R"({"blockedGroups":[{"id":"B","name":"Breaks"}]})");
    open();
    GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_maximize(GTK_WINDOW(pages[0].window));
    ASSERT_TRUE(pumpUntilTrue([&] { return gtk_widget_get_allocated_width(pages[0].window) >= area.width - 8; }))
        << "the window was not maximised";
    pumpFor(300ms);
    click(".group-item[data-key='B']");
    setField("name", "Breaks, renamed");
    click("#save-group");
    ASSERT_TRUE(pageUntil("document.querySelector('.notice.ok')"));
    EXPECT_EQ(notices("ok"), std::vector<std::string>{"Saved \u201cBreaks, renamed\u201d."});
    const Json box = page("(() => { const r = document.getElementById('notices').getBoundingClientRect();"
                          " return [r.x, r.y, r.width, r.height]; })()");
    int originX = 0, originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(pages[0].view->widget()), &originX, &originY);
    const OverlayRect notice{originX + box[0].get<double>(), originY + box[1].get<double>(), box[2].get<double>(),
                             box[3].get<double>()};
    const OverlayRect screen{double(area.x), double(area.y), double(area.width), double(area.height)};
    const auto overlaps = [](const OverlayRect& a, const OverlayRect& b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    };
    struct Overlay {
        const char* name;
        OverlayPlacement placement;
        OverlaySize size;
    };
    const Overlay overlays[] = {
        {"the toast stack", OverlayPlacement::bottomRight, {380, screen.height}},
        {"the countdowns", OverlayPlacement::topLeft, {screen.width / 3, screen.height / 2}},
    };
    for (const Overlay& o : overlays) {
        const OverlayRect frame = placedOverlayFrame(o.placement, screen, limitedOverlaySize(o.size, screen));
        EXPECT_FALSE(overlaps(notice, frame))
            << o.name << " at " << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height << "; the notice at "
            << notice.x << "," << notice.y << " " << notice.width << "x" << notice.height;
    }
    screenshot("notices-in-a-full-screen-window.png");
}

// A tab opens at its own top, however far down the last one was scrolled.
TEST_F(PageTest, EachTabOpensAtItsOwnTop) {
    Json groups = Json::array();
    for (int i = 0; i < 40; ++i) groups.push_back({{"id", "G" + std::to_string(i)}, {"name", "Group " + std::to_string(i)}});
    writeDocument(Json{{"blockedGroups", groups}}.dump());
    open();
    // A low window, so that every tab has more than it shows.
    gtk_window_resize(GTK_WINDOW(pages[0].window), 1000, 360);
    ASSERT_TRUE(pageUntil("innerHeight <= 400"));
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {{"manual", "groups"}, {"groups", "manual"}, {"groups", "connection"}, {"manual", "activity"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        click(std::string(".tab[data-tab='") + c.from + "']");
        page("(window.scrollTo(0, document.documentElement.scrollHeight), true)");
        ASSERT_TRUE(pageUntil("window.scrollY > 200")) << "the " << c.from << " tab is too short to scroll";
        click(std::string(".tab[data-tab='") + c.to + "']");
        EXPECT_TRUE(pageUntil("window.scrollY === 0", 3000ms)) << page("window.scrollY");
        // Its first part in sight, below the bar of tabs.
        EXPECT_EQ(page(std::string("(() => { const bar = document.querySelector('.topbar').getBoundingClientRect();"
                                   " const first = document.getElementById('tab-") + c.to +
                       "').firstElementChild.getBoundingClientRect(); return first.top >= bar.bottom && first.top < innerHeight; })()"),
                  Json(true));
    }
    click(".tab[data-tab='manual']");
    page("(window.scrollTo(0, document.documentElement.scrollHeight), true)");
    ASSERT_TRUE(pageUntil("window.scrollY > 200"));
    click(".tab[data-tab='groups']");
    ASSERT_TRUE(pageUntil("window.scrollY === 0", 3000ms));
    screenshot("groups-tab-after-the-manual.png");
}
