/*
 * Keeps one NOTIFYICONDATAW as the single record of the icon and sends it whole to
 * Shell_NotifyIconW. The setters change the record, then call Update, which stays silent until
 * auto update is on and Add has succeeded; values set earlier travel with NIM_ADD. The NIF_ flags
 * tell the shell which optional fields to read, so a setter that fills such a field also sets its
 * flag.
 */
#include "tray/notify_icon_data.h"

#include <cstring>
#include <cwchar>

#include "tray/windows_version.h"

namespace OrvoCommon {
namespace {

// Copies at most capacity - 1 units and the terminator.
void CopyCut(WCHAR* target, size_t capacity, const wchar_t* text) {
    // With capacity 128 a text of 200 characters is cut to 127, which leaves target[127] for the
    // terminator.
    size_t n = wcsnlen(text, capacity - 1);
    std::wmemcpy(target, text, n);
    target[n] = 0;
}

}  // namespace

NotifyIconData::NotifyIconData() {
    std::memset(&data_, 0, sizeof data_);
    data_.cbSize = NOTIFYICONDATAW_V2_SIZE;
}

NotifyIconData::~NotifyIconData() {
    if (added_) Delete();
    if (owns_icon_ && data_.hIcon) DestroyIcon(data_.hIcon);
}

bool NotifyIconData::IsComplete() const { return added_ && data_.hWnd && data_.hIcon && data_.uCallbackMessage; }

void NotifyIconData::Update() {
    if (auto_update_ && IsComplete()) Shell_NotifyIconW(NIM_MODIFY, &data_);
}

void NotifyIconData::SetWindow(HWND hwnd) {
    if (data_.hWnd == hwnd) return;
    data_.hWnd = hwnd;
    Update();
}

void NotifyIconData::SetId(UINT id) {
    if (data_.uID == id) return;
    data_.uID = id;
    Update();
}

void NotifyIconData::SetCallbackMessage(UINT message) {
    data_.uCallbackMessage = message;
    data_.uFlags |= NIF_MESSAGE;
    Update();
}

void NotifyIconData::SetIcon(HICON icon, bool owned) {
    // The same handle must not get past here: an owned icon would be destroyed and then stored
    // again.
    if (icon == data_.hIcon) return;
    if (owns_icon_ && data_.hIcon) DestroyIcon(data_.hIcon);
    data_.uFlags |= NIF_ICON;
    data_.hIcon = icon;
    owns_icon_ = owned;
    Update();
}

void NotifyIconData::SetTip(const wchar_t* tip) {
    if (!tip) return;
    CopyCut(data_.szTip, 128, tip);
    data_.uFlags |= NIF_TIP;
    Update();
}

void NotifyIconData::SetBalloon(const wchar_t* title, const wchar_t* text, UINT timeout) {
    CopyCut(data_.szInfoTitle, 64, title ? title : L"");
    CopyCut(data_.szInfo, 256, text ? text : L"");
    // The flag stays set, so later pushes carry the balloon again until ClearBalloon.
    data_.uFlags |= NIF_INFO;
    data_.DUMMYUNIONNAME.uTimeout = timeout;
    data_.dwInfoFlags = IsWinXPSP2OrLater() ? NIIF_USER : NIIF_INFO;
    Update();
}

void NotifyIconData::ClearBalloon() {
    data_.uFlags &= ~NIF_INFO;
    Update();
}

void NotifyIconData::SetAutoUpdate(bool on) {
    auto_update_ = on;
    Update();
}

bool NotifyIconData::LoadIcon(HINSTANCE module, UINT resourceId) {
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(resourceId), IMAGE_ICON, 16, 16, LR_SHARED));
    if (!icon) return false;
    // LR_SHARED icons belong to the system and must not be destroyed, hence not owned.
    SetIcon(icon, false);
    return true;
}

bool NotifyIconData::Add() {
    if (added_ || !data_.hWnd || !data_.uCallbackMessage || !data_.hIcon) return false;
    if (!Shell_NotifyIconW(NIM_ADD, &data_)) return false;
    // uTimeout and uVersion share one union: the version written for NIM_SETVERSION overwrites the
    // balloon's timeout, so that is kept aside and put back.
    const UINT timeout = data_.DUMMYUNIONNAME.uTimeout;
    data_.DUMMYUNIONNAME.uVersion = NOTIFYICON_VERSION;
    Shell_NotifyIconW(NIM_SETVERSION, &data_);
    data_.DUMMYUNIONNAME.uTimeout = timeout;
    added_ = true;
    return true;
}

bool NotifyIconData::Delete() {
    if (!added_) return false;
    if (!Shell_NotifyIconW(NIM_DELETE, &data_)) return false;
    added_ = false;
    return true;
}

bool NotifyIconData::Modify() {
    if (!IsComplete()) return false;
    return Shell_NotifyIconW(NIM_MODIFY, &data_) != FALSE;
}

}  // namespace OrvoCommon
