/*
 * Provides the Win32 calls for tray icons, popup menus, message boxes and input state on top of
 * one back end chosen per process. Menus and icons are entries in a table of handles behind a
 * single mutex. Calls that show or hand over a menu copy it under that mutex and release it before
 * they enter the back end, so the program may change or destroy the menu afterwards.
 * TrackPopupMenu turns the back end's delayed answer into a blocking call by running the caller's
 * message loop until a choice is there.
 */
#include "platform/shell/shell.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/resources/resources.h"
#include "platform/shell/desktop_shell.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/shell_backend.h"

namespace platform {
namespace shell {

bool MenuModel::HasCommand(UINT_PTR id) const {
    // Separators are passed over, so an id one of them carries never counts as a command.
    for (const MenuItem& item : items) {
        if (!item.IsSeparator() && item.id == id) return true;
    }
    return false;
}

// Order counts: the same items in another order make a different menu.
bool MenuModel::operator==(const MenuModel& other) const {
    if (defaultId != other.defaultId || items.size() != other.items.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& a = items[i];
        const MenuItem& b = other.items[i];
        if (a.flags != b.flags || a.id != b.id || a.text != b.text) return false;
    }
    return true;
}

namespace {
// Lets ShutdownBackend reach the back end without going through CurrentBackend, which would create
// one just to shut it down.
std::atomic<Backend*> g_made{nullptr};
}

Backend& CurrentBackend() {
    // The setting "shell": "headless", or "desktop"/"auto"/unset for the desktop back end when
    // a desktop is reachable (a display and a session bus), else the headless one. Either serves
    // the control channel from now on.
    static Backend* backend = []() -> Backend* {
        if (PlatformSetting("shell") != "headless") {
            // A null result means no desktop can be used, and the headless back end below takes
            // over.
            if (Backend* desktop = CreateDesktopShell()) return desktop;
        }
        auto* headless = new HeadlessShell;
        headless->ServeControlChannel();
        return headless;
    }();
    g_made = backend;
    return *backend;
}

void ShutdownBackend() {
    if (Backend* backend = g_made.load()) backend->Shutdown();
}

namespace {

// One mutex guards all the maps and the counter. Entries of sharedByName stay valid because
// DestroyIcon refuses shared icons, so a name never leads to a removed handle.
struct Handles {
    std::mutex mutex;
    std::map<HMENU, MenuModel> menus;
    struct IconRecord {
        UINT resourceId = 0;
        bool shared = false;
    };
    std::map<HICON, IconRecord> icons;
    std::map<std::wstring, HICON> sharedByName;
    uintptr_t next = 0x30000;
};

// Never destroyed: handles may be touched by static destructors at exit.
Handles& H() {
    static Handles* handles = new Handles;
    return *handles;
}

template <class T>
T NewHandleLocked(Handles& h) {
    // Menus and icons draw on the same counter, which only grows. A value is therefore not shared
    // between the two kinds or given out again after its object is destroyed: the first handle is
    // 0x30004, the next 0x30008.
    h.next += 4;
    return reinterpret_cast<T>(h.next);
}

// The menu of the handle, or null with ERROR_INVALID_MENU_HANDLE. Caller holds h.mutex.
MenuModel* FindMenuLocked(Handles& h, HMENU menu) {
    // The pointer returned leads into the map and may be used only while the lock is held, as
    // DestroyMenu could erase the entry right after.
    auto it = h.menus.find(menu);
    if (it != h.menus.end()) return &it->second;
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
}

std::wstring ResourceKey(LPCWSTR name) {
    // A numeric resource name is a small integer in place of a pointer and must not be read as
    // text. Resource 101 becomes "#101".
    if (IS_INTRESOURCE(name)) return L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name));
    return name;
}

}  // namespace

UINT IconResourceId(HICON icon) {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.icons.find(icon);
    // Zero stands for an unknown handle and also for an icon loaded by a text name.
    return it == h.icons.end() ? 0 : it->second.resourceId;
}

BOOL SetIconMenu(HWND hwnd, UINT id, UINT callbackMessage, HMENU menu) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MenuModel model;
    if (menu) {
        Handles& h = H();
        std::lock_guard<std::mutex> lock(h.mutex);
        MenuModel* found = FindMenuLocked(h, menu);
        if (!found) return FALSE;
        model = *found;
    }
    // Called after the table's lock is released. The headless back end calls IconResourceId, which
    // takes that lock, while holding its own mutex; entering it here with the table locked would
    // take the two in the opposite order and could deadlock.
    CurrentBackend().SetIconMenu(hwnd, id, callbackMessage, menu ? &model : nullptr);
    return TRUE;
}

}  // namespace shell
}  // namespace platform

using platform::shell::CurrentBackend;
using platform::shell::H;
using platform::shell::Handles;
using platform::shell::MenuItem;
using platform::shell::MenuModel;

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    // Both the shorter V2 structure and the full one are accepted. With V2 the caller's data ends
    // early, so a back end must not read the fields that only the full one has.
    if (!data || (data->cbSize != NOTIFYICONDATAW_V2_SIZE && data->cbSize != sizeof(NOTIFYICONDATAW)) ||
        message > NIM_SETVERSION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CurrentBackend().NotifyIcon(message, *data);
}

HMENU CreatePopupMenu() {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    HMENU menu = platform::shell::NewHandleLocked<HMENU>(h);
    h.menus[menu] = MenuModel();
    return menu;
}

BOOL DestroyMenu(HMENU menu) {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    // A menu being shown is not disturbed, because TrackPopupMenu works on its own copy.
    if (!h.menus.erase(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    MenuModel* model = platform::shell::FindMenuLocked(h, menu);
    if (!model) return FALSE;
    MenuItem item;
    item.flags = flags;
    // For a separator the id and text are ignored, so a null text is allowed there. Any other item
    // needs one, and a refused item leaves the menu as it was.
    if (!(flags & MF_SEPARATOR)) {
        if (!text) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        item.id = id;
        item.text = text;
    }
    model->items.push_back(item);
    return TRUE;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    MenuModel* found = platform::shell::FindMenuLocked(h, menu);
    if (!found) return FALSE;
    MenuModel& model = *found;
    // The value -1 means no default and is accepted for an empty menu too.
    if (item == static_cast<UINT>(-1)) {
        model.defaultId = item;
        return TRUE;
    }
    if (byPosition) {
        if (item >= model.items.size() || model.items[item].IsSeparator()) {
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
            return FALSE;
        }
        // The default is kept as a command id even when given by position. With Open (10), a
        // separator and Exit (11), position 2 stores 11, while position 1 fails because it is the
        // separator.
        model.defaultId = static_cast<UINT>(model.items[item].id);
        return TRUE;
    }
    if (!model.HasCommand(item)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    model.defaultId = item;
    return TRUE;
}

int GetMenuItemCount(HMENU menu) {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    MenuModel* model = platform::shell::FindMenuLocked(h, menu);
    // An empty menu gives 0, so -1 is left to mean a bad handle.
    return model ? static_cast<int>(model->items.size()) : -1;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    MenuModel model;
    {
        Handles& h = H();
        std::lock_guard<std::mutex> lock(h.mutex);
        MenuModel* found = platform::shell::FindMenuLocked(h, menu);
        if (!found) return FALSE;
        // Copied so that the lock is free during the loop below, where the program's handlers may
        // call the menu functions themselves.
        model = *found;
    }
    DWORD ownerThread = GetWindowThreadProcessId(owner, nullptr);
    if (!ownerThread) return FALSE;
    // GetMessageW takes messages only for the calling thread, so the loop below could not serve an
    // owner that belongs to another one.
    if (ownerThread != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return FALSE;
    }
    platform::shell::Backend& backend = CurrentBackend();
    backend.OpenMenu(model, POINT{x, y}, owner);
    UINT_PTR chosen = 0;
    // The answer is looked for only between messages. A back end that closes the menu while
    // GetMessageW waits therefore has to post something to the owner, as the headless one does
    // with WM_NULL.
    while (!backend.MenuChoice(&chosen)) {
        MSG msg;
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
            backend.CloseMenu();
            // The loop has consumed the quit message, so it is posted again with its exit code for
            // the caller's own loop to end on.
            PostQuitMessage(static_cast<int>(msg.wParam));
            chosen = 0;
            break;
        }
        if (platform::shell::LeftToCallersLoop(msg)) {
            // Dispatching would drop it: the menu ends and the caller's loop takes it next.
            backend.CloseMenu();
            platform::PutBackMessage(msg);
            chosen = 0;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // With TPM_RETURNCMD the result is the command itself, 0 for a dismissed menu, and no
    // WM_COMMAND is posted. Otherwise the owner gets the command as a message, unless TPM_NONOTIFY
    // is set, and the result only tells whether something was chosen.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    if (chosen && !(flags & TPM_NONOTIFY)) PostMessageW(owner, WM_COMMAND, chosen, 0);
    return chosen ? TRUE : FALSE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    return CurrentBackend().ShowMessageBox(owner, text ? text : L"", caption ? caption : L"Error", type);
}

HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int, int, UINT flags) {
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // No image is decoded here: the handle just stands for a resource found to exist, and the
    // requested size plays no part.
    if (!FindResourceW(nullptr, name, RT_GROUP_ICON)) return nullptr;
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    const bool shared = (flags & LR_SHARED) != 0;
    const std::wstring key = platform::shell::ResourceKey(name);
    // Loading a shared icon again gives the same handle; without LR_SHARED each call makes a new
    // one that the caller has to destroy.
    if (shared) {
        auto it = h.sharedByName.find(key);
        if (it != h.sharedByName.end()) return it->second;
    }
    HICON icon = platform::shell::NewHandleLocked<HICON>(h);
    Handles::IconRecord record;
    record.resourceId = IS_INTRESOURCE(name) ? static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)) : 0;
    record.shared = shared;
    h.icons[icon] = record;
    if (shared) h.sharedByName[key] = icon;
    return icon;
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    // Icons from here are shared, so DestroyIcon will refuse them.
    return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

BOOL DestroyIcon(HICON icon) {
    Handles& h = H();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.icons.find(icon);
    if (it == h.icons.end() || it->second.shared) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    h.icons.erase(it);
    return TRUE;
}

BOOL GetCursorPos(LPPOINT point) {
    if (!point) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *point = CurrentBackend().CursorPos();
    return TRUE;
}

BOOL SetForegroundWindow(HWND hwnd) {
    if (!IsWindow(hwnd)) return FALSE;
    return CurrentBackend().SetForeground(hwnd);
}

UINT GetDoubleClickTime() { return CurrentBackend().DoubleClickTime(); }

BOOL GetLastInputInfo(PLASTINPUTINFO info) {
    // The caller must fill in cbSize beforehand, or the call fails without touching dwTime.
    if (!info || info->cbSize != sizeof(LASTINPUTINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwTime = CurrentBackend().LastInputTick();
    return TRUE;
}
