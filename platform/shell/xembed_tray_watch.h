#pragma once
// The XEmbed system tray of the screen (the owner of _NET_SYSTEM_TRAY_S<n>) on a connection of
// its own: whether there is one, and a call when a tray manager announces itself (its MANAGER
// message to the root window). The shell thread of the desktop back end only; the calls come
// through its event loop (a socket notifier on the connection, no timer).
#include <functional>
#include <string>

#include <xcb/xcb.h>

class QObject;
class QSocketNotifier;

namespace platform {
namespace shell {

class XembedTrayWatch {
public:
    // appeared runs in context's thread.
    XembedTrayWatch(QObject* context, std::function<void()> appeared);
    ~XembedTrayWatch();
    XembedTrayWatch(const XembedTrayWatch&) = delete;
    XembedTrayWatch& operator=(const XembedTrayWatch&) = delete;

    // True while a tray manager owns the selection.
    bool Present();
    // True while a popup or drop-down menu (_NET_WM_WINDOW_TYPE) is on the screen as an
    // override-redirect top-level window: a panel's own menu of an icon, for one.
    bool MenuShown();

private:
    xcb_atom_t Atom(const std::string& name);
    void Drain();

    std::function<void()> appeared_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t manager_ = XCB_NONE;
    xcb_connection_t* menus_ = nullptr;  // MenuShown's
    xcb_atom_t windowType_ = XCB_NONE;
    xcb_atom_t popupMenu_ = XCB_NONE;
    xcb_atom_t dropdownMenu_ = XCB_NONE;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace shell
}  // namespace platform
