#pragma once
// The engine's user texts, read once per process from the embedded UTF-8 XML document
// ID_ORVO_UPDATE_UTIL_STRINGS_XML (resource type 23, root element "strings"), and the tooltip
// texts made from them. A missing document or element leaves its text empty.
#include <string>

#include "platform/types.h"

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

}  // namespace UpdateUtil
