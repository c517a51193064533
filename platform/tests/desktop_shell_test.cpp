// The desktop shell back end: how clicks of a panel become the tray window's events, when a
// desktop counts as reachable, and, inside a desktop session (tests/desktop/desktop_shell_test
// dialogs starts one on a private Xvfb display), the real popup menu and message box driven
// with xdotool as a user would.
#include "platform/shell/desktop_shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/sandbox.h"
#include "platform/messages/timers.h"
#include "platform/shell/click_translator.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/shell.h"

namespace {

using platform::shell::ClickTranslator;
using Event = platform::shell::HeadlessShell::Event;
using Input = ClickTranslator::Input;

// The translator remembers the last single click between calls, so each case gets a fresh one and
// its steps depend on their order. A second activation completes a double click and clears that
// memory, which is why a third one counts as a new click. DoubleActivate yields only the second
// half after a remembered click, but a whole double click on its own.
TEST(ClickTranslator, ActivationsBecomeTheShellsClickEvents) {
    struct Step {
        Input input;
        DWORD at;
        Event expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The double-click time in milliseconds. The limit is inclusive: ticks 1000 and 1500 still
    // pair, 1000 and 1501 do not.
    const UINT time = 500;
    // In the wrapping case the unsigned difference 0x50 - 0xFFFFFF00 is 0x150, or 336 ms, so the
    // pair is still inside the limit.
    const Case cases[] = {
        {"two activations within the double-click time make a double click",
         {{Input::Activate, 1000, Event::Click}, {Input::Activate, 1400, Event::SecondClick}}},
        {"at exactly the double-click time still",
         {{Input::Activate, 1000, Event::Click}, {Input::Activate, 1500, Event::SecondClick}}},
        {"later, two single clicks", {{Input::Activate, 1000, Event::Click}, {Input::Activate, 1501, Event::Click}}},
        {"a third activation starts a new click",
         {{Input::Activate, 1000, Event::Click},
          {Input::Activate, 1100, Event::SecondClick},
          {Input::Activate, 1200, Event::Click}}},
        {"an XEmbed double click after its first click",
         {{Input::Activate, 1000, Event::Click}, {Input::DoubleActivate, 1200, Event::SecondClick}}},
        {"a double click on its own is a whole double click", {{Input::DoubleActivate, 1000, Event::DoubleClick}}},
        {"a context menu in between forgets the first click",
         {{Input::Activate, 1000, Event::Click},
          {Input::ContextMenu, 1100, Event::ContextMenu},
          {Input::Activate, 1200, Event::Click}}},
        {"the tick count wraps",
         {{Input::Activate, 0xFFFFFF00u, Event::Click}, {Input::Activate, 0x00000050u, Event::SecondClick}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClickTranslator clicks;
        for (const Step& step : c.steps) EXPECT_EQ(step.expected, clicks.Translate(step.input, step.at, time));
    }
}

TEST(DesktopShell, ADesktopNeedsADisplayThatAnswersAndASessionBus) {
    struct Case {
        const char* display;
        const char* bus;
        bool reachable;
    };
    // Every row lacks a working display, so none may count as reachable, whether or not a bus
    // address is given.
    const Case cases[] = {
        {nullptr, "unix:path=/nowhere", false},
        {"", "unix:path=/nowhere", false},
        {":32761", "unix:path=/nowhere", false},  // no X server on that number
        {":32761", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + " " + (c.bus ? c.bus : "(unset)"));
        // A null entry stands for an unset variable, which is a different case from one set to
        // empty text.
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.bus ? setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(c.reachable, platform::shell::DesktopReachable());
        // Creating the shell must fail by returning null when there is no desktop. If a row were
        // reachable, the creation would be skipped.
        EXPECT_EQ(nullptr, c.reachable ? nullptr : platform::shell::CreateDesktopShell());
    }
}

TEST(DesktopShell, TestsGetTheHeadlessShell) {
    // The test main asks for it, so a developer's desktop never gets icons from the tests.
    EXPECT_EQ("headless", platform::PlatformSetting("shell"));
    EXPECT_NE(nullptr, platform::shell::Headless());
}

// ---- Inside a desktop session ----

std::string Shell(const std::string& command) {
    // Collects the command's standard output with its line ends. The exit status is dropped, and a
    // pipe that cannot be opened gives empty text, so callers can judge only by the output.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
    }
    return out;
}

// The first visible window that xdotool finds with the search arguments, waiting up to 10 s.
std::string WaitForWindow(const std::string& search) {
    // 100 tries with pauses of 100 ms make the 10 s; the run time of xdotool comes on top.
    for (int i = 0; i < 100; ++i) {
        // Errors are discarded because a window that is not there yet is the normal case while
        // waiting.
        std::string found = Shell("xdotool search --onlyvisible " + search + " 2>/dev/null | head -n 1");
        // The line end is cut off because the id is pasted into the middle of further commands.
        if (!found.empty()) return found.substr(0, found.find('\n'));
        usleep(100 * 1000);
    }
    return "";
}

const UINT kCallback = WM_APP + 1;
std::vector<LPARAM> g_callbacks;  // the main thread's

// The tray event arrives in lParam. The vector needs no lock, since a window procedure runs on the
// thread that created the window, and that is also the one that reads it.
LRESULT WINAPI RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kCallback) g_callbacks.push_back(lParam);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Gives each test a window that records tray callbacks. The tests need a real desktop, so they are
// skipped unless the session's variable is set.
class DesktopDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ORVO_TEST_DESKTOP_SESSION") == nullptr)
            GTEST_SKIP() << "needs the desktop session of tests/desktop/desktop_shell_test dialogs";
        // Inside the session a headless shell would make the tests wait for windows that never
        // appear.
        ASSERT_EQ(nullptr, platform::shell::Headless()) << "the session must give the desktop shell";
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = L"DesktopDialogsWindow";
        // The result is not checked: TearDown leaves the class registered, so a later test in the
        // same process finds the name already taken.
        RegisterClassExW(&wc);
        hwnd = CreateWindowExW(0, L"DesktopDialogsWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(hwnd);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no window was made.
        if (hwnd) DestroyWindow(hwnd);
        g_callbacks.clear();
    }
    // Dispatches the thread's messages until the window got the callback event (10 s at most).
    bool WaitForCallback(LPARAM event) {
        // 1000 rounds of 10 ms. The window procedure gets posted messages only when this thread
        // dispatches them, so a plain sleep would never see the event.
        for (int i = 0; i < 1000; ++i) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            // Searches everything recorded, since the event may have come before the wait began or
            // ahead of others.
            for (LPARAM got : g_callbacks) {
                if (got == event) return true;
            }
            Sleep(10);
        }
        return false;
    }
    HWND hwnd = nullptr;
};

TEST_F(DesktopDialogs, ThePopupMenuShowsAtTheCursorAndReturnsTheChosenCommand) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 94, L"Запустить Квилбрэ");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 97, L"Проверить обновления");
    AppendMenuW(menu, MF_STRING, 99, L"Выход");
    // FALSE means that 94 is a command id and not a position in the menu.
    SetMenuDefaultItem(menu, 94, FALSE);
    // The pointer is moved first because the menu's place is taken from it and checked again
    // through the window geometry.
    Shell("xdotool mousemove 300 200");
    POINT at{};
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(300, at.x);
    EXPECT_EQ(200, at.y);

    struct Case {
        const char* keys;
        UINT_PTR chosen;
    };
    // The grayed item is skipped; Escape dismisses.
    const Case cases[] = {{"Down Return", 94}, {"Down Down Return", 99}, {"Escape", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        std::string geometry;
        // TrackPopupMenu blocks this thread until the menu closes, so the key presses have to come
        // from another one.
        std::thread user([&] {
            const std::string window = WaitForWindow("--classname orvo-tray-notify");
            if (window.empty()) return;
            geometry = Shell("xdotool getwindowgeometry --shell " + window);
            Shell(std::string("xdotool key ") + c.keys);
        });
        // TPM_RETURNCMD turns the return value into the chosen id instead of a plain success flag.
        const BOOL chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr);
        user.join();
        // The join before this makes geometry readable without a lock; empty text means that the
        // menu window was never found.
        ASSERT_NE("", geometry) << "no menu appeared";
        // The line end in the searched text keeps a position such as X=3000 from matching.
        EXPECT_NE(std::string::npos, geometry.find("X=300\n")) << geometry;
        EXPECT_EQ(c.chosen, static_cast<UINT_PTR>(chosen));
    }
    DestroyMenu(menu);
}

TEST_F(DesktopDialogs, TheMessageBoxIsADialogThatWaitsForTheUser) {
    bool seen = false;
    std::thread user([&] {
        // The anchors demand the exact title, so a window that merely contains these words is not
        // taken for the dialog.
        const std::string window = WaitForWindow("--name '^Обновление Квилбрэ$'");
        seen = !window.empty();
        // Return reaches only the focused window, so the focus is set and waited for first; the
        // key then presses the OK button.
        if (seen) Shell("xdotool windowfocus --sync " + window + " key Return");
    });
    // Messages posted meanwhile are dispatched (the modal loop goes on).
    PostMessageW(hwnd, WM_USER + 5, 0, 0);
    const int answer = MessageBoxW(hwnd, L"Идёт обновление Квилбрэ. Попробуйте запустить позже.", L"Обновление Квилбрэ",
                                   MB_OK | MB_ICONWARNING);
    user.join();
    EXPECT_TRUE(seen) << "no dialog appeared";
    EXPECT_EQ(IDOK, answer);
    MSG msg;
    // The message was posted before the box opened. Its absence from the queue shows that the
    // box's own loop dispatched it; PM_NOREMOVE only looks.
    EXPECT_FALSE(PeekMessageW(&msg, hwnd, WM_USER + 5, WM_USER + 5, PM_NOREMOVE)) << "the posted message waited";
}

// With no server to show the balloon, the shell must still report it as shown and then as timed
// out, so a caller that waits for the end of a balloon is not left hanging.
TEST_F(DesktopDialogs, WithoutANotificationServerABalloonTimesOut) {
    NOTIFYICONDATAW data{};
    data.cbSize = NOTIFYICONDATAW_V2_SIZE;
    data.hWnd = hwnd;
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = kCallback;
    wcscpy(data.szTip, L"Квилбрэ");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // Only the balloon fields count in this change. The window and uID still name the icon added
    // above, whose tip and callback message stay in force.
    data.uFlags = NIF_INFO;
    wcscpy(data.szInfoTitle, L"Обновления Квилбрэ");
    wcscpy(data.szInfo, L"Доступны обновления: Москва.");
    // A short time in milliseconds, well inside the 10 s that WaitForCallback allows.
    data.DUMMYUNIONNAME.uTimeout = 200;
    data.dwInfoFlags = NIIF_USER;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_TRUE(WaitForCallback(NIN_BALLOONTIMEOUT));
    // Compares the whole record, so an extra event or the reverse order fails as well.
    EXPECT_EQ(std::vector<LPARAM>({NIN_BALLOONSHOW, NIN_BALLOONTIMEOUT}), g_callbacks);
    // The icon is removed while its window still exists, because TearDown destroys the window
    // afterwards.
    Shell_NotifyIconW(NIM_DELETE, &data);
}

}  // namespace
