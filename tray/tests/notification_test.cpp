// The menu handlers and the notification manager over a catalog of the test's own: the state
// to icon, tooltip, balloon and menu table, the default action and the balloon actions.
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <gtest/gtest.h>

#include "tray/tests/tray_test_support.h"
#include "tray/tray_icon_event_handlers.h"
#include "tray/tray_resources.h"
#include "tray/tray_window.h"
#include "tray/update_notification_manager.h"

namespace {

using platform::shell::HeadlessShell;

// A catalog whose signals are emitted at once by the test.
class TestCatalog : public UpdateUtil::IPackagesInfoStorage, public UpdateUtil::IPackagesInfoStorageSignaller {
public:
    // Starts with a valid but empty snapshot, so GetSnapshot returns a usable pointer before a
    // test sets packages.
    TestCatalog() { SetAvailable({}); }

    // Publishes a new snapshot and emits nothing. The test must emit the matching signal itself
    // before code that reacts to events sees the change. A holder of the earlier snapshot pointer
    // keeps the old contents.
    void SetAvailable(const std::vector<std::pair<std::string, std::wstring>>& packages) {
        auto snapshot = std::make_shared<UpdateUtil::InfoFilesSnapshot>(*UpdateUtil::InfoFilesSnapshot::MakeEmpty());
        auto updates = std::make_shared<UpdateUtil::PackageInfoMap>();
        for (const auto& package : packages) {
            UpdateServerLib::V3::PackageInfo info;
            info.fullName = package.first;
            // The map below is keyed by the parsed name, so two packages that parse to the same
            // name leave only the later one. Tests that need several updates give them different
            // names.
            info.parsedName = UpdateServerLib::V3::PackageParsedName::Parse(package.first);
            info.title = package.second;
            (*updates)[info.parsedName.GetName()] = info;
        }
        snapshot->valid = true;
        snapshot->availableUpdates = updates;
        current = snapshot;
    }

    void Synchronize(bool) override {}
    UpdateUtil::InfoFilesSnapshotPtr GetSnapshot() override { return current; }
    void ReloadAndNotify() override {}
    bool FindPackage(const UpdateServerLib::V3::PackageParsedName&) override { return false; }
    // Stays Synchronized whatever state a test emits through stateChanged. The two are
    // independent, so only the signal's argument carries Synchronizing or SynchronizeFailed.
    UpdateUtil::SynchronizeType GetSynchronizeState() override { return UpdateUtil::Synchronized; }
    // Only counts the calls. No version is recorded as announced, so a test can raise a balloon
    // for the same version again.
    void MarkUpdatesNotified() override { ++marked; }
    // True even for an empty catalog, so a test that expects no balloon proves that something
    // other than this answer held it back.
    bool HasUnnotifiedUpdates() override { return true; }
    // The catalog is its own signaller: whoever connects through it is reached by the public
    // signals below.
    UpdateUtil::IPackagesInfoStorageSignaller& GetSignaller() override { return *this; }
    void RequestReload() override {}

    // Emitting a boost signal runs the connected slots inside the emitting call, so their direct
    // effects are there when the call returns.
    boost::signals2::connection ConnectSynchronizeStateChanged(const StateSlot& slot) override {
        return stateChanged.connect(slot);
    }
    boost::signals2::connection ConnectUpdatesToNotify(const Slot& slot) override { return toNotify.connect(slot); }
    boost::signals2::connection ConnectPackagesInfoChanged(const Slot& slot) override { return changed.connect(slot); }
    boost::signals2::connection ConnectPackagesInfoReloaded(const Slot& slot) override {
        return reloaded.connect(slot);
    }

    boost::signals2::signal<void(UpdateUtil::SynchronizeType)> stateChanged;
    boost::signals2::signal<void()> toNotify, changed, reloaded;
    UpdateUtil::InfoFilesSnapshotPtr current;
    int marked = 0;
};

// Wires the real window, handlers and manager to the test catalog. Every action that would start
// or quit something appends a word to started instead, so a test compares that list with what it
// expects.
class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        OrvoTray::RegisterTrayResources();
        // The callbacks look up handlers when they run, not here, so the window can be built while
        // handlers is still null. It must exist before the manager and the handlers are used, as
        // both reach it through a function returning window.get().
        window.reset(new OrvoCommon::TrayWindow(
            OrvoTray::LoadTrayString(IDS_TOOLTIP), [this] { handlers->ShowContextMenu(); },
            [this] { handlers->RunDefaultAction(); }, [this] { handlers->Exit(); }));
        ASSERT_TRUE(window->Create(nullptr, nullptr, 0));
        OrvoTray::TrayAppAccess access;
        access.trayWindow = [this] { return window.get(); };
        // Reads the flag at each call, so a test can change blocked after the handlers were built.
        access.isUpdatesBlocked = [this] { return blocked; };
        access.startOrvo = [this] { started.push_back("(none)"); };
        access.startOrvoShowUpdates = [this] { started.push_back("-show_updates"); };
        access.quit = [this] { started.push_back("quit"); };
        handlers.reset(new TrayIconEventHandlers(&catalog, access));
        // The manager's start action records the same word as access.startOrvoShowUpdates, so a
        // balloon click and the update menu commands look alike in started.
        manager.reset(new UpdateNotificationManager(
            &catalog, [this] { started.push_back("-show_updates"); }, [this] { return window.get(); }));
    }
    // Takes the parts down in reverse order of creation: the manager and the handlers go while the
    // window they reach still exists. The pump comes last, for messages still queued. After a
    // failed SetUp the pointers may be null, and reset accepts that.
    void TearDown() override {
        manager.reset();
        handlers.reset();
        window.reset();
        tray_test::Pump();
    }
    std::optional<HeadlessShell::Icon> Icon() { return tray_test::ShownIcon(); }
    // Opens the menu as a click on the icon does and takes the choice.
    platform::shell::MenuModel MenuChoosing(UINT_PTR choice) {
        // The choice has to be queued first, because SendMessage opens the menu and returns only
        // when it has been dealt with. A choice of 0 dismisses the menu; any other is the command
        // id taken.
        tray_test::Shell().QueueMenuChoice(choice);
        window->SendMessage(OrvoCommon::TrayWindow::kCallbackMessage, window->IconId(), WM_CONTEXTMENU);
        return tray_test::Shell().Snapshot().menu;
    }

    // Declared before the objects that hold its address, so it is destroyed after them.
    TestCatalog catalog;
    std::unique_ptr<OrvoCommon::TrayWindow> window;
    std::unique_ptr<TrayIconEventHandlers> handlers;
    std::unique_ptr<UpdateNotificationManager> manager;
    bool blocked = false;
    std::vector<std::string> started;
};

TEST_F(NotificationTest, StateToIconAndTooltip) {
    struct Case {
        const char* name;
        UpdateUtil::SynchronizeType state;
        size_t available;
        UINT icon;  // 0: hidden
        std::wstring tooltip;
    };
    // The state outranks the number of updates: two updates during a check still give the checking
    // icon, and one update after a failure still gives the failure icon. Only Synchronized looks
    // at the count, where 1 and 3 need different Russian word forms.
    const Case cases[] = {
        {"synchronising", UpdateUtil::Synchronizing, 0, IDI_TRAY_SYNCHRONIZING, L"Квилбрэ\nИдёт проверка обновлений."},
        {"synchronising with updates", UpdateUtil::Synchronizing, 2, IDI_TRAY_SYNCHRONIZING,
         L"Квилбрэ\nИдёт проверка обновлений."},
        {"failed", UpdateUtil::SynchronizeFailed, 1, IDI_TRAY_SYNCHRONIZE_FAILED,
         L"Квилбрэ\nОшибка соединения с сервером."},
        {"one update", UpdateUtil::Synchronized, 1, IDI_TRAY_UPDATES_AVAILABLE,
         L"Квилбрэ\nДоступно 1 актуальное обновление."},
        {"three updates", UpdateUtil::Synchronized, 3, IDI_TRAY_UPDATES_AVAILABLE,
         L"Квилбрэ\nДоступно 3 актуальных обновления."},
        {"nothing", UpdateUtil::Synchronized, 0, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::wstring>> packages;
        // Gives each package its own name, so the map keeps them all: 3 yields pkg0-2, pkg1-2 and
        // pkg2-2, and the tooltip says 3.
        for (size_t i = 0; i < c.available; ++i) packages.push_back({"pkg" + std::to_string(i) + "-2", L"P"});
        // The packages go in before the signal, since the signal's slots run at once and must find
        // the new count.
        catalog.SetAvailable(packages);
        catalog.stateChanged(c.state);
        std::optional<HeadlessShell::Icon> icon = Icon();
        // All rows share one window, so the last row finds the icon left by the three updates row
        // and checks that it is taken away, not merely that it was not added.
        if (!c.icon) {
            EXPECT_FALSE(icon) << "idle hides the icon";
            continue;
        }
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->iconResource, c.icon);
        EXPECT_EQ(icon->tip, c.tooltip);
    }
}

TEST_F(NotificationTest, TheIconIsHiddenUntilAnEventSaysOtherwise) {
    EXPECT_FALSE(Icon());
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    catalog.changed();
    ASSERT_TRUE(Icon());
    // The cast gives both sides an unsigned type, as the resource id is a plain integer constant.
    EXPECT_EQ(Icon()->iconResource, static_cast<UINT>(IDI_TRAY_UPDATES_AVAILABLE));
}

TEST_F(NotificationTest, MenuTable) {
    struct Case {
        const char* name;
        bool blocked;
        bool updates;
        std::vector<UINT_PTR> items;  // 0: separator
        UINT defaultId;
    };
    // Blocking wins over available updates: the first row has an update, yet the update item is
    // gone and 94 is the default. Unblocked, the middle item is 95 with updates and 97 without,
    // and only 95 takes over the default.
    const Case cases[] = {
        {"blocked", true, true, {94, 0, 99}, 94},
        {"updates available", false, true, {94, 0, 95, 0, 99}, 95},
        {"no updates", false, false, {94, 0, 97, 0, 99}, 94},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        blocked = c.blocked;
        // Both branches name the vector type because a conditional expression cannot take bare
        // braced lists.
        catalog.SetAvailable(c.updates ? std::vector<std::pair<std::string, std::wstring>>{{"maps-2", L"Карты"}}
                                       : std::vector<std::pair<std::string, std::wstring>>{});
        platform::shell::MenuModel menu = MenuChoosing(0);
        std::vector<UINT_PTR> items;
        // Flattens the menu for comparison: a separator becomes 0, so start, separator, exit reads
        // 94, 0, 99.
        for (const auto& item : menu.items) items.push_back(item.IsSeparator() ? 0 : item.id);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(menu.defaultId, c.defaultId);
        EXPECT_TRUE(started.empty()) << "dismissed";
    }
    // The last row left the catalog empty, so an update is put back before the texts are read.
    // Items 0, 2 and 4 are the commands, with separators at 1 and 3.
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    blocked = false;
    platform::shell::MenuModel menu = MenuChoosing(0);
    EXPECT_EQ(menu.items[0].text, L"Запустить Квилбрэ");
    EXPECT_EQ(menu.items[2].text, L"&Установить обновления");
    EXPECT_EQ(menu.items[4].text, L"Выход");
    catalog.SetAvailable({});
    EXPECT_EQ(MenuChoosing(0).items[2].text, L"Проверить обновления");
}

// The shell holds the menu of the moment for the icon, hidden or not, before any context-menu
// request: it follows the catalog's packages-info-changed event, and UpdateIconMenu (the
// application's call when updates get blocked or unblocked).
TEST_F(NotificationTest, TheIconMenuFollowsTheStateThatShapesIt) {
    // Names what triggers the menu's refresh: Packages emits the catalog's signal, while Start and
    // Block call UpdateIconMenu.
    enum class Change { Start, Packages, Block };
    struct Step {
        const char* name;
        Change change;
        bool blocked;
        bool updates;
        std::vector<UINT_PTR> items;  // 0: separator
        UINT defaultId;
    };
    // The rows build on each other and must stay in order. The update is withdrawn while blocked,
    // where the menu stays 94, 0, 99, so unblocking then shows 97 and not the 95 seen before the
    // block.
    const Step steps[] = {
        {"at the start", Change::Start, false, false, {94, 0, 97, 0, 99}, 94},
        {"updates came", Change::Packages, false, true, {94, 0, 95, 0, 99}, 95},
        {"blocked", Change::Block, true, true, {94, 0, 99}, 94},
        {"the catalog changes while blocked", Change::Packages, true, false, {94, 0, 99}, 94},
        {"unblocked", Change::Block, false, false, {94, 0, 97, 0, 99}, 94},
        {"updates came again", Change::Packages, false, true, {94, 0, 95, 0, 99}, 95},
        {"updates gone", Change::Packages, false, false, {94, 0, 97, 0, 99}, 94},
    };
    // No menu is held for the icon until the first step triggers one, which shows that the steps
    // below create it.
    EXPECT_FALSE(platform::shell::IconMenuOf(tray_test::Shell().Snapshot(), window->m_hWnd, window->IconId()));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Both inputs are set before the trigger, as neither assignment announces anything.
        blocked = step.blocked;
        catalog.SetAvailable(step.updates ? std::vector<std::pair<std::string, std::wstring>>{{"maps-2", L"Карты"}}
                                          : std::vector<std::pair<std::string, std::wstring>>{});
        if (step.change == Change::Packages) {
            catalog.changed();
        } else {
            handlers->UpdateIconMenu();
        }
        if (step.change == Change::Start) {
            EXPECT_FALSE(Icon()) << "the menu is there before the icon";
        }
        const std::optional<platform::shell::MenuModel> found =
            platform::shell::IconMenuOf(tray_test::Shell().Snapshot(), window->m_hWnd, window->IconId());
        ASSERT_TRUE(found);
        const platform::shell::MenuModel menu = *found;
        std::vector<UINT_PTR> items;
        for (const auto& item : menu.items) items.push_back(item.IsSeparator() ? 0 : item.id);
        EXPECT_EQ(items, step.items);
        EXPECT_EQ(menu.defaultId, step.defaultId);
        // The held menu was copied above, before this call opens and dismisses one, so two
        // separately obtained menus are compared, texts included in neither list of ids above.
        EXPECT_TRUE(menu == MenuChoosing(0)) << "the menu a context-menu request opens";
    }
}

TEST_F(NotificationTest, MenuCommands) {
    struct Case {
        UINT_PTR command;
        bool updates;
        const char* expected;
    };
    // The updates column makes the command present in the menu: 95 appears only with updates and
    // 97 only without. Both lead to the same start argument.
    const Case cases[] = {
        {94, true, "(none)"},
        {95, true, "-show_updates"},
        {97, false, "-show_updates"},
        {99, false, "quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        started.clear();
        catalog.SetAvailable(c.updates ? std::vector<std::pair<std::string, std::wstring>>{{"maps-2", L"Карты"}}
                                       : std::vector<std::pair<std::string, std::wstring>>{});
        MenuChoosing(c.command);
        // Compares the whole list, so a command that ran twice or also ran another action would
        // fail.
        EXPECT_EQ(started, std::vector<std::string>{c.expected});
    }
}

TEST_F(NotificationTest, DoubleClickStartsTheMainApplication) {
    struct Case {
        bool blocked;
        bool updates;
        const char* expected;
    };
    // Follows the default item of the menu table: 95 gives -show_updates, 94 gives (none),
    // including when updates exist but are blocked.
    const Case cases[] = {{false, true, "-show_updates"}, {false, false, "(none)"}, {true, true, "(none)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.blocked ? "blocked " : "") + (c.updates ? "updates" : "none"));
        started.clear();
        blocked = c.blocked;
        catalog.SetAvailable(c.updates ? std::vector<std::pair<std::string, std::wstring>>{{"maps-2", L"Карты"}}
                                       : std::vector<std::pair<std::string, std::wstring>>{});
        // Calls the handler that the fixture gave the window as a callback, without sending a
        // mouse message.
        handlers->RunDefaultAction();
        EXPECT_EQ(started, std::vector<std::string>{c.expected});
    }
}

TEST_F(NotificationTest, ABalloonNamesUpToThreeNewPackages) {
    // Four packages, one more than the balloon names: the first three titles appear and the fourth
    // becomes the dots.
    catalog.SetAvailable({{"a-2", L"Альфа"}, {"b-2", L"Бета"}, {"c-2", L"Гамма"}, {"d-2", L"Дельта"}});
    catalog.changed();
    catalog.toNotify();
    std::optional<HeadlessShell::Icon> icon = Icon();
    ASSERT_TRUE(icon && icon->balloonShown);
    EXPECT_EQ(icon->balloonTitle, L"Обновления Квилбрэ");
    EXPECT_EQ(icon->balloonText, L"Доступны обновления: Альфа, Бета, Гамма, ...");
    EXPECT_EQ(icon->balloonTimeout, 10000u);
}

TEST_F(NotificationTest, BalloonEnds) {
    struct Case {
        HeadlessShell::Event end;
        std::vector<std::string> started;
        int marked;
    };
    // A click starts the application and marks the updates as notified, a timeout only marks them,
    // and a close does neither, which leaves them unmarked.
    const Case cases[] = {
        {HeadlessShell::Event::BalloonClick, {"-show_updates"}, 1},
        {HeadlessShell::Event::BalloonTimeout, {}, 1},
        {HeadlessShell::Event::BalloonClose, {}, 0},
    };
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    catalog.changed();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        started.clear();
        catalog.marked = 0;
        // Each row raises a balloon for the same maps-2. That works because the catalog's mark
        // only counts, so an earlier row leaves no record of the version.
        catalog.toNotify();
        ASSERT_TRUE(tray_test::Shell().Deliver(c.end));
        // The outcome is read only after the pump, which lets the window process what the shell's
        // event queued.
        tray_test::Pump();
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(catalog.marked, c.marked);
    }
}

// A second updates-to-notify while the balloon shows (a later reload or synchronisation) names
// the same versions: no second balloon once the first has ended. New versions get their own.
TEST_F(NotificationTest, ABalloonForVersionsQueuedOrShownIsNotShownAgain) {
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    catalog.changed();
    catalog.toNotify();
    // Asks again while the first balloon is showing. Had this been queued, a balloon would appear
    // once the timeout ended the first, and marked could rise above 1.
    catalog.toNotify();
    ASSERT_TRUE(Icon()->balloonShown);
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonTimeout));
    tray_test::Pump();
    EXPECT_FALSE(Icon()->balloonShown) << "the same balloon again";
    EXPECT_EQ(catalog.marked, 1);

    // The earlier balloon has ended, so maps-2 may be shown again. While it shows, maps-3 arrives
    // and waits; the timeout then ends the first and brings up the second.
    catalog.toNotify();
    catalog.SetAvailable({{"maps-3", L"Карты 3"}});
    catalog.toNotify();
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonTimeout));
    tray_test::Pump();
    ASSERT_TRUE(Icon()->balloonShown) << "a higher version is news";
    EXPECT_EQ(Icon()->balloonText, L"Доступны обновления: Карты 3.");
}

TEST_F(NotificationTest, NoBalloonWhenBalloonsAreOffOrNotificationsAreNotWanted) {
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    catalog.changed();
    manager->SetShowBalloons(false);
    catalog.toNotify();
    EXPECT_FALSE(Icon()->balloonShown) << "show-balloons off (automatic installation or blocked)";
    // Turning balloons on again must not replay the request refused above: the next check would
    // see such a balloon.
    manager->SetShowBalloons(true);
    UpdateUtil::RegistryHelper::SetAutoInstall(true);
    UpdateUtil::RegistryHelper::SetShowNotifications(false);
    catalog.toNotify();
    EXPECT_FALSE(Icon()->balloonShown) << "show_notifications off with automatic installation";
    // Automatic installation stays on here, so this shows that it does not silence balloons by
    // itself; it did so only together with notifications switched off.
    UpdateUtil::RegistryHelper::SetShowNotifications(true);
    catalog.toNotify();
    EXPECT_TRUE(Icon()->balloonShown);
}

TEST_F(NotificationTest, AnnouncedVersionsGiveNoBalloon) {
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    catalog.changed();
    // Records this one version as announced in the registry. The catalog still reports unnotified
    // updates, so the silence comes from the check of the version.
    UpdateUtil::RegistryHelper::MarkUpdateNotified(UpdateServerLib::V3::PackageParsedName::Parse("maps-2"));
    catalog.toNotify();
    EXPECT_FALSE(Icon()->balloonShown);
}

TEST_F(NotificationTest, PausedMeansSilent) {
    catalog.SetAvailable({{"maps-2", L"Карты"}});
    catalog.changed();
    // The icon is already shown at this point, so it has to be hidden as well as the manager
    // paused. The three signals that follow would otherwise bring back an icon or a balloon.
    manager->Pause();
    manager->HideIcon();
    catalog.stateChanged(UpdateUtil::Synchronizing);
    catalog.changed();
    catalog.toNotify();
    EXPECT_FALSE(Icon());
}

}  // namespace
