#include "tray/notify_icon_data.h"

#include <cstring>
#include <cwchar>

#include "tray/windows_version.h"

namespace OrvoCommon {
namespace {

// Copies at most capacity - 1 units and the terminator.
void CopyCut(WCHAR* target, size_t capacity, const wchar_t* text) {
    size_t n = wcsnlen(text, capacity - 1);
    std::wmemcpy(target, text, n);
    target[n] = 0;
}

}  // namespace

NotifyIconData::NotifyIconData() {
    std::memset(&data, 0, sizeof data);
    data.cbSize = NOTIFYICONDATAW_V2_SIZE;
}

NotifyIconData::~NotifyIconData() {
    if (added) Delete();
    if (owns_icon && data.hIcon) DestroyIcon(data.hIcon);
}

bool NotifyIconData::IsComplete() const { return added && data.hWnd && data.hIcon && data.uCallbackMessage; }

void NotifyIconData::Update() {
    if (auto_update && IsComplete()) Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIconData::SetWindow(HWND hwnd) {
    if (data.hWnd == hwnd) return;
    data.hWnd = hwnd;
    Update();
}

void NotifyIconData::SetId(UINT id) {
    if (data.uID == id) return;
    data.uID = id;
    Update();
}

void NotifyIconData::SetCallbackMessage(UINT message) {
    data.uCallbackMessage = message;
    data.uFlags |= NIF_MESSAGE;
    Update();
}

void NotifyIconData::SetIcon(HICON icon, bool owned) {
    if (icon == data.hIcon) return;
    if (owns_icon && data.hIcon) DestroyIcon(data.hIcon);
    data.uFlags |= NIF_ICON;
    data.hIcon = icon;
    owns_icon = owned;
    Update();
}

void NotifyIconData::SetTip(const wchar_t* tip) {
    if (!tip) return;
    CopyCut(data.szTip, 128, tip);
    data.uFlags |= NIF_TIP;
    Update();
}

void NotifyIconData::SetBalloon(const wchar_t* title, const wchar_t* text, UINT timeout) {
    CopyCut(data.szInfoTitle, 64, title ? title : L"");
    CopyCut(data.szInfo, 256, text ? text : L"");
    data.uFlags |= NIF_INFO;
    data.DUMMYUNIONNAME.uTimeout = timeout;
    data.dwInfoFlags = IsWinXPSP2OrLater() ? NIIF_USER : NIIF_INFO;
    Update();
}

void NotifyIconData::ClearBalloon() {
    data.uFlags &= ~NIF_INFO;
    Update();
}

void NotifyIconData::SetAutoUpdate(bool on) {
    auto_update = on;
    Update();
}

bool NotifyIconData::LoadIcon(HINSTANCE module, UINT resourceId) {
    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(resourceId), IMAGE_ICON, 16, 16, LR_SHARED));
    if (!icon) return false;
    SetIcon(icon, false);
    return true;
}

bool NotifyIconData::Add() {
    if (added || !data.hWnd || !data.uCallbackMessage || !data.hIcon) return false;
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    const UINT timeout = data.DUMMYUNIONNAME.uTimeout;
    data.DUMMYUNIONNAME.uVersion = NOTIFYICON_VERSION;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    data.DUMMYUNIONNAME.uTimeout = timeout;
    added = true;
    return true;
}

bool NotifyIconData::Delete() {
    if (!added) return false;
    if (!Shell_NotifyIconW(NIM_DELETE, &data)) return false;
    added = false;
    return true;
}

bool NotifyIconData::Modify() {
    if (!IsComplete()) return false;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

}  // namespace OrvoCommon
