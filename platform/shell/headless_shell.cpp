/*
 * Plays the part of a desktop's notification area in memory: icons, balloons and the open menu
 * live in state_, and the icon's window gets the posted messages a real one would send. The
 * program's side changes that state through NotifyIcon, OpenMenu and SetIconMenu, while Deliver,
 * ChooseMenuItem and QueueMenuChoice act for the user. A menu is a handshake: OpenMenu clears the
 * old result, CloseMenuLocked stores a new one, and the owner's loop collects it with MenuChoice.
 * All of this is guarded by mutex_, which is not recursive, so code already holding it must call
 * the Locked methods. A thread started by the first timed balloon ends balloons whose time has
 * passed.
 */
#include "platform/shell/headless_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/base/errors.h"
#include "platform/base/process.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/messages/timers.h"
#include "platform/shell/control_channel.h"

namespace platform {
namespace shell {
namespace {

// Bounds only the copy in memory; shell.log is appended to without a limit here.
const size_t kKeptLines = 1000;

std::string Hex(DWORD value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(value));
    return buf;
}

// The text fields of NOTIFYICONDATAW are fixed arrays that may be full to the last character
// without a terminator, so the scan stops at the capacity as well as at the first null.
std::wstring FixedText(const WCHAR* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n]) ++n;
    return std::wstring(text, n);
}

// A menu of Open (id 1), a separator and Exit (id 2) with default 1 gives: default=1 items=1
// "Open" | - | 2 "Exit".
std::string MenuText(const MenuModel& menu) {
    std::string text =
        "default=" + (menu.defaultId == static_cast<UINT>(-1) ? std::string("none") : std::to_string(menu.defaultId));
    text += " items=";
    for (size_t i = 0; i < menu.items.size(); ++i) {
        if (i) text += " | ";
        const MenuItem& item = menu.items[i];
        text += item.IsSeparator() ? "-" : std::to_string(item.id) + " " + QuoteText(item.text);
    }
    return text;
}

}  // namespace

std::string QuoteText(const std::wstring& text) {
    std::string out = "\"";
    // Working on single UTF-8 bytes is sound because the characters escaped here are ASCII, and no
    // byte of a multi-byte sequence has an ASCII value. Escaping the line breaks keeps each record
    // on one line.
    for (char c : Utf16ToUtf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

HeadlessShell::HeadlessShell(bool ownBalloonTimeout) : ownBalloonTimeout_(ownBalloonTimeout) {
    toStdout_ = PlatformSetting("shell_stdout") == "1";
}

HeadlessShell::~HeadlessShell() {
    {
        // The flag is set under the mutex so the timer thread cannot miss it between testing
        // ending_ and starting to wait. The lock must be released again before the join, since the
        // thread needs it to wake up and leave.
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    balloonsChanged_.notify_all();
    if (balloonTimer_.joinable()) balloonTimer_.join();
}

// Holds the mutex except while waiting. Timeouts differ from balloon to balloon, so the list is
// not in order of expiry and the earliest entry is searched for on each round.
void HeadlessShell::TimeOutBalloons() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        if (balloonsDue_.empty()) {
            balloonsChanged_.wait(lock);
            continue;
        }
        auto next = balloonsDue_.begin();
        for (auto it = balloonsDue_.begin(); it != balloonsDue_.end(); ++it) {
            if (it->due < next->due) next = it;
        }
        const std::chrono::steady_clock::time_point due = next->due;  // the list may grow meanwhile
        // After the wait the loop starts over whatever the cause of waking: a newly added balloon
        // may be due sooner, or the shell may be ending.
        if (std::chrono::steady_clock::now() < due) {
            balloonsChanged_.wait_until(lock, due);
            continue;
        }
        const BalloonDue ended = *next;
        balloonsDue_.erase(next);
        Icon* icon = FindLocked(ended.hwnd, ended.id);
        // Entries stay in the list when their balloon is clicked, cleared or replaced, so a stale
        // one is dropped here. If balloon 1 is due at 10 s and balloon 2 replaces it at 4 s, the
        // entry for 1 finds serial 2 at 10 s and leaves the newer balloon alone.
        if (!icon || !icon->balloonShown || icon->balloonSerial != ended.serial) continue;
        icon->balloonShown = false;
        WriteLocked("balloon end timeout");
        if (icon->callbackMessage) PostMessageW(icon->hwnd, icon->callbackMessage, icon->id, NIN_BALLOONTIMEOUT);
    }
}

void HeadlessShell::ServeControlChannel() {
    std::string problem;
    // A failure that comes without a text is passed over in silence.
    if (!StartControlChannel(*this, &problem) && !problem.empty()) ReportNoControlChannel(problem);
}

HeadlessShell::State HeadlessShell::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller gets a copy, which it can read without the lock but which does not follow later
    // changes.
    return state_;
}

std::string HeadlessShell::StateLine() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = "no icon";
    if (!state_.icons.empty()) {
        // Only the first icon is described, the same one Deliver sends its events to.
        const Icon& icon = state_.icons.front();
        line = "icon=" + std::to_string(icon.iconResource) + " tip=" + QuoteText(icon.tip);
        line += icon.balloonShown ? " balloon=" + QuoteText(icon.balloonTitle) + " " + QuoteText(icon.balloonText)
                                  : std::string(" balloon=none");
    }
    line += state_.menuOpen ? " menu=open " + MenuText(state_.menu) : std::string(" menu=closed");
    return line;
}

std::vector<std::string> HeadlessShell::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(lines_.begin(), lines_.end());
}

void HeadlessShell::WriteLocked(const std::string& line) {
    lines_.push_back(line);
    if (lines_.size() > kKeptLines) lines_.pop_front();
    std::string folder;
    // The file is opened for appending and closed again for each line, so a reader can follow it
    // while the process runs. If the folder cannot be prepared, the line is still kept in memory.
    if (PreparePrivateFolder(Location::Shell, &folder)) {
        std::ofstream out(folder + "/shell.log", std::ios::app);
        out << GetCurrentProcessId() << ' ' << line << '\n';
    }
    if (toStdout_) {
        std::fputs(("[tray] " + line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
}

// The pointer leads into state_.icons, so it holds only until an icon is added or erased.
HeadlessShell::Icon* HeadlessShell::FindLocked(HWND hwnd, UINT id) {
    for (Icon& icon : state_.icons) {
        if (icon.hwnd == hwnd && icon.id == id) return &icon;
    }
    return nullptr;
}

// An icon is identified by its window and id together. Adding fails when that pair is already
// present, and the other messages fail when it is not.
BOOL HeadlessShell::NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) {
    BOOL ok = FALSE;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Icon* icon = FindLocked(data.hWnd, data.uID);
        switch (message) {
        case NIM_ADD: ok = icon ? FALSE : AddLocked(data); break;
        case NIM_MODIFY: ok = icon ? ModifyLocked(*icon, data) : FALSE; break;
        case NIM_DELETE:
            if (icon) {
                // A balloon goes with its icon, and the window hears of it as on the
                // original platform.
                if (icon->balloonShown && icon->callbackMessage) {
                    WriteLocked("balloon end close");
                    PostMessageW(icon->hwnd, icon->callbackMessage, icon->id, NIN_BALLOONHIDE);
                }
                // Written before the erase, which leaves the icon pointer invalid. The pointer's
                // distance from the start of the array gives the position to erase.
                WriteLocked("icon delete id=" + std::to_string(icon->id));
                state_.icons.erase(state_.icons.begin() + (icon - state_.icons.data()));
                ok = TRUE;
            }
            break;
        case NIM_SETVERSION:
            if (icon) {
                // The version is only recorded; Deliver posts the same messages whatever it is.
                icon->version = data.DUMMYUNIONNAME.uVersion;
                WriteLocked("icon version " + std::to_string(icon->version));
                ok = TRUE;
            }
            break;
        // NIM_SETFOCUS ends up here: it succeeds for a known icon and changes nothing.
        default: ok = icon ? TRUE : FALSE; break;
        }
    }
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

BOOL HeadlessShell::AddLocked(const NOTIFYICONDATAW& data) {
    if (!IsWindow(data.hWnd)) return FALSE;
    Icon icon;
    icon.hwnd = data.hWnd;
    icon.id = data.uID;
    // Fields whose flag is not set may hold anything, so the icon keeps its defaults for them.
    if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) icon.iconResource = IconResourceId(data.hIcon);
    if (data.uFlags & NIF_TIP) icon.tip = FixedText(data.szTip, 128);
    state_.icons.push_back(icon);
    // The balloon has to be applied to the stored icon; the local one was copied into the list and
    // is no longer looked at.
    Icon& added = state_.icons.back();
    WriteLocked("icon add id=" + std::to_string(added.id) + " icon=" + std::to_string(added.iconResource) +
                " tip=" + QuoteText(added.tip));
    if (data.uFlags & NIF_INFO) ApplyBalloonLocked(added, data);
    return TRUE;
}

BOOL HeadlessShell::ModifyLocked(Icon& icon, const NOTIFYICONDATAW& data) {
    // Kept to tell whether anything visible changed. A new callback message alone, or the same tip
    // set again, writes no modify line.
    Icon before = icon;
    if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) icon.iconResource = IconResourceId(data.hIcon);
    if (data.uFlags & NIF_TIP) icon.tip = FixedText(data.szTip, 128);
    if (icon.iconResource != before.iconResource || icon.tip != before.tip) {
        WriteLocked("icon modify icon=" + std::to_string(icon.iconResource) + " tip=" + QuoteText(icon.tip));
    }
    if (data.uFlags & NIF_INFO) ApplyBalloonLocked(icon, data);
    return TRUE;
}

void HeadlessShell::ApplyBalloonLocked(Icon& icon, const NOTIFYICONDATAW& data) {
    std::wstring text = FixedText(data.szInfo, 256);
    // An empty text is the request to take the balloon away. It posts nothing to the window,
    // unlike the other ways a balloon ends.
    if (text.empty()) {
        if (icon.balloonShown) WriteLocked("balloon clear");
        icon.balloonShown = false;
        return;
    }
    icon.balloonShown = true;
    icon.balloonTitle = FixedText(data.szInfoTitle, 64);
    icon.balloonText = text;
    icon.balloonTimeout = data.DUMMYUNIONNAME.uTimeout;
    icon.balloonFlags = data.dwInfoFlags;
    // Makes the timer entry of any earlier balloon of this icon stale, so that it cannot end the
    // new one.
    ++icon.balloonSerial;
    WriteLocked("balloon show title=" + QuoteText(icon.balloonTitle) + " text=" + QuoteText(text) +
                " timeout=" + std::to_string(icon.balloonTimeout) + " flags=" + std::to_string(icon.balloonFlags));
    if (icon.callbackMessage) PostMessageW(icon.hwnd, icon.callbackMessage, icon.id, NIN_BALLOONSHOW);
    if (!ownBalloonTimeout_) return;
    const UINT timeout = icon.balloonTimeout ? icon.balloonTimeout : 10000;
    balloonsDue_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout), icon.hwnd, icon.id,
                            icon.balloonSerial});
    // The thread stays joinable until the destructor joins it, so only one is ever started. It
    // begins by waiting for the mutex held here.
    if (!balloonTimer_.joinable()) balloonTimer_ = std::thread([this] { TimeOutBalloons(); });
    // The new balloon may be due before the one the timer is waiting for.
    balloonsChanged_.notify_all();
}

bool HeadlessShell::Deliver(Event event, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto fail = [error](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (state_.icons.empty()) return event == Event::ContextMenu ? OfferIconMenuLocked(error) : fail("no icon");
    Icon& icon = state_.icons.front();
    if (!icon.callbackMessage) return fail("the icon has no callback message");
    std::vector<LPARAM> events;
    const char* name = "";
    switch (event) {
    case Event::Click:
        events = {WM_LBUTTONDOWN, WM_LBUTTONUP};
        name = "input click";
        break;
    case Event::DoubleClick:
        events = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP};
        name = "input double-click";
        break;
    case Event::SecondClick:
        events = {WM_LBUTTONDBLCLK, WM_LBUTTONUP};
        name = "input second-click";
        break;
    case Event::ContextMenu:
        events = {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU};
        name = "input context-menu";
        break;
    case Event::BalloonClick:
    case Event::BalloonTimeout:
    case Event::BalloonClose:
        if (!icon.balloonShown) return fail("no balloon");
        // With the flag cleared the timer later ignores this balloon, so the window hears of its
        // end only once.
        icon.balloonShown = false;
        if (event == Event::BalloonClick) {
            events = {NIN_BALLOONUSERCLICK};
            name = "balloon end click";
        } else if (event == Event::BalloonTimeout) {
            events = {NIN_BALLOONTIMEOUT};
            name = "balloon end timeout";
        } else {
            events = {NIN_BALLOONHIDE};
            name = "balloon end close";
        }
        break;
    }
    // A timeout is not something the user did, so it must not count as input for LastInputTick.
    if (event != Event::BalloonTimeout) lastInput_ = GetTickCount();
    WriteLocked(name);
    // Posting only queues the messages, in this order. The window procedure runs later and can
    // call back into the shell without meeting the mutex held here.
    for (LPARAM e : events) PostMessageW(icon.hwnd, icon.callbackMessage, icon.id, e);
    return true;
}

void HeadlessShell::OpenMenu(const MenuModel& menu, POINT, HWND owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.menuOpen = true;
    state_.menu = menu;
    state_.menuOwner = owner;
    // Discards a result left from an earlier menu, which MenuChoice would otherwise report for
    // this one.
    menuClosed_ = false;
    menuResult_ = 0;
    WriteLocked("menu open " + MenuText(menu));
    // One queued choice is used up per menu, even if the menu lacks it. With 5 and 7 queued, a
    // first menu without 5 closes with 0 and the next one gets 7. The owner needs no waking, as it
    // has not started to wait. WaitForMenu does not see such a menu, because it is closed before
    // the mutex is released.
    if (!queuedChoices_.empty()) {
        UINT_PTR id = queuedChoices_.front();
        queuedChoices_.pop_front();
        CloseMenuLocked(menu.HasCommand(id) ? id : 0, false);
    }
    menuChanged_.notify_all();
}

void HeadlessShell::CloseMenuLocked(UINT_PTR id, bool wakeOwner) {
    state_.menuOpen = false;
    menuClosed_ = true;
    menuResult_ = id;
    WriteLocked("menu close " + std::to_string(id));
    // WM_NULL does nothing in the window; it makes the owner's GetMessageW return so that its loop
    // asks MenuChoice again.
    if (wakeOwner && state_.menuOwner) PostMessageW(state_.menuOwner, WM_NULL, 0, 0);
}

// Hands the result out once: a second call returns false until another menu closes. The id is
// written only when the call returns true.
bool HeadlessShell::MenuChoice(UINT_PTR* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!menuClosed_) return false;
    *id = menuResult_;
    menuClosed_ = false;
    return true;
}

void HeadlessShell::CloseMenu() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.menuOpen) CloseMenuLocked(0, false);
    // Also drops a choice that was made but not yet collected, since the caller has given the menu
    // up.
    menuClosed_ = false;
}

bool HeadlessShell::OfferIconMenuLocked(std::string* error) {
    for (const State::IconMenu& entry : state_.iconMenus) {
        // A window may have been destroyed since SetIconMenu last cleared the list, so each entry
        // is checked again.
        if (!entry.callbackMessage || !IsWindow(entry.hwnd)) continue;
        lastInput_ = GetTickCount();
        WriteLocked("input menu id=" + std::to_string(entry.id));
        PostMessageW(entry.hwnd, entry.callbackMessage, entry.id, WM_CONTEXTMENU);
        return true;
    }
    if (error) *error = "no icon";
    return false;
}

void HeadlessShell::SetIconMenu(HWND hwnd, UINT id, UINT callbackMessage, const MenuModel* menu) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<State::IconMenu>& menus = state_.iconMenus;
    auto gone = [](const State::IconMenu& entry) { return !IsWindow(entry.hwnd); };
    // Entries of destroyed windows go first, because erasing would invalidate the iterator found
    // below.
    menus.erase(std::remove_if(menus.begin(), menus.end(), gone), menus.end());
    auto it = std::find_if(menus.begin(), menus.end(),
                           [&](const State::IconMenu& entry) { return entry.hwnd == hwnd && entry.id == id; });
    const std::string prefix = "icon menu id=" + std::to_string(id) + " ";
    if (!menu) {
        if (it == menus.end()) return;
        menus.erase(it);
        WriteLocked(prefix + "none");
        return;
    }
    // Handing over the same menu again writes nothing, so callers may repeat it freely without
    // filling the log.
    if (it != menus.end() && it->menu == *menu && it->callbackMessage == callbackMessage) return;
    if (it == menus.end()) it = menus.insert(menus.end(), State::IconMenu{hwnd, id, 0, MenuModel()});
    it->callbackMessage = callbackMessage;
    it->menu = *menu;
    WriteLocked(prefix + MenuText(*menu));
}

std::optional<MenuModel> IconMenuOf(const HeadlessShell::State& state, HWND hwnd, UINT id) {
    for (const HeadlessShell::State::IconMenu& entry : state.iconMenus) {
        if (entry.hwnd == hwnd && entry.id == id) return entry.menu;
    }
    return std::nullopt;
}

bool HeadlessShell::ChooseMenuItem(UINT_PTR id, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_.menuOpen) {
        if (error) *error = "no menu is open";
        return false;
    }
    if (id != 0 && !state_.menu.HasCommand(id)) {
        // No choice to make: the menu ends as dismissed, so its owner is not left waiting.
        if (error) *error = "the menu has no command " + std::to_string(id);
        CloseMenuLocked(0, true);
        return false;
    }
    // Reached only for a dismissal or a command the menu has; a refused id does not count as
    // input.
    lastInput_ = GetTickCount();
    CloseMenuLocked(id, true);
    return true;
}

void HeadlessShell::QueueMenuChoice(UINT_PTR id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A menu that is already open is not affected; the choice waits for the next OpenMenu.
    queuedChoices_.push_back(id);
}

bool HeadlessShell::WaitForMenu(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when a menu is already open. The condition is tested again on each wake, so
    // a stray one does not end the wait early.
    return menuChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return state_.menuOpen; });
}

int HeadlessShell::ShowMessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteLocked("messagebox type=" + Hex(type) + " caption=" + QuoteText(caption) + " text=" + QuoteText(text));
    // Nobody to ask: the box closes with its first button.
    switch (type & 0xF) {
    case MB_YESNO: return IDYES;
    default: return IDOK;
    }
}

POINT HeadlessShell::CursorPos() { return POINT{0, 0}; }

BOOL HeadlessShell::SetForeground(HWND) { return TRUE; }

UINT HeadlessShell::DoubleClickTime() {
    const std::string value = PlatformSetting("double_click_time");
    if (!value.empty()) {
        char* end = nullptr;
        // The whole text must be a number from 1 to 5000. "400" gives 400, while "400ms", "0" and
        // "6000" fall back to 500.
        unsigned long ms = std::strtoul(value.c_str(), &end, 10);
        if (end && !*end && ms > 0 && ms <= 5000) return static_cast<UINT>(ms);
    }
    return 500;
}

DWORD HeadlessShell::LastInputTick() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero until the first input is delivered, then the GetTickCount value of the latest one.
    return lastInput_;
}

// Asking creates the process's back end if nothing has used it yet.
HeadlessShell* Headless() { return dynamic_cast<HeadlessShell*>(&CurrentBackend()); }

}  // namespace shell
}  // namespace platform
