// The shell calls on the headless back end: the icon and its balloons, the callback messages the
// shell posts, popup menus with their modal loop, message boxes, icons from the resources, and
// the control channel across processes.
#include "platform/shell/shell.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/process.h"
#include "platform/base/sandbox.h"
#include "platform/resources/resources.h"
#include "platform/shell/control_channel.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::shell::HeadlessShell;

// Messages from WM_APP upwards are left to applications, so this value cannot be mistaken for a
// system message in IconProc.
const UINT kCallback = WM_APP + 1;
const UINT kIconId = 7;

// One callback as the window receives it: wParam carries the icon's uID, and lParam carries the
// mouse or balloon message itself.
struct Callback {
    WPARAM id;
    LPARAM event;
};

// A window procedure runs on the thread that created the window, so IconProc fills the same
// thread's lists that the test reads, and no lock is needed. The lists outlive a fixture, which is
// why TearDown empties them.
thread_local std::vector<Callback> t_callbacks;
thread_local std::vector<UINT> t_commands;

// Records callbacks and menu commands, then passes the message on to the default handling in
// either case. Nothing appears in the lists until a test dispatches its queue, through Pump, a
// GetMessageW loop or the loop inside TrackPopupMenu.
LRESULT WINAPI IconProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kCallback) t_callbacks.push_back({wParam, lParam});
    if (msg == WM_COMMAND) t_commands.push_back(static_cast<UINT>(wParam));
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The static initializer registers the class on the first call and is skipped later, since
// registering the same class name twice fails. EXPECT_TRUE is used because an ASSERT cannot stand
// in a function that returns a value. The caller owns the window and must destroy it.
HWND MakeWindow() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = IconProc;
        wc.lpszClassName = L"ShellTestWindow";
        return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    return CreateWindowExW(0, L"ShellTestWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// Handles what is already queued and returns without waiting. Tests that depend on something
// arriving later, from a timer or another process, therefore loop on GetMessageW instead.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// The array is static so that its bytes stay valid after the call returns. Both ids must be
// registered before an icon is loaded, so SetUp calls this ahead of LoadImageW.
void RegisterIcons() {
    static const char art[] = "icon";
    platform::RegisterResource(MAKEINTRESOURCEW(317), RT_GROUP_ICON, art, sizeof art);
    platform::RegisterResource(MAKEINTRESOURCEW(324), RT_GROUP_ICON, art, sizeof art);
}

// Gives a test its own window and a filled-in icon structure, but does not add the icon: tests
// that need one call NIM_ADD themselves, and others check what happens without it.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterIcons();
        hwnd = MakeWindow();
        ASSERT_TRUE(hwnd);
        shell = platform::shell::Headless();
        ASSERT_TRUE(shell);
        // The version 2 size is smaller than the full structure that data holds.
        // StructureSizeAndMessageAreChecked adds the icon with the full size as well, so both must
        // be accepted.
        data.cbSize = NOTIFYICONDATAW_V2_SIZE;
        data.hWnd = hwnd;
        data.uID = kIconId;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kCallback;
        data.hIcon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(317), IMAGE_ICON, 16, 16, LR_SHARED));
        wcscpy(data.szTip, L"Квилбрэ");
    }
    // The icon goes before the window that owns it. The result of NIM_DELETE is not checked,
    // because some tests have already deleted the icon or never added it.
    void TearDown() override {
        Shell_NotifyIconW(NIM_DELETE, &data);
        DestroyWindow(hwnd);
        t_callbacks.clear();
        t_commands.clear();
    }
    // Sets uFlags to NIF_INFO alone, so the modify leaves icon, tip and callback message as they
    // were. The change stays in data: a later NIM_MODIFY without new flags sends the balloon
    // again, which the timeout test relies on. The icon must have been added before.
    void ShowBalloon(const wchar_t* title, const wchar_t* text) {
        data.uFlags = NIF_INFO;
        wcscpy(data.szInfoTitle, title);
        wcscpy(data.szInfo, text);
        data.DUMMYUNIONNAME.uTimeout = 10000;
        data.dwInfoFlags = NIIF_USER;
        ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    }
    // Builds three items at positions 0 to 2: command 94, a separator and command 99. The FALSE
    // makes SetMenuDefaultItem look for 94 as an id and not as a position. The caller destroys the
    // menu.
    HMENU MakeMenu() {
        HMENU menu = CreatePopupMenu();
        EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 94, L"Запустить Квилбрэ"));
        EXPECT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
        EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 99, L"Выход"));
        EXPECT_TRUE(SetMenuDefaultItem(menu, 94, FALSE));
        return menu;
    }

    HWND hwnd = nullptr;
    HeadlessShell* shell = nullptr;
    NOTIFYICONDATAW data{};
};

TEST_F(ShellTest, IconAddModifyDeleteFollowsTheState) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // The window and uID together identify an icon, so a second add with the same pair must fail
    // and leave one icon in the snapshot.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)) << "the same icon twice";
    HeadlessShell::State state = shell->Snapshot();
    ASSERT_EQ(state.icons.size(), 1u);
    EXPECT_EQ(state.icons[0].iconResource, 317u);
    EXPECT_EQ(state.icons[0].tip, L"Квилбрэ");

    data.uFlags = NIF_ICON | NIF_TIP;
    data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(324));
    wcscpy(data.szTip, L"Квилбрэ\nДоступно 2 актуальных обновления.");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    state = shell->Snapshot();
    EXPECT_EQ(state.icons[0].iconResource, 324u);
    EXPECT_EQ(state.icons[0].tip, L"Квилбрэ\nДоступно 2 актуальных обновления.");

    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_TRUE(shell->Snapshot().icons.empty());
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "no icon to modify";

    // The lines are counted from the end because others may stand before them. The failed second
    // add and the failed modify must write nothing, or these three positions would shift.
    std::vector<std::string> lines = shell->Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "icon add id=7 icon=317 tip=\"Квилбрэ\"");
    // This line names the new icon and tip. The line break in the tip is written as a backslash
    // and n, which keeps the record on one line.
    EXPECT_EQ(lines[lines.size() - 2], "icon modify icon=324 tip=\"Квилбрэ\\nДоступно 2 актуальных обновления.\"");
    EXPECT_EQ(lines.back(), "icon delete id=7");
}

TEST_F(ShellTest, AModifyThatChangesNothingWritesNoLine) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    size_t before = shell->Lines().size();
    // The structure is the same as for NIM_ADD, so the call succeeds but has nothing to report.
    // The log thus shows changes, not calls.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_EQ(shell->Lines().size(), before);
}

TEST_F(ShellTest, StructureSizeAndMessageAreChecked) {
    // 100 matches no known size of the structure, and 9 below is not a NIM_ message. Both calls
    // must also leave no icon behind, or the last add would fail as a duplicate.
    data.cbSize = 100;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    data.cbSize = sizeof(NOTIFYICONDATAW);
    EXPECT_FALSE(Shell_NotifyIconW(9, &data));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
}

TEST_F(ShellTest, EventsArePostedToTheIconWindowAsTheShellPostsThem) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    struct Case {
        HeadlessShell::Event event;
        std::vector<LPARAM> posted;
    };
    // These are the sequences Windows sends to an icon. In a double click the second press arrives
    // as WM_LBUTTONDBLCLK in place of another WM_LBUTTONDOWN, and a release follows it, so four
    // messages come for two clicks.
    const Case cases[] = {
        {HeadlessShell::Event::Click, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {HeadlessShell::Event::DoubleClick, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
        {HeadlessShell::Event::ContextMenu, {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.event));
        t_callbacks.clear();
        // Deliver posts the messages instead of calling the window, so t_callbacks stays empty
        // until Pump dispatches them.
        ASSERT_TRUE(shell->Deliver(c.event));
        Pump();
        ASSERT_EQ(t_callbacks.size(), c.posted.size());
        for (size_t i = 0; i < c.posted.size(); ++i) {
            EXPECT_EQ(t_callbacks[i].id, kIconId);
            EXPECT_EQ(t_callbacks[i].event, c.posted[i]);
        }
    }
}

TEST_F(ShellTest, ABalloonIsShownUntilAnEventEndsIt) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    std::string error;
    // The icon is there but has no balloon yet, so the event is refused and the reason is returned
    // in error.
    EXPECT_FALSE(shell->Deliver(HeadlessShell::Event::BalloonClick, &error));
    EXPECT_EQ(error, "no balloon");

    const HeadlessShell::Event ends[] = {HeadlessShell::Event::BalloonClick, HeadlessShell::Event::BalloonTimeout,
                                         HeadlessShell::Event::BalloonClose};
    const LPARAM posted[] = {NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE};
    // The passes share one icon, so they also check that a new balloon can be shown after any of
    // the three endings.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        t_callbacks.clear();
        ShowBalloon(L"Обновления Квилбрэ", L"Доступны обновления: A.");
        HeadlessShell::Icon icon = shell->Snapshot().icons.at(0);
        EXPECT_TRUE(icon.balloonShown);
        EXPECT_EQ(icon.balloonTitle, L"Обновления Квилбрэ");
        EXPECT_EQ(icon.balloonTimeout, 10000u);
        EXPECT_EQ(icon.balloonFlags, static_cast<DWORD>(NIIF_USER));
        ASSERT_TRUE(shell->Deliver(ends[i]));
        // The snapshot changes as soon as Deliver returns, while the callbacks still wait in the
        // queue. Pump then brings two of them: the show event from ShowBalloon and the one for
        // this ending.
        EXPECT_FALSE(shell->Snapshot().icons.at(0).balloonShown);
        Pump();
        ASSERT_EQ(t_callbacks.size(), 2u);
        EXPECT_EQ(t_callbacks[0].event, NIN_BALLOONSHOW);
        EXPECT_EQ(t_callbacks[1].event, posted[i]);
    }
}

TEST_F(ShellTest, DeletingTheIconEndsItsBalloon) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ShowBalloon(L"T", L"text");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    Pump();
    ASSERT_EQ(t_callbacks.size(), 2u);
    EXPECT_EQ(t_callbacks[1].event, NIN_BALLOONHIDE);
    std::vector<std::string> lines = shell->Lines();
    // The balloon is ended before the icon is removed, so its line stands just before the final
    // icon delete line. The window hears of it as NIN_BALLOONHIDE, as when the user closes a
    // balloon.
    EXPECT_EQ(lines[lines.size() - 2], "balloon end close");
}

TEST_F(ShellTest, AnEmptyBalloonTextClearsTheBalloon) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ShowBalloon(L"T", L"text");
    // NIF_INFO with an empty szInfo is the Shell_NotifyIconW way to remove a balloon. The log has
    // its own wording for this, apart from the balloon end lines used for a user's action or a
    // timeout.
    ShowBalloon(L"", L"");
    EXPECT_FALSE(shell->Snapshot().icons.at(0).balloonShown);
    EXPECT_EQ(shell->Lines().back(), "balloon clear");
}

TEST_F(ShellTest, WithoutAnIconNothingIsDelivered) {
    std::string error;
    EXPECT_FALSE(shell->Deliver(HeadlessShell::Event::Click, &error));
    EXPECT_EQ(error, "no icon");
}

TEST_F(ShellTest, TrackPopupMenuReturnsTheChosenCommand) {
    HMENU menu = MakeMenu();
    // 94 and 99 are items of the menu, 0 stands for closing it without a choice, and 55 is no
    // item. The last two both make TrackPopupMenu return 0, so the caller cannot tell them apart.
    const UINT_PTR choices[] = {94, 99, 0, 55};
    const BOOL expected[] = {94, 99, 0, 0};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The choice has to be queued first, because TrackPopupMenu runs its own loop and does not
        // return until the menu has closed.
        shell->QueueMenuChoice(choices[i]);
        EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, 0, 0, 0, hwnd, nullptr), expected[i]);
        EXPECT_FALSE(shell->Snapshot().menuOpen);
    }
    // The snapshot still describes the last menu after it has closed. Its items include the
    // separator, hence three and not two.
    HeadlessShell::State state = shell->Snapshot();
    EXPECT_EQ(state.menu.defaultId, 94u);
    ASSERT_EQ(state.menu.items.size(), 3u);
    EXPECT_TRUE(state.menu.items[1].IsSeparator());
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
}

TEST_F(ShellTest, WithoutReturnCmdTheChoiceIsPostedAsWmCommand) {
    HMENU menu = MakeMenu();
    shell->QueueMenuChoice(99);
    // Without TPM_RETURNCMD the result says whether the call worked and not which item was chosen.
    // The id 99 travels in the wParam of a posted WM_COMMAND, so it arrives with Pump.
    EXPECT_TRUE(TrackPopupMenu(menu, 0, 0, 0, 0, hwnd, nullptr));
    Pump();
    EXPECT_EQ(t_commands, std::vector<UINT>{99});
    DestroyMenu(menu);
}

TEST_F(ShellTest, TheMenuLoopDispatchesMessagesAndEndsOnQuit) {
    HMENU menu = MakeMenu();
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(PostMessageW(hwnd, kCallback, 1, 2));
    // The quit is requested after the callback was posted, so the menu's loop first dispatches the
    // callback and then meets WM_QUIT. It closes the menu with 0 and must put the quit back with
    // its code 3, or the program's outer loop would never end.
    PostQuitMessage(3);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, hwnd, nullptr), 0);
    ASSERT_EQ(t_callbacks.size(), 1u) << "the message queued before the menu was dispatched";
    MSG msg;
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0) << "WM_QUIT is posted again";
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(shell->Lines().back(), "menu close 0");
    DestroyMenu(menu);
}

TEST_F(ShellTest, ABalloonEndsAfterItsTimeout) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ShowBalloon(L"T", L"first");
    ShowBalloon(L"T", L"second");
    // uFlags is still NIF_INFO from ShowBalloon, so this modify shows the second balloon a third
    // time, now for 20 milliseconds. It replaces the balloon with the 10000 millisecond limit,
    // which would otherwise keep the loop waiting.
    data.DUMMYUNIONNAME.uTimeout = 20;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    std::vector<LPARAM> events;
    orvo_test::QuitWatchdog watchdog("balloon timeout");
    // GetMessageW returns 0 for WM_QUIT, so a quit fails the assertion instead of being taken for
    // an event. The list is emptied after each dispatch, so a message that brings no callback adds
    // nothing to events.
    while (events.empty() || events.back() != NIN_BALLOONTIMEOUT) {
        MSG msg;
        ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
        DispatchMessageW(&msg);
        if (!t_callbacks.empty()) events.push_back(t_callbacks.back().event);
        t_callbacks.clear();
    }
    // Three shows and one timeout: replacing a balloon announces the new one but reports no end
    // for the old one.
    EXPECT_EQ(events, (std::vector<LPARAM>{NIN_BALLOONSHOW, NIN_BALLOONSHOW, NIN_BALLOONSHOW, NIN_BALLOONTIMEOUT}));
    EXPECT_FALSE(shell->Snapshot().icons.at(0).balloonShown);
    EXPECT_EQ(shell->Lines().back(), "balloon end timeout");
    EXPECT_EQ(platform::shell::ExecuteControlCommand(*shell, "balloon-timeout"), "error no balloon");
}

TEST_F(ShellTest, AThreadMessageEndsTheMenuAndIsTakenNextInOrder) {
    HMENU menu = MakeMenu();
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(PostMessageW(hwnd, kCallback, 1, 2));
    // A message posted to the thread has no window, so dispatching it from the menu's loop would
    // lose it. The menu closes instead and leaves it in the queue. The higher number is posted
    // first, so the check below proves posting order and not order by number.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0));
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, hwnd, nullptr), 0);
    EXPECT_EQ(t_callbacks.size(), 1u) << "the window's message before them was dispatched";
    EXPECT_FALSE(shell->Snapshot().menuOpen);
    EXPECT_EQ(shell->Lines().back(), "menu close 0");
    for (UINT expected : {WM_USER + 2, WM_USER + 1}) {
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, nullptr);
        EXPECT_EQ(msg.message, expected);
    }
    DestroyMenu(menu);
}

TEST_F(ShellTest, MenuCallsCheckTheirHandles) {
    HMENU menu = MakeMenu();
    EXPECT_FALSE(SetMenuDefaultItem(menu, 95, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MENU_ITEM_NOT_FOUND));
    // With TRUE the second argument is a position. Position 1 is the separator, which cannot be
    // the default, while position 2 is command 99. In the call before, 95 was an id that the menu
    // does not have.
    EXPECT_FALSE(SetMenuDefaultItem(menu, 1, TRUE)) << "a separator";
    EXPECT_TRUE(SetMenuDefaultItem(menu, 2, TRUE));
    EXPECT_EQ(GetMenuItemCount(menu), 3);
    DestroyMenu(menu);
    // The handle is no longer valid after DestroyMenu, so appending and tracking both fail. For
    // TrackPopupMenu that result is 0, the same value as a dismissed menu.
    EXPECT_FALSE(AppendMenuW(menu, MF_STRING, 1, L"x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    EXPECT_FALSE(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, hwnd, nullptr));
}

TEST_F(ShellTest, TheIconMenuIsACopyKeptPerIconUntilTakenBack) {
    // Counts the log lines that begin with the prefix. compare cuts its range at the end of the
    // string, so a line shorter than the prefix simply does not match.
    auto linesStartingWith = [this](const std::string& prefix) {
        int n = 0;
        for (const std::string& line : shell->Lines()) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    };
    // Taken as a baseline because the log may already hold such lines, so the check below looks at
    // the difference.
    const int before = linesStartingWith("icon menu ");
    HMENU menu = MakeMenu();
    // Before the icon is added, and kept while the handle changes and goes.
    ASSERT_TRUE(platform::shell::SetIconMenu(hwnd, kIconId, kCallback, menu));
    EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 95, L"&Установить обновления"));
    ASSERT_TRUE(platform::shell::SetIconMenu(hwnd, kIconId, kCallback, menu));  // the same: no line
    EXPECT_EQ(linesStartingWith("icon menu ") - before, 2);
    EXPECT_EQ(shell->Lines().back(),
              "icon menu id=7 default=94 items=94 \"Запустить Квилбрэ\" | - | 99 \"Выход\" | 95 "
              "\"&Установить обновления\"");
    EXPECT_TRUE(DestroyMenu(menu));
    // The icon is added and deleted after the menu's handle is gone. The kept menu must survive
    // both, as it belongs to the pair of window and icon id and not to a visible icon.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    HeadlessShell::State state = shell->Snapshot();
    const std::optional<platform::shell::MenuModel> kept = platform::shell::IconMenuOf(state, hwnd, kIconId);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->items.size(), 4u);
    EXPECT_EQ(kept->defaultId, 94u);
    EXPECT_FALSE(platform::shell::IconMenuOf(state, hwnd, kIconId + 1)) << "another icon of the window";

    // Checked handles; a bad one changes nothing.
    EXPECT_FALSE(platform::shell::SetIconMenu(hwnd, kIconId, kCallback, menu));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    // A null menu normally takes the kept one back, but the window is checked all the same, and a
    // null window is refused.
    EXPECT_FALSE(platform::shell::SetIconMenu(nullptr, kIconId, kCallback, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(platform::shell::IconMenuOf(shell->Snapshot(), hwnd, kIconId));

    // Taken back; and the menu of a window that went is dropped with the next call.
    ASSERT_TRUE(platform::shell::SetIconMenu(hwnd, kIconId, kCallback, nullptr));
    EXPECT_EQ(shell->Lines().back(), "icon menu id=7 none");
    EXPECT_FALSE(platform::shell::IconMenuOf(shell->Snapshot(), hwnd, kIconId));
    HWND other = MakeWindow();
    HMENU second = MakeMenu();
    // The icon id is the same as before but the window differs, so this is an entry of its own.
    // Destroying the window leaves it behind, and the next SetIconMenu call removes it, so one
    // entry remains.
    ASSERT_TRUE(platform::shell::SetIconMenu(other, kIconId, kCallback, second));
    DestroyWindow(other);
    ASSERT_TRUE(platform::shell::SetIconMenu(hwnd, kIconId, kCallback, second));
    state = shell->Snapshot();
    ASSERT_EQ(state.iconMenus.size(), 1u);
    EXPECT_EQ(state.iconMenus.front().hwnd, hwnd);
    DestroyMenu(second);
}

TEST_F(ShellTest, AMessageBoxIsRecordedAndAnswered) {
    EXPECT_EQ(MessageBoxW(nullptr, L"Идёт обновление Квилбрэ. Попробуйте запустить позже.", L"Квилбрэ",
                          MB_OK | MB_ICONWARNING | MB_TASKMODAL),
              IDOK);
    // The type is the sum of the flags: MB_TASKMODAL is 0x2000, MB_ICONWARNING is 0x30 and MB_OK
    // is 0, which gives 0x2030.
    EXPECT_EQ(
        shell->Lines().back(),
        "messagebox type=0x2030 caption=\"Квилбрэ\" text=\"Идёт обновление Квилбрэ. Попробуйте запустить позже.\"");
}

TEST_F(ShellTest, IconsComeFromTheResources) {
    HICON shared = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(317), IMAGE_ICON, 16, 16, LR_SHARED));
    EXPECT_EQ(shared, LoadIconW(nullptr, MAKEINTRESOURCEW(317))) << "one shared handle per resource";
    EXPECT_EQ(platform::shell::IconResourceId(shared), 317u);
    EXPECT_FALSE(DestroyIcon(shared)) << "shared icons stay";
    // Without LR_SHARED the caller gets a handle of its own and has to destroy it. After that the
    // handle no longer leads to a resource, so IconResourceId returns 0.
    HICON own = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(317), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(own, shared);
    EXPECT_TRUE(DestroyIcon(own));
    EXPECT_EQ(platform::shell::IconResourceId(own), 0u);
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(999), IMAGE_ICON, 16, 16, LR_SHARED), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(ShellTest, LastInputFollowsTheUsersEvents) {
    LASTINPUTINFO info{};
    EXPECT_FALSE(GetLastInputInfo(&info)) << "cbSize unset";
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetLastInputInfo(&info));
    // Holds only as long as no user event has reached the shell before, so this check must stand
    // ahead of the Deliver call.
    EXPECT_EQ(info.dwTime, 0u) << "no input yet";
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    DWORD before = GetTickCount();
    ASSERT_TRUE(shell->Deliver(HeadlessShell::Event::Click));
    ASSERT_TRUE(GetLastInputInfo(&info));
    // Unsigned subtraction keeps the comparison right across a wrap. With before at 0xFFFFFFF0,
    // the input at 0xFFFFFFFA and after at 0x00000005, the distances are 10 and 21, and the check
    // holds.
    const DWORD after = GetTickCount();
    // Between the input and now, also across a wrap of the tick count.
    EXPECT_LE(info.dwTime - before, after - before)
        << "input at " << info.dwTime << ", between " << before << " and " << after;
}

TEST_F(ShellTest, DoubleClickTimeIsASetting) {
    EXPECT_EQ(GetDoubleClickTime(), 500u);
    // The changes take effect without a restart, so the variable is read again on later calls. A
    // value that is not a number counts as unset and gives the default of 500 milliseconds.
    setenv("ORVO_DOUBLE_CLICK_TIME", "40", 1);
    EXPECT_EQ(GetDoubleClickTime(), 40u);
    setenv("ORVO_DOUBLE_CLICK_TIME", "junk", 1);
    EXPECT_EQ(GetDoubleClickTime(), 500u);
    unsetenv("ORVO_DOUBLE_CLICK_TIME");
}

TEST_F(ShellTest, ControlCommandsActOnTheShell) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    struct Case {
        const char* command;
        const char* reply;
    };
    // The commands run in this process without the socket. They share one icon, and state comes
    // last to show that the click and the refused commands changed neither the icon nor the menu.
    const Case cases[] = {
        {"click", "ok"},
        {"balloon-click", "error no balloon"},
        {"menu dismiss", "error no menu is open"},
        {"menu x", "error menu takes a command id or dismiss"},
        {"reboot", "error unknown command"},
        {"state", "ok icon=317 tip=\"Квилбрэ\" balloon=none menu=closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(platform::shell::ExecuteControlCommand(*shell, c.command), c.reply);
    }
}

// A second process acts as the user through the control channel.
ORVO_TEST_CHILD(SendCommands) {
    // Exits with 0 when all replies begin with ok, and with 1 at the first command that could not
    // be sent or was refused. The parent sees nothing of the reply but this code.
    for (const std::string& command : args) {
        std::string reply;
        if (!platform::shell::SendControlCommand(command, &reply) || reply.compare(0, 2, "ok") != 0) return 1;
    }
    return 0;
}

// Takes a command and the reply it must get, with "menu 99" and "ok" as defaults. Exit code 1
// means the command was not sent and 2 means the reply differed, so a failed Wait check in the
// parent shows which it was.
ORVO_TEST_CHILD(ChooseFromMenu) {
    const std::string command = args.empty() ? "menu 99" : args[0];
    const std::string expected = args.size() < 2 ? "ok" : args[1];
    std::string reply;
    if (!platform::shell::SendControlCommand(command, &reply)) return 1;
    return reply == expected ? 0 : 2;
}

TEST_F(ShellTest, AnotherProcessClicksThroughTheControlChannel) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ShowBalloon(L"T", L"text");
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("SendCommands", {"double-click", "balloon-click"});
    ASSERT_EQ(child.Wait(), 0);
    // The child has finished by now and its events wait in the queue. They come out in the order
    // they were posted: the balloon's show event, the four messages of the double click, then the
    // balloon click.
    Pump();
    std::vector<LPARAM> events;
    for (const Callback& c : t_callbacks) events.push_back(c.event);
    EXPECT_EQ(events, (std::vector<LPARAM>{NIN_BALLOONSHOW, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK,
                                           WM_LBUTTONUP, NIN_BALLOONUSERCLICK}));
}

TEST_F(ShellTest, AMenuChoiceFromAnotherProcessOpensTheContextMenuFirst) {
    struct Case {
        const char* command;
        const char* reply;
        BOOL chosen;
    };
    const Case cases[] = {
        {"menu 99", "ok", 99},
        // The menu the command opened does not stay open.
        {"menu 55", "error the menu has no command 55", 0},
    };
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    HMENU menu = MakeMenu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        t_callbacks.clear();
        // The child must run alongside this loop: its command makes the shell ask for the menu,
        // and the reply depends on the menu this process opens. Waiting for the child before
        // TrackPopupMenu would leave both sides waiting.
        orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("ChooseFromMenu", {c.command, c.reply});
        // The shell posts the context-menu events; the window answers them with the menu.
        orvo_test::QuitWatchdog watchdog("context-menu event");
        while (t_callbacks.empty() || t_callbacks.back().event != WM_CONTEXTMENU) {
            MSG msg;
            ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
            DispatchMessageW(&msg);
        }
        // Choosing 99 returns that id. For 55 the child gets the error and the menu closes with 0,
        // so the user interface is not left blocked by a wrong id.
        EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, 0, 0, 0, hwnd, nullptr), c.chosen);
        EXPECT_FALSE(shell->Snapshot().menuOpen);
        EXPECT_EQ(child.Wait(), 0);
    }
    DestroyMenu(menu);
}

TEST_F(ShellTest, WithoutAnIconTheCommandsSaySo) {
    struct Case {
        const char* command;
        const char* reply;
    };
    // Asking for the state is no error without an icon, while the commands that act on one are
    // refused. The menu command fails here because no menu was handed over with SetIconMenu
    // either.
    const Case cases[] = {
        {"state", "ok no icon menu=closed"},
        {"click", "error no icon"},
        {"context-menu", "error no icon"},
        {"menu 99", "error no icon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(platform::shell::ExecuteControlCommand(*shell, c.command), c.reply);
    }
}

TEST_F(ShellTest, TheChannelServesFromTheShellsStartBeforeAnyIcon) {
    // SetUp has already called Headless, and that alone must be enough for another process to get
    // an answer: this test neither adds an icon nor dispatches messages.
    orvo_test::ChildProcess child =
        orvo_test::ChildProcess::Start("ChooseFromMenu", {"state", "ok no icon menu=closed"});
    EXPECT_EQ(child.Wait(), 0);
}

// A notification area that shows the menu handed for an icon offers it while no icon is shown:
// asking for it brings the window WM_CONTEXTMENU alone, through the callback message handed.
TEST_F(ShellTest, WithoutAnIconAMenuChoiceOpensTheMenuHandedForTheIcon) {
    HMENU menu = MakeMenu();
    ASSERT_TRUE(platform::shell::SetIconMenu(hwnd, kIconId, kCallback, menu));
    orvo_test::ChildProcess child = orvo_test::ChildProcess::Start("ChooseFromMenu", {"menu 99", "ok"});
    orvo_test::QuitWatchdog watchdog("context-menu event");
    // Stops at the first callback, which must be WM_CONTEXTMENU. With a shown icon a right-button
    // press and release would come before it, but here there is no icon the user could have
    // clicked.
    while (t_callbacks.empty()) {
        MSG msg;
        ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
        DispatchMessageW(&msg);
    }
    ASSERT_EQ(t_callbacks.size(), 1u);
    EXPECT_EQ(t_callbacks[0].id, kIconId);
    EXPECT_EQ(t_callbacks[0].event, WM_CONTEXTMENU);
    // The window answers the request by opening the menu, and the choice 99 sent by the child is
    // applied to it. The child is waited for afterwards, since its reply depends on this call.
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, 0, 0, 0, hwnd, nullptr), 99);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(shell->Snapshot().icons.empty());
    DestroyMenu(menu);
}

TEST(ShellControlChannel, CommandsAreKnownWithTheirArguments) {
    struct Case {
        const char* command;
        bool known;
    };
    // An argument is refused where the command takes none, and menu needs either a number or
    // dismiss. The ten digits of 1234567890 are refused although the value would fit into 32 bits.
    const Case cases[] = {
        {"state", true},        {"click", true},   {"balloon-close", true}, {"menu 99", true},
        {"menu dismiss", true}, {"menu", false},   {"menu x", false},       {"menu 1234567890", false},
        {"state now", false},   {"reboot", false}, {"--help", false},       {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(platform::shell::IsControlCommand(c.command), c.known);
    }
    const std::string help = platform::shell::ControlCommandsHelp();
    for (const char* form : {"state", "double-click", "balloon-timeout", "menu <id>", "menu dismiss"}) {
        EXPECT_NE(help.find(form), std::string::npos) << form;
    }
}

// A client for a root where no notifier ever ran (a mistyped ORVO_PLATFORM_ROOT) makes nothing.
TEST(ShellControlChannel, AClientMakesNothingWhereNoNotifierRuns) {
    orvo_test::TempDir dir("orvo-no-notifier");
    // Names a path inside the temporary folder without creating it, so the final stat can tell
    // whether the client made anything there.
    const std::string root = dir.file("mistyped");
    const std::string sandbox = platform::SandboxRoot();
    setenv("ORVO_PLATFORM_ROOT", root.c_str(), 1);
    std::string reply;
    const bool sent = platform::shell::SendControlCommand("state", &reply);
    // The path is worked out from the current root, so it has to be fetched while the variable
    // still names the mistyped one. The variable is set back before the checks, so they already
    // run with the sandbox's own root.
    const std::string socket = platform::shell::ControlSocketPath();
    setenv("ORVO_PLATFORM_ROOT", sandbox.c_str(), 1);
    EXPECT_FALSE(sent);
    EXPECT_EQ(reply, "no notifier serves " + root + "/shell/control.sock");
    EXPECT_EQ(socket, root + "/shell/control.sock");
    struct stat st;
    EXPECT_NE(stat(root.c_str(), &st), 0) << "made " << root;
}

TEST_F(ShellTest, SilentConnectionsHoldNoOtherClientBack) {
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::shell::ControlSocketPath();
    // Strictly less leaves room for the terminating zero, which the copy below includes through
    // size() + 1.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Fewer silent connections than the channel keeps waiting, and more than that.
    for (int count : {10, 40}) {
        SCOPED_TRACE(count);
        // These sockets connect and send nothing. They stay open until the real client has its
        // answer, so the channel has to serve it while they are still waiting.
        std::vector<int> silent;
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            silent.push_back(fd);
        }
        // Far below the channel's wait for a silent client's command.
        std::string reply;
        EXPECT_TRUE(platform::shell::SendControlCommand("state", &reply, 3000)) << reply;
        EXPECT_EQ(reply.compare(0, 8, "ok icon="), 0) << reply;
        for (int fd : silent) close(fd);
    }
}

// A plain TEST on purpose: the fixture would start the shell in SetUp, and the channel would then
// be served.
TEST(ShellControlChannel, WithoutAServingProcessTheClientSaysSo) {
    std::string reply;
    EXPECT_FALSE(platform::shell::SendControlCommand("state", &reply));
    EXPECT_NE(reply.find("no notifier serves"), std::string::npos) << reply;
}

// An icon on a window of its own, removed with the window when it goes.
struct IconOnWindow {
    // The members are initialized before this body runs, so hwnd is already a live window here. No
    // uID, icon or tip is set, so the log shows id=0 icon=0 and an empty tip. A failed add is kept
    // in added, because a constructor cannot hold an ASSERT.
    IconOnWindow() {
        data.cbSize = sizeof data;
        data.hWnd = hwnd;
        data.uFlags = NIF_MESSAGE;
        data.uCallbackMessage = kCallback;
        added = Shell_NotifyIconW(NIM_ADD, &data);
    }
    // The icon is deleted while its window still exists, the same order as in TearDown.
    ~IconOnWindow() {
        Shell_NotifyIconW(NIM_DELETE, &data);
        DestroyWindow(hwnd);
    }
    HWND hwnd = MakeWindow();
    NOTIFYICONDATAW data{};
    bool added = false;
};

TEST(ShellControlChannel, TheShellFolderIsPrivate) {
    IconOnWindow icon;
    ASSERT_TRUE(icon.added);
    struct stat st;
    ASSERT_EQ(stat(platform::LocationPath(platform::Location::Shell).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be exactly 0700, so group
    // and others have no access to the folder that holds the socket and the log.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(platform::shell::ControlSocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    std::string log = orvo_test::ReadFileBytes(platform::LocationPath(platform::Location::Shell) + "/shell.log");
    // Lines in the file begin with the process id, unlike those from Lines(), so the search finds
    // this process's own entry even if others write to the same log.
    EXPECT_NE(log.find(std::to_string(GetCurrentProcessId()) + " icon add id=0 icon=0 tip=\"\""), std::string::npos)
        << log;
}

TEST(ShellControlChannel, AShellFolderAnotherUserMadeFirstIsPassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    const std::string planted = platform::LocationPath(platform::Location::Shell);
    ASSERT_TRUE(platform::EnsureDirectory(planted, 0777));
    // The umask can take bits away when a folder is created, for example leaving 0755 with a umask
    // of 022. The separate chmod makes the folder writable for everyone in any case.
    ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    // Must come after the folder has been prepared, because adding the icon brings up the shell,
    // which then has to find the folder already owned by someone else.
    IconOnWindow icon;
    ASSERT_TRUE(icon.added);
    // Nothing of this user's goes into the other user's folder, and the channel still serves.
    const std::string socket = platform::shell::ControlSocketPath();
    // Cuts the path at its last slash to get the socket's folder, which must differ from the
    // planted one. The missing shell.log below shows the same for the log.
    EXPECT_NE(socket.substr(0, socket.find_last_of('/')), planted);
    struct stat st;
    EXPECT_NE(stat((planted + "/shell.log").c_str(), &st), 0);
    std::string reply;
    EXPECT_TRUE(platform::shell::SendControlCommand("state", &reply, 3000)) << reply;
}

}  // namespace
