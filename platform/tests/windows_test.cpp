// Window classes and hidden windows: registration, creation messages, destruction, window data.
#include "platform/messages/windows.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/base/process.h"
#include "tests/support/last_error.h"

namespace {

// One message as TestProc saw it; createParams stays null except for WM_CREATE.
struct Seen {
    UINT msg;
    LPVOID createParams;
};

// Kept per thread, as a window's messages arrive on the thread that created it. It is not emptied
// between tests, so each test clears it just before the step it checks.
thread_local std::vector<Seen> t_seen;
// What TestProc answers to the two creation messages. A test that changes these must set them
// back, or later creations on this thread fail.
thread_local LRESULT t_ncCreateAnswer = TRUE;
thread_local LRESULT t_createAnswer = 0;

LRESULT WINAPI TestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Seen seen{msg, nullptr};
    if (msg == WM_NCCREATE || msg == WM_CREATE) {
        // LPARAM points to a CREATESTRUCTW only for these two messages, so the cast must stay
        // inside this branch.
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        seen.createParams = cs->lpCreateParams;
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
            // Returns before anything is recorded, so WM_NCCREATE is missing from the lists the
            // tests compare. The user data set above is the trace it leaves.
            return t_ncCreateAnswer;
        }
        t_seen.push_back(seen);
        return t_createAnswer;
    }
    // Recorded before the default handling, because that may send further messages from inside the
    // call: WM_CLOSE has to stand ahead of the WM_DESTROY it causes.
    t_seen.push_back(seen);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

std::vector<UINT> SeenMessages() {
    std::vector<UINT> out;
    for (const Seen& s : t_seen) out.push_back(s.msg);
    return out;
}

// Registers afresh (a class left from an earlier test in this process is dropped first).
ATOM Register(const wchar_t* name, int wndExtra = 0, bool fresh = true) {
    // The result is ignored, since on first use there is no such class to drop. Passing fresh as
    // false skips this, which lets a test run into a duplicate name.
    if (fresh) UnregisterClassW(name, nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TestProc;
    wc.cbWndExtra = wndExtra;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name;
    return RegisterClassExW(&wc);
}

// By default the window hangs under HWND_MESSAGE; tests about parents pass NULL or a real window
// instead.
HWND Create(const wchar_t* cls, HWND parent = HWND_MESSAGE, LPVOID param = nullptr, DWORD style = 0) {
    return CreateWindowExW(0, cls, L"", style, 0, 0, 0, 0, parent, nullptr, GetModuleHandleW(nullptr), param);
}

}  // namespace

TEST(WindowsTest, ClassRegistration) {
    ATOM atom = Register(L"WindowsTestClass");
    ASSERT_NE(atom, 0);
    // Names are compared without letter case.
    SetLastError(0);
    // A duplicate is refused even when only the letter case differs.
    EXPECT_EQ(Register(L"WINDOWSTESTCLASS", 0, false), 0);
    EXPECT_LAST_ERROR(ERROR_CLASS_ALREADY_EXISTS);

    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    EXPECT_TRUE(GetClassInfoExW(nullptr, L"windowstestclass", &info));
    EXPECT_EQ(info.lpfnWndProc, &TestProc);
    // The lookup used lower case, but the name comes back as it was registered.
    EXPECT_EQ(std::wstring(info.lpszClassName), L"WindowsTestClass");

    // The atom stands for the name.
    HWND hwnd = Create(MAKEINTATOM(atom));
    ASSERT_NE(hwnd, nullptr);
    SetLastError(0);
    // The class cannot go while the window created through its atom exists; once that window is
    // destroyed, the same call succeeds.
    EXPECT_FALSE(UnregisterClassW(L"WindowsTestClass", nullptr));
    EXPECT_LAST_ERROR(ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(UnregisterClassW(L"windowsTESTclass", nullptr));
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassW(L"WindowsTestClass", nullptr));
    EXPECT_LAST_ERROR(ERROR_CLASS_DOES_NOT_EXIST);
    SetLastError(0);
    // A missing class gives a different error here than when it is unregistered.
    EXPECT_EQ(Create(L"WindowsTestClass"), nullptr);
    EXPECT_LAST_ERROR(ERROR_CANNOT_FIND_WND_CLASS);
    // Registering again after unregistering works.
    EXPECT_NE(Register(L"WindowsTestClass"), 0);

    WNDCLASSEXW bad{};
    // One byte short of the real structure: any other size than the exact one may mean a different
    // layout, and this one is refused.
    bad.cbSize = sizeof(bad) - 1;
    bad.lpfnWndProc = TestProc;
    bad.lpszClassName = L"Bad";
    EXPECT_EQ(RegisterClassExW(&bad), 0);
    // Everything but the name is zero, so the missing window procedure is what makes the
    // registration fail.
    WNDCLASSW noProc{};
    noProc.lpszClassName = L"NoProc";
    EXPECT_EQ(RegisterClassW(&noProc), 0);
}

TEST(WindowsTest, CreationMessagesCarryTheCreateParameter) {
    ASSERT_NE(Register(L"WindowsCreate"), 0);
    // Only the address of marker matters; it must arrive unchanged in both creation messages.
    int marker = 0;
    t_seen.clear();
    HWND hwnd = Create(L"WindowsCreate", HWND_MESSAGE, &marker);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindow(hwnd));
    ASSERT_EQ(SeenMessages(), (std::vector<UINT>{WM_CREATE}));
    EXPECT_EQ(t_seen[0].createParams, &marker);
    // TestProc stores this during WM_NCCREATE, which proves that the message came and carried the
    // parameter too.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&marker));
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
    // HWND_MESSAGE is a marker and not a window, so it is not reported as a parent.
    EXPECT_EQ(GetParent(hwnd), nullptr);

    t_seen.clear();
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_LAST_ERROR(ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowsTest, RefusedCreation) {
    ASSERT_NE(Register(L"WindowsRefuse"), 0);
    t_seen.clear();
    // With -1 the window already exists fully, so it goes through both destruction messages before
    // Create returns null.
    t_createAnswer = -1;
    EXPECT_EQ(Create(L"WindowsRefuse"), nullptr);
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    t_createAnswer = 0;

    t_seen.clear();
    // Refused one step earlier, the window gets no WM_CREATE and therefore no WM_DESTROY either,
    // only the final WM_NCDESTROY.
    t_ncCreateAnswer = FALSE;
    EXPECT_EQ(Create(L"WindowsRefuse"), nullptr);
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_NCDESTROY}));
    t_ncCreateAnswer = TRUE;
    // This would fail with ERROR_CLASS_HAS_WINDOWS if either refused window were still counted.
    EXPECT_TRUE(UnregisterClassW(L"WindowsRefuse", nullptr));  // nothing of it is left
}

TEST(WindowsTest, CloseDestroysThroughTheDefaultProcedure) {
    ASSERT_NE(Register(L"WindowsClose"), 0);
    HWND hwnd = Create(L"WindowsClose", nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(DefWindowProcW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
    t_seen.clear();
    // Posting only queues the message; the window lives until DispatchMessageW hands it to
    // TestProc, which passes it on to DefWindowProcW.
    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    MSG msg;
    // PeekMessageW does not wait, so a lost message fails the test instead of hanging it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
}

TEST(WindowsTest, ChildWindowsGoWithTheirParent) {
    ASSERT_NE(Register(L"WindowsFamily"), 0);
    HWND parent = Create(L"WindowsFamily", nullptr);
    HWND child = Create(L"WindowsFamily", parent, nullptr, WS_CHILD);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(GetParent(child), parent);
    SetLastError(0);
    // A made-up handle that belongs to no window: the creation is refused instead of going ahead
    // without a parent.
    EXPECT_EQ(Create(L"WindowsFamily", reinterpret_cast<HWND>(0x4321)), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_WINDOW_HANDLE);
    ASSERT_TRUE(DestroyWindow(parent));
    EXPECT_FALSE(IsWindow(child));
}

TEST(WindowsTest, OnlyTheOwnerThreadDestroys) {
    ASSERT_NE(Register(L"WindowsOwner"), 0);
    HWND hwnd = Create(L"WindowsOwner");
    // Starts as TRUE so that the check below passes only if the other thread really stored a
    // failure.
    BOOL result = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        SetLastError(0);
        result = DestroyWindow(hwnd);
        // The last error belongs to the thread, so it has to be fetched here and carried out in a
        // variable.
        error = GetLastError();
        // Window data may be read and written from any thread.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 77);
    });
    other.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 77);
    // The refused attempt did no harm: the owner can still destroy the window.
    EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(WindowsTest, WindowDataAndSubclassing) {
    // Room for two LONG_PTR values, so with 8-byte values the valid offsets for them are 0 to 8.
    ASSERT_NE(Register(L"WindowsData", 2 * static_cast<int>(sizeof(LONG_PTR))), 0);
    HWND hwnd = Create(L"WindowsData");
    ASSERT_NE(hwnd, nullptr);
    // Any nonzero value would do; it shows that the setter itself clears the last error.
    SetLastError(5);
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 11), 0);  // previous value 0 ...
    EXPECT_EQ(GetLastError(), 0u);                             // ... and no failure
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 12), 11);
    // The second slot. The previous value 0 shows that the extra bytes start out zeroed.
    EXPECT_EQ(SetWindowLongPtrW(hwnd, static_cast<int>(sizeof(LONG_PTR)), -5), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, static_cast<int>(sizeof(LONG_PTR))), -5);
    SetLastError(0);
    // This offset is the first one past the extra bytes. The returned 0 could also be a stored
    // value, so only the last error marks the failure.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, 2 * static_cast<int>(sizeof(LONG_PTR))), 0);
    EXPECT_LAST_ERROR(ERROR_INVALID_INDEX);

    // Static, so that the lambda can use it without a capture; a lambda with captures would not
    // convert to WNDPROC.
    static thread_local int subclassCalls;
    subclassCalls = 0;
    WNDPROC sub = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_USER + 1) {
            ++subclassCalls;
            return 5;
        }
        // Everything else still goes to TestProc, which is why the destruction messages appear in
        // t_seen at the end.
        return CallWindowProcW(TestProc, h, m, w, l);
    };
    auto previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
    EXPECT_EQ(previous, &TestProc);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 0, 0), 5);
    EXPECT_EQ(subclassCalls, 1);
    t_seen.clear();
    DestroyWindow(hwnd);
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
}

TEST(WindowsTest, EnabledAndVisibleFlags) {
    ASSERT_NE(Register(L"WindowsFlags"), 0);
    HWND hwnd = Create(L"WindowsFlags");
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    t_seen.clear();
    EXPECT_FALSE(EnableWindow(hwnd, FALSE));  // was enabled
    EXPECT_FALSE(IsWindowEnabled(hwnd));
    EXPECT_TRUE(EnableWindow(hwnd, FALSE));  // was disabled already; no second WM_ENABLE
    // Two calls to disable, but one message: WM_ENABLE is sent only when the state changes.
    EXPECT_EQ(SeenMessages(), (std::vector<UINT>{WM_ENABLE}));
    EXPECT_TRUE(EnableWindow(hwnd, TRUE));
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    // FALSE is not an error here; it says that the window was hidden before the call.
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    DestroyWindow(hwnd);
    // A destroyed handle counts as not enabled, although the window was enabled when it went.
    EXPECT_FALSE(IsWindowEnabled(hwnd));
}

namespace {

// A framework window that records what reaches its message map.
class MapWindow : public CWindowImpl<MapWindow, CWindow, CWinTraits<WS_POPUP, WS_EX_TOOLWINDOW>> {
public:
    // The vector is borrowed and must outlive the object, as OnFinalMessage still writes to it.
    explicit MapWindow(std::vector<UINT>* finals = nullptr) : finals_(finals) {}

    BOOL ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM, LRESULT& result, DWORD) override {
        // Holds from the very first message on, so m_hWnd is already set when WM_NCCREATE arrives.
        EXPECT_EQ(hwnd, m_hWnd);
        seen.push_back(msg);
        if (msg == WM_USER + 1) {
            result = static_cast<LRESULT>(wParam * 2);
            return TRUE;
        }
        // The order matters: Detach needs the living object, and after the delete no member may be
        // touched. result refers to the caller's variable, so it can still be set.
        if (msg == WM_USER + 2 && deleteOnMessage) {
            Detach();  // the window outlives the object
            delete this;
            result = 5;
            return TRUE;
        }
        return FALSE;  // WM_CLOSE and the rest: default handling
    }
    void OnFinalMessage(HWND hwnd) override {
        // The handle is cleared before this call, so the parameter is the only way left to learn
        // which window ended.
        EXPECT_EQ(nullptr, m_hWnd);
        finalWindow = hwnd;
        if (finals_) finals_->push_back(WM_NCDESTROY);
        // Has to come last, since it destroys the members used above.
        if (deleteOnFinal) delete this;
    }

    std::vector<UINT> seen;
    HWND finalWindow = nullptr;
    // Either flag may be set only on an object made with new, because both end in delete this.
    bool deleteOnFinal = false;
    bool deleteOnMessage = false;

private:
    std::vector<UINT>* finals_;
};

class OtherWindow : public CWindowImpl<OtherWindow> {
public:
    // Declines every message, so this window lives by the default handling alone.
    BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) override { return FALSE; }
};

}  // namespace

TEST(WindowImplTest, MessageMapDefaultHandlingAndFinalMessage) {
    MapWindow window;
    HWND hwnd = window.Create();
    ASSERT_NE(nullptr, hwnd);
    EXPECT_EQ(hwnd, window.m_hWnd);
    EXPECT_TRUE(window.IsWindow());
    EXPECT_EQ(static_cast<LONG>(WS_POPUP), GetWindowLongW(hwnd, GWL_STYLE));  // the traits' styles
    EXPECT_EQ(static_cast<LONG>(WS_EX_TOOLWINDOW), GetWindowLongW(hwnd, GWL_EXSTYLE));
    EXPECT_EQ(0, GetWindowLongPtrW(hwnd, GWLP_USERDATA));  // left to the program
    EXPECT_EQ(WM_NCCREATE, window.seen.front());
    // The map doubles WPARAM: 21 goes in and 42 comes back through result.
    EXPECT_EQ(42, window.SendMessage(WM_USER + 1, 21));

    // Unhandled WM_CLOSE goes to the default handling, which destroys the window.
    window.SendMessage(WM_CLOSE);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(nullptr, window.m_hWnd);
    EXPECT_EQ(hwnd, window.finalWindow);
    EXPECT_EQ(WM_NCDESTROY, window.seen.back());

    // Two classes of their own; a second window of the same class works.
    OtherWindow other;
    MapWindow again;
    ASSERT_NE(nullptr, other.Create());
    // Styles given here take the place of those in the traits: WS_POPUP is gone from the check
    // below.
    ASSERT_NE(nullptr, again.Create(nullptr, L"title", WS_CHILD | WS_DISABLED));
    EXPECT_EQ(static_cast<LONG>(WS_CHILD | WS_DISABLED), GetWindowLongW(again.m_hWnd, GWL_STYLE));
    EXPECT_TRUE(other.DestroyWindow());
    EXPECT_TRUE(again.DestroyWindow());
}

TEST(WindowImplTest, ObjectsMayDeleteThemselves) {
    std::vector<UINT> finals;
    auto* onFinal = new MapWindow(&finals);
    onFinal->deleteOnFinal = true;
    HWND first = onFinal->Create();
    ASSERT_NE(nullptr, first);
    // From here on onFinal dangles; the handle and the finals vector are what the test may still
    // use.
    EXPECT_TRUE(DestroyWindow(first));  // OnFinalMessage deletes the object
    EXPECT_EQ(std::vector<UINT>{WM_NCDESTROY}, finals);

    auto* onMessage = new MapWindow(&finals);
    onMessage->deleteOnMessage = true;
    HWND second = onMessage->Create();
    // The answer 5 was set after the delete and still reaches the sender.
    EXPECT_EQ(5, SendMessageW(second, WM_USER + 2, 0, 0));  // the object is gone (ASan: untouched after)
    EXPECT_TRUE(IsWindow(second));
    EXPECT_TRUE(DestroyWindow(second));
    EXPECT_EQ(1u, finals.size());  // nothing reached the deleted object
}

TEST(WindowImplTest, DetachPartsTheWindowFromTheObject) {
    // Declared outside the block because the window is meant to outlive the object that created
    // it.
    HWND hwnd = nullptr;
    {
        MapWindow window;
        hwnd = window.Create();
        ASSERT_NE(nullptr, hwnd);
        // Detach hands over the handle and leaves the window alive; a second call has nothing left
        // to give. If the object still answered afterwards, the message sent below would return 42
        // and not 0.
        EXPECT_EQ(hwnd, window.Detach());
        EXPECT_EQ(nullptr, window.m_hWnd);
        EXPECT_EQ(nullptr, window.Detach());
    }
    // The object is gone; the window answers by the default handling.
    EXPECT_EQ(0, SendMessageW(hwnd, WM_USER + 1, 21, 0));
    EXPECT_TRUE(DestroyWindow(hwnd));
}

namespace {

thread_local int t_wrappedCalls = 0;

// A window whose procedure is its own one, wrapped around the framework's.
class WrappedWindow : public CWindowImpl<WrappedWindow> {
public:
    BOOL ProcessWindowMessage(HWND, UINT msg, WPARAM, LPARAM, LRESULT& result, DWORD) override {
        if (msg != WM_USER + 7) return FALSE;
        result = 7;
        return TRUE;
    }
    // The window gets this procedure in place of the framework's, so all its messages pass the
    // counter first.
    WNDPROC GetWindowProc() override { return &Wrapped; }

    static LRESULT CALLBACK Wrapped(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        ++t_wrappedCalls;
        // Without this call the framework would see no messages: neither the map nor the clearing
        // of m_hWnd would work.
        return WindowProc(hwnd, msg, wParam, lParam);
    }
};

}  // namespace

TEST(WindowImplTest, GetWindowProcGivesTheProcedureTheWindowRunsWith) {
    WrappedWindow window;
    ASSERT_NE(nullptr, window.Create());
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&WrappedWindow::Wrapped), GetWindowLongPtrW(window.m_hWnd, GWLP_WNDPROC));
    // Leaves the messages sent during creation out of the count.
    t_wrappedCalls = 0;
    EXPECT_EQ(7, window.SendMessage(WM_USER + 7));
    EXPECT_EQ(1, t_wrappedCalls);
    EXPECT_TRUE(window.DestroyWindow());
    EXPECT_EQ(nullptr, window.m_hWnd);  // WM_NCDESTROY went through the wrapped procedure too
    // At least WM_USER + 7, WM_DESTROY and WM_NCDESTROY.
    EXPECT_GE(t_wrappedCalls, 3);
}

namespace {

class MappedWindow : public CWindowImpl<MappedWindow> {
public:
    // Entries are tried from top to bottom. WM_USER + 2 matches two of them, so their order
    // decides that OnDeclined sees it before OnRange.
    BEGIN_MSG_MAP(MappedWindow)
        MESSAGE_HANDLER(WM_USER + 1, OnFirst)
        MESSAGE_HANDLER(WM_USER + 2, OnDeclined)
        MESSAGE_RANGE_HANDLER(WM_USER + 2, WM_USER + 4, OnRange)
    END_MSG_MAP()

    LRESULT OnFirst(UINT, WPARAM wParam, LPARAM, BOOL&) { return static_cast<LRESULT>(wParam + 1); }
    LRESULT OnDeclined(UINT, WPARAM, LPARAM, BOOL& handled) {
        ++declined;
        handled = FALSE;  // on to the next entry
        return 99;
    }
    // The answer tells which message came: WM_USER + 2 gives 20 and WM_USER + 4, the inclusive end
    // of the range, gives 40.
    LRESULT OnRange(UINT msg, WPARAM, LPARAM, BOOL&) { return static_cast<LRESULT>(msg - WM_USER) * 10; }

    int declined = 0;
};

}  // namespace

TEST(WindowImplTest, MessageMapMacros) {
    MappedWindow window;
    ASSERT_NE(nullptr, window.Create());
    EXPECT_EQ(6, window.SendMessage(WM_USER + 1, 5));
    // OnDeclined ran, as the counter shows, but its 99 is dropped and the range handler's 20 is
    // returned.
    EXPECT_EQ(20, window.SendMessage(WM_USER + 2));
    EXPECT_EQ(1, window.declined);
    EXPECT_EQ(40, window.SendMessage(WM_USER + 4));
    EXPECT_EQ(0, window.SendMessage(WM_USER + 5));  // not in the map: default handling
    window.SendMessage(WM_CLOSE);                   // the default handling destroys the window
    EXPECT_EQ(nullptr, window.m_hWnd);
}
