// The tray icon window on the headless shell: the click table, the balloon queue, the tooltip,
// hiding and showing, the end of the session; and the version check behind the balloon icon.
#include "tray/tray_window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tray/tests/tray_test_support.h"
#include "tray/tray_resources.h"
#include "tray/windows_version.h"

namespace {

using OrvoCommon::TrayWindow;
using platform::shell::HeadlessShell;

// The three callbacks and the balloons' callbacks append a word to the shared list of actions, so
// a test can compare both which actions ran and in what order. Events reach the window in two
// ways: Notify and ClickTimerFires send the message and return once it is handled, while events
// delivered through the headless shell need the test to pump before it checks.
class TrayWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        OrvoTray::RegisterTrayResources();
        window.reset(new TrayWindow(
            L"Квилбрэ", [this] { actions.push_back("click"); }, [this] { actions.push_back("double"); },
            [this] { actions.push_back("exit"); }));
        ASSERT_TRUE(window->Create(nullptr, nullptr, 0));
        // The icon and the empty tooltip are set while nothing is shown yet; each test decides
        // itself when to call ShowIcon.
        window->SetIcon(nullptr, IDI_TRAY_UPDATES_AVAILABLE);
        window->SetTooltip(L"");
    }
    void TearDown() override {
        // The callbacks write to the list of actions, which is declared after the window and so
        // would be destroyed before it. Resetting here ends the window while the list still
        // exists.
        window.reset();
        // Takes messages left on the thread, which the next test shares.
        tray_test::Pump();
    }
    // What the shell posts for a mouse or balloon event, handled at once.
    void Notify(LPARAM event) { window->SendMessage(TrayWindow::kCallbackMessage, window->IconId(), event); }
    // Stands in for the timer running out, so the click tests need no real waiting.
    void ClickTimerFires() { window->SendMessage(WM_TIMER, TrayWindow::kClickTimer, 0); }
    HeadlessShell::State State() { return tray_test::Shell().Snapshot(); }
    TrayWindow::Balloon MakeBalloon(const std::string& name) {
        TrayWindow::Balloon balloon;
        // Widening character by character is right only for ASCII names.
        balloon.title = L"title " + std::wstring(name.begin(), name.end());
        balloon.text = L"text " + std::wstring(name.begin(), name.end());
        balloon.timeout = 10000;
        // The name is captured by value because the callback runs long after this call has
        // returned.
        balloon.on_user_click = [this, name] { actions.push_back("clicked " + name); };
        balloon.on_timeout = [this, name] { actions.push_back("timed out " + name); };
        return balloon;
    }

    std::unique_ptr<TrayWindow> window;
    std::vector<std::string> actions;
};

TEST_F(TrayWindowTest, TheIconIsAddedOnlyByShowIcon) {
    EXPECT_TRUE(State().icons.empty()) << "no icon handle at WM_CREATE";
    window->ShowIcon();
    std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->iconResource, static_cast<UINT>(IDI_TRAY_UPDATES_AVAILABLE));
    EXPECT_EQ(icon->tip, L"Квилбрэ");
    // With this version the shell reports WM_CONTEXTMENU to the callback message, the event that
    // the click table's menu row relies on.
    EXPECT_EQ(icon->version, NOTIFYICON_VERSION);
    EXPECT_EQ(icon->id, window->IconId());
}

TEST_F(TrayWindowTest, ClickTable) {
    window->ShowIcon();
    struct Case {
        const char* name;
        std::vector<LPARAM> events;  // 0 stands for timer 704 firing
        std::vector<std::string> actions;
    };
    // The button press, not the release, starts a pending click, and the timer turns it into an
    // action. In the double click row the press leaves a click pending, WM_LBUTTONDBLCLK replaces
    // it with "double", and the timer then finds nothing, so "click" must not follow. In the menu
    // row only one of the three events acts, and without the timer.
    const Case cases[] = {
        {"single click acts when the timer fires", {WM_LBUTTONDOWN, WM_LBUTTONUP, 0}, {"click"}},
        {"nothing before the timer", {WM_LBUTTONDOWN, WM_LBUTTONUP}, {}},
        {"double click only", {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP, 0}, {"double"}},
        {"two slow clicks give two clicks", {WM_LBUTTONDOWN, 0, WM_LBUTTONDOWN, 0}, {"click", "click"}},
        {"a second press while pending is one click", {WM_LBUTTONDOWN, WM_LBUTTONDOWN, 0}, {"click"}},
        {"a double click without a pending click does nothing", {WM_LBUTTONDBLCLK}, {}},
        {"context menu acts at once", {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, {"click"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        actions.clear();
        for (LPARAM event : c.events) event ? Notify(event) : ClickTimerFires();
        EXPECT_EQ(actions, c.actions);
        ClickTimerFires();  // leaves nothing pending for the next case
        actions.clear();
    }
}

TEST_F(TrayWindowTest, ASingleClickActsAfterTwiceTheDoubleClickTimeByItself) {
    // A short double click time keeps the test quick. Here the window's real timer has to fire,
    // unlike in the click table, so the test must pump.
    setenv("ORVO_DOUBLE_CLICK_TIME", "5", 1);
    window->ShowIcon();
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::Click));
    EXPECT_TRUE(tray_test::PumpUntil([this] { return !actions.empty(); }));
    EXPECT_EQ(actions, std::vector<std::string>{"click"});
    unsetenv("ORVO_DOUBLE_CLICK_TIME");
}

TEST_F(TrayWindowTest, ADoubleClickFromTheShellRunsOnlyTheDoubleClickAction) {
    setenv("ORVO_DOUBLE_CLICK_TIME", "5", 1);
    window->ShowIcon();
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::DoubleClick));
    // The click timer runs out without a click action.
    EXPECT_FALSE(tray_test::PumpUntil([this] { return actions.size() > 1; }, 300));
    EXPECT_EQ(actions, std::vector<std::string>{"double"});
    unsetenv("ORVO_DOUBLE_CLICK_TIME");
}

TEST_F(TrayWindowTest, NotificationsOfAnotherIconOrADisabledWindowAreIgnored) {
    window->ShowIcon();
    window->SendMessage(TrayWindow::kCallbackMessage, window->IconId() + 1, WM_CONTEXTMENU);
    EnableWindow(window->m_hWnd, FALSE);
    Notify(WM_CONTEXTMENU);
    EXPECT_TRUE(actions.empty());
    EnableWindow(window->m_hWnd, TRUE);
    // The same event now acts, which shows that the silence before came from the disabled window
    // and not from the event.
    Notify(WM_CONTEXTMENU);
    EXPECT_EQ(actions, std::vector<std::string>{"click"});
}

TEST_F(TrayWindowTest, BalloonsAreShownOneAfterTheOtherOldestFirst) {
    window->ShowIcon();
    window->ShowBalloon(MakeBalloon("A"));
    window->ShowBalloon(MakeBalloon("B"));
    window->ShowBalloon(MakeBalloon("C"));
    std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
    ASSERT_TRUE(icon && icon->balloonShown);
    EXPECT_EQ(icon->balloonTitle, L"title A");
    EXPECT_EQ(icon->balloonTimeout, 10000u);
    // NIIF_USER puts the program's own icon in the balloon, which Windows supports from XP Service
    // Pack 2 on; hence the version test at the end of the file.
    EXPECT_EQ(icon->balloonFlags, static_cast<DWORD>(NIIF_USER));

    // Each way of ending a balloon brings up the next in the queue. The click ends A and shows B,
    // the timeout ends B and shows C, and the close ends C and leaves the queue empty. Only the
    // first two run a callback.
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonClick));
    tray_test::Pump();
    EXPECT_EQ(State().icons.at(0).balloonText, L"text B");
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonTimeout));
    tray_test::Pump();
    EXPECT_EQ(State().icons.at(0).balloonText, L"text C");
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonClose));
    tray_test::Pump();
    EXPECT_FALSE(State().icons.at(0).balloonShown);
    EXPECT_EQ(actions, (std::vector<std::string>{"clicked A", "timed out B"})) << "closing runs no action";
}

TEST_F(TrayWindowTest, WhileBalloonsAreQueuedIconAndTooltipWaitForTheBalloonLogic) {
    window->ShowIcon();
    window->ShowBalloon(MakeBalloon("A"));
    window->SetIcon(nullptr, IDI_TRAY_SYNCHRONIZING);
    window->SetTooltip(L"Идёт проверка обновлений.");
    // The shell still has the old icon: the new one and the tooltip are held back so as not to
    // disturb the balloon. They go out together once A ends and no other balloon waits.
    EXPECT_EQ(State().icons.at(0).iconResource, static_cast<UINT>(IDI_TRAY_UPDATES_AVAILABLE));
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonTimeout));
    tray_test::Pump();
    HeadlessShell::Icon icon = State().icons.at(0);
    EXPECT_EQ(icon.iconResource, static_cast<UINT>(IDI_TRAY_SYNCHRONIZING));
    EXPECT_EQ(icon.tip, L"Квилбрэ\nИдёт проверка обновлений.");
    EXPECT_FALSE(icon.balloonShown);
}

TEST_F(TrayWindowTest, ABalloonLostWithItsIconLetsTheNextOneShow) {
    window->ShowIcon();
    window->ShowBalloon(MakeBalloon("A"));
    window->HideIcon();
    // Hiding the icon takes A's balloon with it. Pumping lets the window handle any notice of that
    // before B is added; if A still headed the queue, B would wait behind it and not be shown.
    tray_test::Pump();
    window->ShowIcon();
    window->ShowBalloon(MakeBalloon("B"));
    std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
    ASSERT_TRUE(icon && icon->balloonShown);
    EXPECT_EQ(icon->balloonText, L"text B");
    EXPECT_TRUE(actions.empty()) << "a closed balloon runs no action";
}

TEST_F(TrayWindowTest, ABalloonEndWithAnEmptyQueueOnlyLogs) {
    window->ShowIcon();
    // No balloon was queued, so there is no callback to run and the handler must cope with an
    // empty queue.
    Notify(NIN_BALLOONTIMEOUT);
    Notify(NIN_BALLOONUSERCLICK);
    EXPECT_TRUE(actions.empty());
}

TEST_F(TrayWindowTest, TheTooltipIsCutTo127Characters) {
    window->ShowIcon();
    window->SetTooltip(std::wstring(200, L'ж'));
    const std::wstring tip = State().icons.at(0).tip;
    // The shell's tip field holds 128 characters including the terminating zero. The title's 7
    // letters and the line break take 8, so 119 of the 200 letters remain.
    EXPECT_EQ(tip.size(), 127u);
    EXPECT_EQ(tip.substr(0, 8), L"Квилбрэ\n");
    window->SetTooltip(L"");
    // With no tooltip text the title stands alone, without a trailing line break.
    EXPECT_EQ(State().icons.at(0).tip, L"Квилбрэ");
}

TEST_F(TrayWindowTest, HideAndShowAgainKeepTheCurrentIconAndTooltip) {
    window->ShowIcon();
    window->HideIcon();
    EXPECT_TRUE(State().icons.empty());
    // No icon is in the shell now, so the window itself must remember both values until ShowIcon
    // adds it again.
    window->SetIcon(nullptr, IDI_TRAY_SYNCHRONIZE_FAILED);
    window->SetTooltip(L"Ошибка соединения с сервером.");
    window->ShowIcon();
    std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->iconResource, static_cast<UINT>(IDI_TRAY_SYNCHRONIZE_FAILED));
    EXPECT_EQ(icon->tip, L"Квилбрэ\nОшибка соединения с сервером.");
}

TEST_F(TrayWindowTest, EndOfSessionAndCloseCallExitAndCloseDestroysTheWindow) {
    window->ShowIcon();
    // The answer TRUE lets the session end. The query itself runs no action, as the single "exit"
    // after the next message shows.
    EXPECT_EQ(window->SendMessage(WM_QUERYENDSESSION, 0, 0), TRUE);
    // FALSE tells a window that the session is not ending after all; the exit action runs even so.
    window->SendMessage(WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(actions, std::vector<std::string>{"exit"}) << "whatever WPARAM says";
    window->SendMessage(WM_CLOSE, 0, 0);
    EXPECT_EQ(actions, (std::vector<std::string>{"exit", "exit"}));
    // TearDown later resets an object whose window is already destroyed, so its destructor must
    // cope with that.
    EXPECT_EQ(window->m_hWnd, nullptr);
    EXPECT_TRUE(State().icons.empty()) << "WM_DESTROY removed the icon";
}

TEST(WindowsVersion, XpServicePackTwoOrLater) {
    struct Case {
        DWORD platform, major, minor;
        const wchar_t* pack;
        bool expected;
    };
    // Versions above 5.1 pass whatever the pack says, and 5.0 fails even with pack 4. For 5.1
    // itself the pack decides: the words match in any letter case and the whole number counts, so
    // 12 passes although its first digit alone would be below 2. "Update 2" has the number but not
    // the words. The platform is checked too: 6.0 fails when it is not NT.
    const Case cases[] = {
        {VER_PLATFORM_WIN32_NT, 6, 1, L"", true},
        {VER_PLATFORM_WIN32_NT, 5, 2, L"", true},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"Service Pack 2", true},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"service pack 3", true},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"Service Pack 1", false},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"Service Pack 12", true},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"Update 2", false},
        {VER_PLATFORM_WIN32_NT, 5, 1, L"", false},
        {VER_PLATFORM_WIN32_NT, 5, 0, L"Service Pack 4", false},
        {VER_PLATFORM_WIN32_WINDOWS, 6, 0, L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_wstring(c.major) + L"." + std::to_wstring(c.minor) + L" " + c.pack);
        OSVERSIONINFOW info{};
        info.dwPlatformId = c.platform;
        info.dwMajorVersion = c.major;
        info.dwMinorVersion = c.minor;
        // The field holds 128 characters with the terminating zero, so the pack of a new row must
        // be shorter than that.
        wcscpy(info.szCSDVersion, c.pack);
        EXPECT_EQ(OrvoCommon::IsWinXPSP2OrLater(info), c.expected);
    }
    EXPECT_TRUE(OrvoCommon::IsWinXPSP2OrLater()) << "the platform stands in for a newer system";
}

}  // namespace
