#pragma once
// Window classes and (hidden) windows with window procedures. A window belongs to the thread that
// creates it: its messages arrive through that thread's queue, and only that thread destroys it.
// Nothing is ever drawn; windows exist to receive messages.
#include <cwchar>
#include <string>

#include "platform/messages/messages.h"
#include "platform/base/process.h"

typedef WORD ATOM;

struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HMENU__;
typedef HMENU__* HMENU;

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))

#define MAKEINTATOM(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_WINDOW_OF_OTHER_THREAD
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif

// Class styles (stored, without effect here).
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_GLOBALCLASS 0x4000

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_OVERLAPPEDWINDOW 0x00CF0000L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_APPWINDOW 0x00040000L
#define CW_USEDEFAULT (static_cast<int>(0x80000000))

// GetWindowLongPtrW / SetWindowLongPtrW indexes.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SW_SHOWNA 8

typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

// What WM_NCCREATE and WM_CREATE receive in LPARAM.
typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// Class names are compared without regard to letter case; the instance handle is not part of the
// name (the program is one module). A name may also be given as MAKEINTATOM(atom).
ATOM RegisterClassW(const WNDCLASSW* wndClass);
ATOM RegisterClassExW(const WNDCLASSEXW* wndClass);
// Fails with ERROR_CLASS_HAS_WINDOWS while a window of the class exists.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR className, LPWNDCLASSW wndClass);
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, LPWNDCLASSEXW wndClass);

// Creates a window of the class on the calling thread: WM_NCCREATE (FALSE ends the creation),
// then WM_CREATE (-1 destroys the window again), both with a CREATESTRUCTW. The parent may be
// NULL, HWND_MESSAGE or an existing window (destroyed with its parent).
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
HWND CreateWindowW(LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width, int height, HWND parent,
                   HMENU menu, HINSTANCE instance, LPVOID param);
// WM_NCCREATE and WM_QUERYENDSESSION answer TRUE, WM_CLOSE destroys the window, the rest 0.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Only the window's own thread destroys it (else ERROR_ACCESS_DENIED): WM_DESTROY, the child
// windows, WM_NCDESTROY; then its timers and the messages still queued for it are dropped.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
// Returns nonzero when the window was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowVisible(HWND hwnd);
// Returns nonzero when the window was visible before.
BOOL ShowWindow(HWND hwnd, int cmdShow);
HWND GetParent(HWND hwnd);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);

// A nonnegative index addresses the cbWndExtra bytes of the window. The setters return the
// previous value and clear the last error, so that a previous 0 can be told from a failure.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR newLong);
LONG GetWindowLongW(HWND hwnd, int index);
LONG SetWindowLongW(HWND hwnd, int index, LONG newLong);

// -------------------------------------------------------------------------------------------------
// Framework window classes (the subset of the ATL window classes the system uses).
//
// CWindow holds a window handle. CWindowImpl<T, TBase, TWinTraits> registers one window class for
// T, creates the window owned by the object (the traits give the styles used when Create gets 0)
// and hands every message to the virtual ProcessWindowMessage, the object's message map; what it
// does not handle goes to DefWindowProcW. After WM_NCDESTROY the handle is cleared and
// OnFinalMessage runs, where an object may delete itself. The window procedure does not touch the
// object after a message map returned, except for WM_NCDESTROY: a handler may delete its object.
// The object is kept in the window's extra bytes, so GWLP_USERDATA stays free. A procedure given
// by an overridden GetWindowProc takes over once the window exists (after WM_NCCREATE and
// WM_CREATE).
//
// A message map is written with the macros below:
//     BEGIN_MSG_MAP(TrayWindow)
//         MESSAGE_HANDLER(WM_TIMER, OnTimer)   // LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL& handled)
//     END_MSG_MAP()
// A handler is called with handled TRUE; clearing it passes the message on to the next entries
// and then to the default handling.
#define BEGIN_MSG_MAP(theClass)                                                                     \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult, \
                              DWORD dwMsgMapID = 0) override {                                      \
        (void)hWnd;                                                                                 \
        (void)dwMsgMapID;                                                                           \
        BOOL bHandled = TRUE;                                                                       \
        (void)bHandled;
#define MESSAGE_HANDLER(msg, func)                      \
    if (uMsg == (msg)) {                                \
        bHandled = TRUE;                                \
        lResult = func(uMsg, wParam, lParam, bHandled); \
        if (bHandled) return TRUE;                      \
    }
#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)  \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {      \
        bHandled = TRUE;                                \
        lResult = func(uMsg, wParam, lParam, bHandled); \
        if (bHandled) return TRUE;                      \
    }
#define END_MSG_MAP() \
    return FALSE;     \
    }

class CWindow {
public:
    explicit CWindow(HWND hwnd = nullptr) : m_hWnd(hwnd) {}
    operator HWND() const { return m_hWnd; }

    BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
    BOOL DestroyWindow() { return ::DestroyWindow(m_hWnd); }
    BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, msg, wParam, lParam);
    }
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, msg, wParam, lParam);
    }
    BOOL ShowWindow(int cmdShow) { return ::ShowWindow(m_hWnd, cmdShow); }

    HWND m_hWnd;
};

template <DWORD Style = 0, DWORD ExStyle = 0>
class CWinTraits {
public:
    static DWORD GetWndStyle(DWORD style) { return style == 0 ? Style : style; }
    static DWORD GetWndExStyle(DWORD exStyle) { return exStyle == 0 ? ExStyle : exStyle; }
};
typedef CWinTraits<0, 0> CNullTraits;

template <class TBase = CWindow, class TWinTraits = CNullTraits>
class CWindowImplBaseT : public TBase {
public:
    // The message map: TRUE when the message was handled, its result in lResult.
    virtual BOOL ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD msgMapId = 0) = 0;
    virtual ~CWindowImplBaseT() {}
    // The window procedure the window runs with (the class's own one unless overridden).
    virtual WNDPROC GetWindowProc() { return &WindowProc; }
    virtual void OnFinalMessage(HWND) {}

    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
        return ::DefWindowProcW(this->m_hWnd, msg, wParam, lParam);
    }

    // Parts the window from the object: its messages go to DefWindowProcW from now on (so the
    // window may outlive the object). Returns the window.
    HWND Detach() {
        HWND hwnd = this->m_hWnd;
        if (hwnd) ::SetWindowLongPtrW(hwnd, 0, 0);
        this->m_hWnd = nullptr;
        return hwnd;
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_NCCREATE) {
            auto* self = static_cast<CWindowImplBaseT*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            if (self) {
                self->m_hWnd = hwnd;
                ::SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(self));
            }
        }
        auto* self = reinterpret_cast<CWindowImplBaseT*>(::GetWindowLongPtrW(hwnd, 0));
        if (!self) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        LRESULT result = 0;
        if (msg != WM_NCDESTROY) {
            if (self->ProcessWindowMessage(hwnd, msg, wParam, lParam, result, 0)) return result;
            return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        if (!self->ProcessWindowMessage(hwnd, msg, wParam, lParam, result, 0)) {
            result = ::DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        ::SetWindowLongPtrW(hwnd, 0, 0);
        self->m_hWnd = nullptr;
        self->OnFinalMessage(hwnd);
        return result;
    }

protected:
    HWND CreateOfClass(LPCWSTR className, HWND parent, LPCWSTR name, DWORD style, DWORD exStyle, HMENU menu) {
        HWND hwnd = ::CreateWindowExW(TWinTraits::GetWndExStyle(exStyle), className, name ? name : L"",
                                      TWinTraits::GetWndStyle(style), 0, 0, 0, 0, parent, menu,
                                      GetModuleHandleW(nullptr), this);
        WNDPROC proc = GetWindowProc();
        if (hwnd && proc != &WindowProc) ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
        return hwnd;
    }
};

template <class T, class TBase = CWindow, class TWinTraits = CNullTraits>
class CWindowImpl : public CWindowImplBaseT<TBase, TWinTraits> {
public:
    // Creates the window on the calling thread (its messages arrive through that thread's queue);
    // NULL when it cannot be made. A window without parent and style is a hidden top-level window.
    HWND Create(HWND parent = nullptr, LPCWSTR name = nullptr, DWORD style = 0, DWORD exStyle = 0,
                HMENU menu = nullptr) {
        static const std::wstring className = RegisterWindowClass();
        return this->CreateOfClass(className.c_str(), parent, name, style, exStyle, menu);
    }

private:
    // One class per T, named after a tag of T's own.
    static std::wstring RegisterWindowClass() {
        static const char tag = 0;
        wchar_t name[64];
        std::swprintf(name, 64, L"OrvoWindowImpl:%p", static_cast<const void*>(&tag));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &CWindowImplBaseT<TBase, TWinTraits>::WindowProc;
        wc.cbWndExtra = sizeof(LONG_PTR);
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = name;
        ::RegisterClassExW(&wc);
        return name;
    }
};
