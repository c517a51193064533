#pragma once
// Where the platform keeps what Windows keeps in the system: registry hives, special folders,
// named-object namespaces and the layer's own settings. ORVO_PLATFORM_ROOT relocates all of
// them into one folder; without it they follow the XDG base-directory and FHS conventions.
#include <optional>
#include <string>

namespace platform {

enum class Location {
    Desktop,              // the user's desktop folder
    AppData,              // the user's roaming application data
    LocalAppData,         // the user's local application data
    CommonAppData,        // application data shared by all users
    ProgramFiles,         // installed programs
    Temp,                 // temporary files
    RegistryCurrentUser,  // folder of the HKEY_CURRENT_USER hive
    RegistryMachine,      // folder of the HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT hives
    LocalObjects,         // "Local\" named objects of this user
    GlobalObjects,        // "Global\" named objects of the machine (files "orvo-global.*")
    Settings,             // the platform layer's own settings (platform.ini)
    Shell,                // the headless shell's state log and control socket of this user
};

// The sandbox root, or "" when ORVO_PLATFORM_ROOT is not set. Read on every call.
std::string SandboxRoot();

// The folder (UTF-8, "/" separated, no trailing separator) of a location. Created on demand
// only for the layer's private locations (registry, objects, settings); the special folders
// are reported whether they exist or not.
std::string LocationPath(Location location);

// Creates a folder and its missing parents with the given mode; true when it exists afterwards.
bool EnsureDirectory(const std::string& path, unsigned mode = 0755);

// What keeps a folder from being used: the nearest element of its path that is no folder or may
// not be written in and searched, with the system's reason ("/r/a: Not a directory"); else the
// text of err (what failed on the folder itself).
std::string WhatBlocksFolder(const std::string& folder, int err);

// The folder of a private location of this user (LocalObjects, Shell), made on demand: the
// location's folder when it is the user's own (checked after it is opened, without following a
// link; a wider mode is put back to 0700), else the first of "<folder>-2" to "<folder>-8" that is
// the user's own, or the first of them that is free, made now. Every process of the user picks
// the same, and no other user can make the folder first. False with errno set (EACCES when every
// name is another user's or a link).
bool PreparePrivateFolder(Location location, std::string* folder);
// The folder PreparePrivateFolder picks when it has been made, without making anything (nor the
// sandbox around it); false when there is none yet.
bool FindPrivateFolder(Location location, std::string* folder);

// The one reader of the layer's settings and the sandbox's overrides.
//
// A value of the layer's own settings file (<Settings>/platform.ini, lines "key=value", '#'
// comments), or the environment variable ORVO_<KEY> (upper case) which takes precedence.
// Returns fallback when neither is set. A settings file larger than kMaxSettingsFileSize is not
// read (said once on standard error): every value then falls back.
constexpr long kMaxSettingsFileSize = 1024 * 1024;
std::string PlatformSetting(const std::string& key, const std::string& fallback = std::string());
// The environment variable ORVO_<KEY> alone (set, possibly empty, or nullopt), read on every call:
// for the overrides that locate the settings file or are read too often for a file read
// ("platform_root", "fake_now" of platform/base/clock.h, "module_path" of platform/base/process.h).
std::optional<std::string> EnvironmentSetting(const std::string& key);

}  // namespace platform
