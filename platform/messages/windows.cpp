/*
 * Implements window classes and the life of windows as records and messages, with nothing drawn. A
 * class must be registered before a window can name it; creation copies the class's procedure into
 * a new record, puts that in the shared window table and then runs the creation messages.
 * Destruction runs on the owning thread and takes the record out last. Size, position and title
 * are only handed to the creation messages, not stored. Style, parent, procedure and user data are
 * atomics and the extra bytes have a mutex, so other threads can read and change them.
 */
#include "platform/messages/windows.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/messages/messages_internal.h"
#include "platform/base/process.h"

namespace platform {
namespace msgq {

// Filled in before Register publishes it and not changed afterwards, which is why its fields are
// read without a lock. Shared ownership keeps a record valid for a caller that found it just
// before it was unregistered.
struct WindowClass {
    ATOM atom = 0;
    std::wstring name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    // Stored and reported back only; no class memory is set aside for it.
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    // The caller's pointer, not a copy, so it must stay valid for as long as the class information
    // is used.
    LPCWSTR menuName = nullptr;
};

}  // namespace msgq
}  // namespace platform

using namespace platform::msgq;

namespace {

// Both maps hold the same records and must change together under the mutex, or a class could be
// found by name but not by atom.
struct ClassTable {
    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<WindowClass>> byName;
    std::map<ATOM, std::shared_ptr<WindowClass>> byAtom;
    ATOM nextAtom = 0xC000;
};

// Never deleted, so the table can still be used during static destruction.
ClassTable& Classes() {
    static ClassTable* table = new ClassTable;
    return *table;
}

// A class name argument may carry an atom in place of a pointer. Null also passes this test, so
// callers that treat null differently check it first.
bool IsAtomName(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF; }

// Lowers only A to Z, so "MyClass" and "MYCLASS" share the key "myclass" whatever the locale,
// while other letters must match exactly. The argument is dereferenced, so it must be neither null
// nor an atom.
std::wstring FoldName(LPCWSTR name) {
    std::wstring folded(name);
    for (wchar_t& c : folded) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return folded;
}

// Caller holds the class table's mutex.
std::shared_ptr<WindowClass> FindClassLocked(ClassTable& table, LPCWSTR name) {
    if (!name) return nullptr;
    if (IsAtomName(name)) {
        auto it = table.byAtom.find(static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name)));
        return it == table.byAtom.end() ? nullptr : it->second;
    }
    auto it = table.byName.find(FoldName(name));
    return it == table.byName.end() ? nullptr : it->second;
}

std::shared_ptr<WindowClass> FindClass(LPCWSTR name) {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> lock(table.mutex);
    return FindClassLocked(table, name);
}

ATOM Register(std::shared_ptr<WindowClass> cls, LPCWSTR name) {
    // The order matters: *name is read only after null and atoms are ruled out. Refusing a
    // negative wndExtra here lets CreateWindowExW turn it into a size without a check.
    if (!cls->proc || !name || IsAtomName(name) || !*name || cls->clsExtra < 0 || cls->wndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::wstring key = FoldName(name);
    if (table.byName.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ATOM atom = table.nextAtom;
    while (table.byAtom.count(atom) || atom < 0xC000) atom = static_cast<ATOM>(atom + 1);
    // After 0xFFFF this wraps to 0, and the loop of the next registration climbs back to 0xC000
    // before it tests for a free atom.
    table.nextAtom = static_cast<ATOM>(atom + 1);
    cls->atom = atom;
    cls->name = name;
    table.byName[key] = cls;
    table.byAtom[atom] = cls;
    return atom;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->style = wc->style;
    cls->proc = wc->lpfnWndProc;
    cls->clsExtra = wc->cbClsExtra;
    cls->wndExtra = wc->cbWndExtra;
    cls->instance = wc->hInstance;
    cls->icon = wc->hIcon;
    cls->iconSmall = wc->hIconSm;
    cls->cursor = wc->hCursor;
    cls->background = wc->hbrBackground;
    cls->menuName = wc->lpszMenuName;
    return Register(cls, wc->lpszClassName);
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Zero-initialised, so a class registered this way has a null small icon.
    WNDCLASSEXW ex{};
    ex.cbSize = sizeof(ex);
    ex.style = wc->style;
    ex.lpfnWndProc = wc->lpfnWndProc;
    ex.cbClsExtra = wc->cbClsExtra;
    ex.cbWndExtra = wc->cbWndExtra;
    ex.hInstance = wc->hInstance;
    ex.hIcon = wc->hIcon;
    ex.hCursor = wc->hCursor;
    ex.hbrBackground = wc->hbrBackground;
    ex.lpszMenuName = wc->lpszMenuName;
    ex.lpszClassName = wc->lpszClassName;
    return RegisterClassExW(&ex);
}

// The instance is ignored: class names are shared by the whole process. Either a name or an atom
// is accepted.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::shared_ptr<WindowClass> cls = FindClassLocked(table, className);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Runs with the class mutex held, so ClassHasWindows must not call back into the class table.
    if (ClassHasWindows(cls.get())) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // The key comes from the record's own name, since className may be an atom.
    table.byName.erase(FoldName(cls->name.c_str()));
    table.byAtom.erase(cls->atom);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, LPWNDCLASSEXW wc) {
    std::shared_ptr<WindowClass> cls = FindClass(className);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Checked after the lookup, so an unknown class is reported as such even when wc is null.
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wc->style = cls->style;
    wc->lpfnWndProc = cls->proc;
    wc->cbClsExtra = cls->clsExtra;
    wc->cbWndExtra = cls->wndExtra;
    wc->hInstance = cls->instance;
    wc->hIcon = cls->icon;
    wc->hCursor = cls->cursor;
    wc->hbrBackground = cls->background;
    wc->lpszMenuName = cls->menuName;
    // The class's own copy of the name, alive while the class is registered.
    wc->lpszClassName = cls->name.c_str();
    wc->hIconSm = cls->iconSmall;
    // The atom serves as the true result; it is at least 0xC000 and so never 0.
    return cls->atom;
}

BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR className, LPWNDCLASSW wc) {
    WNDCLASSEXW ex{};
    ex.cbSize = sizeof(ex);
    BOOL ok = GetClassInfoExW(instance, className, &ex);
    if (!ok) return FALSE;
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wc->style = ex.style;
    wc->lpfnWndProc = ex.lpfnWndProc;
    wc->cbClsExtra = ex.cbClsExtra;
    wc->cbWndExtra = ex.cbWndExtra;
    wc->hInstance = ex.hInstance;
    wc->hIcon = ex.hIcon;
    wc->hCursor = ex.hCursor;
    wc->hbrBackground = ex.hbrBackground;
    wc->lpszMenuName = ex.lpszMenuName;
    wc->lpszClassName = ex.lpszClassName;
    return ok;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    std::shared_ptr<WindowClass> cls = FindClass(className);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // HWND_MESSAGE is a marker, not a window in the table. The record gets no parent, while the
    // creation messages still carry the value the caller passed.
    HWND realParent = parent == HWND_MESSAGE ? nullptr : parent;
    if (realParent && !FindWindowRecord(realParent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    window->threadId = GetCurrentThreadId();
    window->queue = queue;
    window->cls = cls;
    // A copy, so replacing the procedure through GWLP_WNDPROC affects this window and not others
    // of the class.
    window->proc = cls->proc;
    window->style = static_cast<LONG_PTR>(style);
    window->exStyle = static_cast<LONG_PTR>(exStyle);
    window->parent = realParent;
    // The menu argument doubles as the identifier of a child window. For other windows it reaches
    // the procedure only through the CREATESTRUCTW.
    window->id = (style & WS_CHILD) ? reinterpret_cast<LONG_PTR>(menu) : 0;
    window->instance = instance;
    window->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
    // Inserted before the first message so that the procedure can already use the handle, for
    // instance to store user data during WM_NCCREATE.
    HWND hwnd = InsertWindow(window);

    CREATESTRUCTW cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cy = height;
    cs.cx = width;
    cs.y = y;
    cs.x = x;
    cs.style = static_cast<LONG>(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    if (!CallProc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        // Set first, so that a DestroyWindow from the WM_NCDESTROY handler returns at once.
        // WM_DESTROY is not sent on this path, because WM_CREATE never was.
        window->destroying = true;
        CallProc(window, WM_NCDESTROY, 0, 0);
        RemoveWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (CallProc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        // Takes the full way out, so the procedure gets WM_DESTROY and WM_NCDESTROY and children
        // made during WM_CREATE go too. The last error is set afterwards because the handlers may
        // change it.
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return hwnd;
}

HWND CreateWindowW(LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width, int height, HWND parent,
                   HMENU menu, HINSTANCE instance, LPVOID param) {
    return CreateWindowExW(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}

// The TRUE for WM_NCCREATE is needed: a procedure that passes everything on to this default would
// otherwise never get a window created. The 0 for WM_CREATE lets creation go on, as only -1 stops
// it.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    switch (msg) {
    case WM_NCCREATE:
    case WM_QUERYENDSESSION: return TRUE;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    default: return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!proc) return 0;
    return proc(hwnd, msg, wParam, lParam);
}

// Works only on the thread that owns the window. The parent hears WM_DESTROY while its children
// still exist and WM_NCDESTROY after they were dealt with; the record stays in the table until
// then, so both handlers can still reach the window's data.
BOOL DestroyWindow(HWND hwnd) {
    std::shared_ptr<Window> window = OwnWindowRecord(hwnd);
    if (!window) return FALSE;
    // A DestroyWindow from inside the destruction (WM_DESTROY calling it again) has nothing
    // more to do.
    if (window->destroying.exchange(true)) return TRUE;
    CallProc(window, WM_DESTROY, 0, 0);
    // The list is taken after WM_DESTROY, so it covers children which that handler added or
    // removed. Each child goes through the same steps, its own children included.
    for (HWND child : ChildWindows(hwnd)) {
        if (!DestroyWindow(child)) {
            // A child owned by another thread cannot be destroyed from here, so it lives on
            // without a parent. One that has gone in the meantime is not found and needs nothing.
            if (std::shared_ptr<Window> orphan = FindWindowRecord(child)) orphan->parent = nullptr;
        }
    }
    CallProc(window, WM_NCDESTROY, 0, 0);
    RemoveWindow(hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) { return FindWindowRecord(hwnd) ? TRUE : FALSE; }

// Looks at the window's own bit only; a disabled parent makes no difference.
BOOL IsWindowEnabled(HWND hwnd) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return (window->style.load() & WS_DISABLED) ? FALSE : TRUE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // One atomic step changes the bit and yields the old style, so changes to other bits made at
    // the same time are not lost.
    LONG_PTR before = enable ? window->style.fetch_and(~static_cast<LONG_PTR>(WS_DISABLED))
                             : window->style.fetch_or(static_cast<LONG_PTR>(WS_DISABLED));
    bool wasDisabled = (before & WS_DISABLED) != 0;
    // Sent only on a real change: enabling a disabled window compares true with false and sends,
    // disabling it again compares true with true and does not. For a window of another thread this
    // waits until that thread has handled the message.
    if (wasDisabled != !enable) SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

// Unlike its neighbours, leaves the last error alone for a missing window. A hidden parent is not
// considered.
BOOL IsWindowVisible(HWND hwnd) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) return FALSE;
    return (window->style.load() & WS_VISIBLE) ? TRUE : FALSE;
}

// Every command except SW_HIDE just sets the visible bit, and no message is sent. The result tells
// whether the window was visible before, not whether the call worked.
BOOL ShowWindow(HWND hwnd, int cmdShow) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    LONG_PTR before = cmdShow == SW_HIDE ? window->style.fetch_and(~static_cast<LONG_PTR>(WS_VISIBLE))
                                         : window->style.fetch_or(static_cast<LONG_PTR>(WS_VISIBLE));
    return (before & WS_VISIBLE) ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Null here means a window without a parent; only the failure above sets the last error.
    return window->parent.load();
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = GetCurrentProcessId();
    return window->threadId;
}

namespace {

// The sign is tested before the cast, which would turn a negative index into a huge one. With 8
// extra bytes a 4-byte value fits at index 4 (4 + 4 = 8) but not at 5.
bool ExtraRange(const Window& window, int index, size_t size) {
    return index >= 0 && static_cast<size_t>(index) + size <= window.extra.size();
}

// Shared by the four Get and Set functions: a null newValue only reads, otherwise the value is
// swapped and the old one returned in oldValue. Indexes from 0 up address the extra bytes,
// negative ones the named fields. On failure oldValue is left untouched and the last error is set.
template <class T>
bool AccessLong(HWND hwnd, int index, const T* newValue, T* oldValue) {
    std::shared_ptr<Window> window = FindWindowRecord(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (index >= 0) {
        std::lock_guard<std::mutex> lock(window->extraMutex);
        if (!ExtraRange(*window, index, sizeof(T))) {
            SetLastError(ERROR_INVALID_INDEX);
            return false;
        }
        // Copied bytewise because the index need not be aligned for T. The mutex makes reading the
        // old value and writing the new one a single step.
        std::memcpy(oldValue, window->extra.data() + index, sizeof(T));
        if (newValue) std::memcpy(window->extra.data() + index, newValue, sizeof(T));
        return true;
    }
    // The plain fields: the value read, or swapped for the new one.
    auto readOrSwap = [newValue](std::atomic<LONG_PTR>& field) {
        // A LONG is widened with its sign and replaces the whole field, so storing -1 reads back
        // as -1 through the LONG_PTR functions as well.
        return newValue ? field.exchange(static_cast<LONG_PTR>(*newValue)) : field.load();
    };
    LONG_PTR previous = 0;
    switch (index) {
    case GWLP_WNDPROC:
        previous = reinterpret_cast<LONG_PTR>(
            newValue ? window->proc.exchange(reinterpret_cast<WNDPROC>(static_cast<LONG_PTR>(*newValue)))
                     : window->proc.load());
        break;
    case GWLP_HINSTANCE:
        // Not atomic: it is set before the window enters the table and then stays fixed, which is
        // why a write is refused.
        previous = reinterpret_cast<LONG_PTR>(window->instance);
        if (newValue) {
            SetLastError(ERROR_INVALID_INDEX);
            return false;
        }
        break;
    case GWLP_HWNDPARENT:
        previous = reinterpret_cast<LONG_PTR>(
            newValue ? window->parent.exchange(reinterpret_cast<HWND>(static_cast<LONG_PTR>(*newValue)))
                     : window->parent.load());
        break;
    case GWLP_ID: previous = readOrSwap(window->id); break;
    case GWL_STYLE: previous = readOrSwap(window->style); break;
    case GWL_EXSTYLE: previous = readOrSwap(window->exStyle); break;
    case GWLP_USERDATA: previous = readOrSwap(window->userData); break;
    default: SetLastError(ERROR_INVALID_INDEX); return false;
    }
    *oldValue = static_cast<T>(previous);
    return true;
}

}  // namespace

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    LONG_PTR value = 0;
    if (!AccessLong<LONG_PTR>(hwnd, index, nullptr, &value)) return 0;
    return value;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR newLong) {
    LONG_PTR previous = 0;
    if (!AccessLong<LONG_PTR>(hwnd, index, &newLong, &previous)) return 0;
    // The previous value may itself be 0, the same as the failure result; the cleared last error
    // lets a caller tell them apart.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

// In the extra bytes this reads only sizeof(LONG) bytes; a named field is read whole and then
// narrowed to LONG.
LONG GetWindowLongW(HWND hwnd, int index) {
    LONG value = 0;
    if (!AccessLong<LONG>(hwnd, index, nullptr, &value)) return 0;
    return value;
}

LONG SetWindowLongW(HWND hwnd, int index, LONG newLong) {
    LONG previous = 0;
    if (!AccessLong<LONG>(hwnd, index, &newLong, &previous)) return 0;
    SetLastError(ERROR_SUCCESS);
    return previous;
}
