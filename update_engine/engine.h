#pragma once
// The engine as the tray application sees it: the one header of update_engine/ that tray/ may
// include (scripts/check-layering holds it to that). It gathers the interfaces the tray works
// with; the engine root, the catalog and the downloader join it as they arrive.
//
// - The update settings of the current user and what is due (update_engine/registry_helper.h):
//   UpdateUtil::RegistryHelper::GetAutoInstall, IsManualUpdateMode, GetShowNotifications, ...,
//   UpdateUtil::IsUpdateDueNow, IsSynchronizationDue, ...
// - The global update lock shared by every process (update_engine/update_global_locker.h):
//   UpdateUtil::IUpdateGlobalLocker and its implementation UpdateGlobalLocker.
#include "update_engine/registry_helper.h"
#include "update_engine/update_global_locker.h"
