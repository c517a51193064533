#pragma once
// One notification-area icon as the shell sees it: the NOTIFYICONDATAW of the version-2 layout
// (cbSize 936) with the icon, tooltip and balloon, and whether it is added. "Complete" means
// added with window, icon and callback message set; with auto update on, every setter pushes
// its change to the shell (NIM_MODIFY) as soon as the data is complete. Shell failures are not
// reported: Add and Delete leave the added flag as it was.
#include "platform/win32.h"

namespace OrvoCommon {

class NotifyIconData {
public:
    NotifyIconData();
    // Delete when added; destroys an owned icon.
    ~NotifyIconData();
    NotifyIconData(const NotifyIconData&) = delete;
    NotifyIconData& operator=(const NotifyIconData&) = delete;

    void SetWindow(HWND hwnd);
    void SetId(UINT id);
    void SetCallbackMessage(UINT message);
    // A new handle replaces (and, when it was owned, destroys) the previous one.
    void SetIcon(HICON icon, bool owned);
    // Ignored when null; cut to 127 characters.
    void SetTip(const wchar_t* tip);
    // Title cut to 63, text to 255 characters; balloon icon NIIF_USER from Windows XP SP2 on,
    // else NIIF_INFO.
    void SetBalloon(const wchar_t* title, const wchar_t* text, UINT timeout);
    void ClearBalloon();
    void SetAutoUpdate(bool on);

    // A shared 16 by 16 icon of the resources (never destroyed); false when it does not load.
    bool LoadIcon(HINSTANCE module, UINT resourceId);

    // NIM_ADD, then NIM_SETVERSION 3, when not added and window, icon and callback are set.
    bool Add();
    bool Delete();
    // NIM_MODIFY when complete.
    bool Modify();

    bool IsAdded() const { return added_; }
    const NOTIFYICONDATAW& Data() const { return data_; }

private:
    bool IsComplete() const;
    void Update();

    NOTIFYICONDATAW data_;
    bool owns_icon_ = false;
    bool added_ = false;
    bool auto_update_ = false;
};

}  // namespace OrvoCommon
