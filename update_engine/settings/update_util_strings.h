#pragma once
// The engine's user texts, read once per process from the embedded UTF-8 XML document
// ID_ORVO_UPDATE_UTIL_STRINGS_XML (resource type 23, root element "strings"), and the tooltip
// texts made from them. A missing document or element leaves its text empty.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "server_access/protocol/package_info.h"

// Resource id of the engine's texts document.
#define ID_ORVO_UPDATE_UTIL_STRINGS_XML 3001
// Resource type of HTML (and other text) documents.
#define ORVO_RT_HTML_ID 23

namespace UpdateUtil {

class UpdateUtilStrings {
public:
    // The texts of the process, loaded on first use.
    static const UpdateUtilStrings& Instance();

    std::wstring GetNeedAuth() const { return NEED_AUTH; }
    std::wstring GetAuthFailDescr() const { return AUTH_FAIL_DESCR; }
    std::wstring GetConnectFailDescr() const { return CONNECT_FAIL_DESCR; }
    std::wstring GetUpdatesDuringTitle() const { return ICON_TOOLTIP_UPDATES_DURING_TITLE; }
    std::wstring GetUpdatesAvailableBegin() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN; }
    std::wstring GetUpdatesAvailableEnd1() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_END_1; }
    std::wstring GetUpdatesAvailableEnd2() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_END_2; }
    std::wstring GetUpdatesAvailableEnd11() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_END_11; }
    std::wstring GetSynchronizeFail() const { return ICON_TOOLTIP_SYNCHRONIZE_FAIL; }
    std::wstring GetBalloonHead() const { return TRAY_BALLOON_UPDATES_AVAILABLE_HEAD; }
    std::wstring GetBalloonTitle() const { return TRAY_BALLOON_UPDATES_AVAILABLE_TITLE; }

    // Read-only views of the same texts.
    const std::wstring& NeedAuth() const { return NEED_AUTH; }
    const std::wstring& AuthFailDescr() const { return AUTH_FAIL_DESCR; }
    const std::wstring& ConnectFailDescr() const { return CONNECT_FAIL_DESCR; }
    const std::wstring& UpdatesDuringTitle() const { return ICON_TOOLTIP_UPDATES_DURING_TITLE; }
    const std::wstring& UpdatesAvailableBegin() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN; }
    const std::wstring& UpdatesAvailableEnd1() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_END_1; }
    const std::wstring& UpdatesAvailableEnd2() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_END_2; }
    const std::wstring& UpdatesAvailableEnd11() const { return ICON_TOOLTIP_UPDATES_AVAILABLE_END_11; }
    const std::wstring& SynchronizeFail() const { return ICON_TOOLTIP_SYNCHRONIZE_FAIL; }
    const std::wstring& BalloonHead() const { return TRAY_BALLOON_UPDATES_AVAILABLE_HEAD; }
    const std::wstring& BalloonTitle() const { return TRAY_BALLOON_UPDATES_AVAILABLE_TITLE; }

    // Parses a texts document (UTF-8 XML); what it lacks stays empty.
    static UpdateUtilStrings FromDocument(const std::string& xml);

    std::wstring NEED_AUTH;
    std::wstring AUTH_FAIL_DESCR;
    std::wstring CONNECT_FAIL_DESCR;
    std::wstring ICON_TOOLTIP_UPDATES_DURING_TITLE;
    std::wstring ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN;
    std::wstring ICON_TOOLTIP_UPDATES_AVAILABLE_END_1;
    std::wstring ICON_TOOLTIP_UPDATES_AVAILABLE_END_2;
    std::wstring ICON_TOOLTIP_UPDATES_AVAILABLE_END_11;
    std::wstring ICON_TOOLTIP_SYNCHRONIZE_FAIL;
    std::wstring TRAY_BALLOON_UPDATES_AVAILABLE_HEAD;
    std::wstring TRAY_BALLOON_UPDATES_AVAILABLE_TITLE;
};

// Synchronizing (0): the checking text; SynchronizeFailed (1): the failure text; else "".
std::wstring MakeSynchronizeTooltip(int synchronizeState);
// "" for 0, else "Доступно <n> <form>." with the Russian plural form.
std::wstring MakeUpdatesAvailableTooltip(unsigned count);

// Available updates by package name, as the catalog's snapshot holds them.
typedef std::map<std::string, UpdateServerLib::V3::PackageInfo> UpdatesByName;

// The titles of the packages whose versions were not announced yet, in key order.
std::shared_ptr<std::vector<std::wstring>> CollectUnnotifiedTitles(const std::shared_ptr<const UpdatesByName>& updates);
// Title := the balloon title; text := the balloon head, a blank and the first three unannounced
// titles joined by ", ", then ", ..." when there are more, else ".". False (text empty) when
// nothing is to be announced.
bool MakeUpdatesBalloonText(const std::shared_ptr<const UpdatesByName>& updates, std::wstring& title,
                            std::wstring& text);

// The texts handed to the host on failures: the connection or authentication failure text with
// the exception text (FormatExceptionText).
std::wstring MakeConnectErrorText(const std::wstring& exceptionText);
std::wstring MakeAuthErrorText(const std::wstring& exceptionText);

namespace Detail {
template <class Root>
Root& RootOf(Root& root) {
    return root;
}
template <class Root>
Root& RootOf(Root* root) {
    return *root;
}
}  // namespace Detail

// Hand the failure text to OnConnectFailed / OnAuthFailed of the engine root's callbacks
// wrapper (root: the engine root, by pointer or reference), with the server.
template <class Root, class Server>
void ReportConnectError(Root&& root, const Server& server, const std::wstring& exceptionText) {
    Detail::RootOf(root).GetCallbacks().OnConnectFailed(server, MakeConnectErrorText(exceptionText));
}
template <class Root, class Server>
void ReportAuthError(Root&& root, const Server& server, const std::wstring& exceptionText) {
    Detail::RootOf(root).GetCallbacks().OnAuthFailed(server, MakeAuthErrorText(exceptionText));
}

}  // namespace UpdateUtil
