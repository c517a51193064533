#pragma once
// The tray application's resources: the string table (language 1049), the menu commands and the
// icons of the notification area (16 by 16, each a whole .ico file under RT_GROUP_ICON).
#include <string>

#include "platform/win32.h"

#define IDS_ORVO_CAPTION 307          // "Квилбрэ": caption of the message box
#define IDS_MENU_EXIT 308             // "Выход"
#define IDS_MENU_CHECK_UPDATES 309    // "Проверить обновления"
#define IDS_AUTORUN 310               // "Автозапуск" (not shown)
#define IDS_TOOLTIP 311               // "Квилбрэ": the tooltip's first line
#define IDS_MENU_INSTALL_UPDATES 312  // "&Установить обновления"
#define IDS_UPDATE_IN_PROGRESS 313    // text of the update-in-progress box
#define IDS_UPDATES_AVAILABLE 314     // "Доступны обновления:" (not shown)
#define IDS_MENU_START_ORVO 315       // "Запустить Квилбрэ"
#define IDS_NO_UPDATES 316            // "Нет обновлений." (not shown)

#define ID_MENU_START_ORVO 94
#define ID_MENU_INSTALL_UPDATES 95
#define ID_MENU_CHECK_UPDATES 97
#define ID_MENU_EXIT 99

#define IDI_TRAY_IDLE 317
#define IDI_TRAY_SYNCHRONIZING 323
#define IDI_TRAY_UPDATES_AVAILABLE 324
#define IDI_TRAY_SYNCHRONIZE_FAILED 326

namespace OrvoTray {

// Registers the string table and the icons with the program's resources (once; any thread).
void RegisterTrayResources();
// A string of the table ("" when missing), registering the resources first.
std::wstring LoadTrayString(UINT id);

}  // namespace OrvoTray
