// Part of the desktop back end: built with the toolkit only.
#ifdef ORVO_DESKTOP_SHELL
#include "platform/shell/xembed_tray_watch.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include <QObject>
#include <QSocketNotifier>

namespace platform {
namespace shell {

// Watches the X server for a system tray and for menus on the screen. The constructor interns the
// atoms, selects structure events on the root window and hands the connection's socket to a
// notifier; from then on Drain reads the queued events and runs the callback when a MANAGER
// message names the tray selection. Present and MenuShown instead ask the server and wait for its
// answer. If connecting fails or the screen is not found, the root and the atoms stay XCB_NONE,
// and both return false without sending a request.
XembedTrayWatch::XembedTrayWatch(QObject* context, std::function<void()> appeared) : appeared_(std::move(appeared)) {
    int screenNumber = 0;
    connection_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    selection_ = Atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    manager_ = Atom("MANAGER");
    windowType_ = Atom("_NET_WM_WINDOW_TYPE");
    popupMenu_ = Atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    dropdownMenu_ = Atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, context);
    QObject::connect(notifier_, &QSocketNotifier::activated, context, [this] { Drain(); });
}

XembedTrayWatch::~XembedTrayWatch() {
    // The notifier goes first because disconnecting closes the socket it listens on. It is also a
    // child of the constructor's context, so the watch has to be destroyed before that object.
    delete notifier_;
    if (connection_) xcb_disconnect(connection_);
    if (menus_) xcb_disconnect(menus_);
}

bool XembedTrayWatch::Present() {
    if (!selection_) return false;
    // No reply counts as no owner.
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

bool XembedTrayWatch::MenuShown() {
    if (!root_ || !windowType_) return false;
    // A connection of its own that selects no events: the answers waited for here never hold
    // back an event of the watch's connection behind its socket notifier.
    if (!menus_) {
        menus_ = xcb_connect(nullptr, nullptr);
        // A failed connection is kept in menus_, so later calls stop at the check below instead of
        // connecting again.
        if (xcb_connection_has_error(menus_)) return false;
    }
    if (xcb_connection_has_error(menus_)) return false;
    xcb_connection_t* const connection = menus_;
    // The root's direct children are enough: a window manager does not put override-redirect
    // windows into frames.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root_), nullptr);
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    // All questions first, then the answers: two round trips in all.
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_property_cookie_t> types;
    for (int i = 0; i < count; ++i) {
        attributes.push_back(xcb_get_window_attributes(connection, children[i]));
        types.push_back(xcb_get_property(connection, 0, children[i], windowType_, XCB_ATOM_ATOM, 0, 8));
    }
    bool shown = false;
    for (int i = 0; i < count; ++i) {
        // A window may vanish between the questions and the answers; its replies are then null and
        // it is skipped. The loop never ends early, so every reply is fetched and freed.
        xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(connection, attributes[i], nullptr);
        xcb_get_property_reply_t* type = xcb_get_property_reply(connection, types[i], nullptr);
        if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE && type && type->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(type));
            // The length is in bytes and an atom takes four: two atoms give 8 / 4 = 2. The request
            // asked for at most eight.
            const int n = xcb_get_property_value_length(type) / 4;
            for (int j = 0; j < n; ++j) shown |= atoms[j] == popupMenu_ || atoms[j] == dropdownMenu_;
        }
        std::free(a);
        std::free(type);
    }
    std::free(tree);
    return shown;
}

// Waits for one round trip. The 0 (only_if_exists) creates a missing atom, so the selection has
// one even before any tray manager has run.
xcb_atom_t XembedTrayWatch::Atom(const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// Reads until the queue is empty, since one wake-up of the socket can bring several events and one
// left behind would wait for the next bytes. The callback runs once after the loop, however many
// announcements came.
void XembedTrayWatch::Drain() {
    bool appeared = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // The top bit marks an event sent by another client, as the MANAGER message is; the mask
        // removes it before the comparison.
        if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            appeared |= message->type == manager_ && message->data.data32[1] == selection_;
        }
        std::free(event);
    }
    if (appeared) appeared_();
}

}  // namespace shell
}  // namespace platform

#endif
