/*
 * Maps each Location to a folder path, finds or makes the user's private folders, and reads
 * settings. A root taken from the environment moves the locations under one folder; without it the
 * paths come from XDG variables, HOME or fixed system folders. The root is read through
 * EnvironmentSetting because PlatformSetting itself calls LocationPath to find its file and would
 * recurse without end. FindPrivateFolder and PreparePrivateFolder walk the same candidate list in
 * the same order, which is how separate processes settle on one folder.
 */
#include "platform/base/sandbox.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/scoped_handle.h"

namespace platform {
namespace {

// A variable that is set but empty counts as unset here, unlike in EnvironmentSetting.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value && *value) ? std::string(value) : fallback;
}

std::string Home() { return EnvOr("HOME", "/tmp"); }

// Adds a slash only where a does not end in one: "/" and "tmp" give "/tmp", "/r" and "tmp" give
// "/r/tmp".
std::string Join(const std::string& a, const char* b) {
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

}  // namespace

std::string SandboxRoot() {
    // Trailing slashes are dropped, so "/r//" becomes "/r"; a lone "/" is kept.
    std::string root = EnvironmentSetting("platform_root").value_or(std::string());
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string LocationPath(Location location) {
    const std::string root = SandboxRoot();
    if (!root.empty()) {
        // Every Location has a case here, so a set root decides alone. A new enumerator without
        // one would drop through to the host paths below.
        switch (location) {
        case Location::Desktop: return Join(root, "home/Desktop");
        case Location::AppData: return Join(root, "home/AppData/Roaming");
        case Location::LocalAppData: return Join(root, "home/AppData/Local");
        case Location::CommonAppData: return Join(root, "ProgramData");
        case Location::ProgramFiles: return Join(root, "ProgramFiles");
        case Location::Temp: return Join(root, "tmp");
        case Location::RegistryCurrentUser: return Join(root, "registry/user");
        case Location::RegistryMachine: return Join(root, "registry/machine");
        case Location::LocalObjects: return Join(root, "objects/local");
        case Location::GlobalObjects: return Join(root, "objects/global");
        case Location::Settings: return Join(root, "settings");
        case Location::Shell: return Join(root, "shell");
        }
    }
    const std::string config = EnvOr("XDG_CONFIG_HOME", Join(Home(), ".config"));
    const std::string data = EnvOr("XDG_DATA_HOME", Join(Home(), ".local/share"));
    // /dev/shm is shared by all users, so the uid keeps their folder names apart.
    const std::string uid = std::to_string(static_cast<unsigned long>(getuid()));
    switch (location) {
    case Location::Desktop: return EnvOr("XDG_DESKTOP_DIR", Join(Home(), "Desktop"));
    case Location::AppData: return config;
    case Location::LocalAppData: return data;
    case Location::CommonAppData: return "/var/lib";
    case Location::ProgramFiles: return "/opt";
    case Location::Temp: return EnvOr("TMPDIR", "/tmp");
    case Location::RegistryCurrentUser: return Join(config, "orvo/registry");
    case Location::RegistryMachine: return "/var/lib/orvo/registry";
    case Location::LocalObjects: {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && *runtime) return Join(runtime, "orvo-objects");
        // No runtime folder in this session: a private per-user folder in /dev/shm.
        return "/dev/shm/orvo-local-" + uid;
    }
    // The system's shared memory folder itself: no user can make it first or remove it, and it is
    // sticky, so only an object's creator removes its file (the files carry their own prefix).
    case Location::GlobalObjects: return "/dev/shm";
    case Location::Settings: return Join(config, "orvo");
    case Location::Shell: {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && *runtime) return Join(runtime, "orvo-shell");
        return "/dev/shm/orvo-shell-" + uid;
    }
    }
    return root;
}

// Works upward by recursion: for "/a/b/c" with only "/a" present, "/a/b" is made with 0755 and
// then "c" with mode. A folder that exists already keeps the mode it has.
bool EnsureDirectory(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!EnsureDirectory(path.substr(0, slash), 0755)) return false;
    }
    // EEXIST is no failure, since another process may have made the entry after the first stat.
    // The second stat then tells a folder from a file of that name.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Climbs from the folder towards the root until an element exists. With "/r/a" a plain file,
// "/r/a/b" fails with ENOTDIR, the climb reaches "/r/a", and that path is named.
std::string WhatBlocksFolder(const std::string& folder, int err) {
    std::string at = folder;
    for (;;) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return at + ": " + std::strerror(ENOTDIR);
            // Only a parent is tested for write and search, because the missing child would have
            // to be made in it. AT_EACCESS asks for the effective ids, which also govern mkdir.
            if (at != folder && faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                return at + ": " + std::strerror(errno);
            }
            break;
        }
        // ENOENT and ENOTDIR mean the cause may lie higher up; another error, such as EACCES, is
        // reported at this element.
        if (errno != ENOENT && errno != ENOTDIR) return at + ": " + std::strerror(errno);
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        at.erase(slash);
    }
    return err ? std::strerror(err) : "the reason is not known";
}

namespace {

// A folder of this user's own, looked at after it is opened without following a link; its mode
// is made 0700 when it was wider.
bool IsOwnPrivateFolder(const std::string& path) {
    // The checks and the mode change go through the descriptor, so they concern the folder that
    // was opened even if its name is replaced meanwhile.
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    // The owner is tested before the mode is touched. The mask 07777 includes the setuid, setgid
    // and sticky bits, so 02700 is reset as well as 0755.
    return fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           ((st.st_mode & 07777) == 0700 || fchmod(fd.Get(), 0700) == 0);
}

// The order is part of the agreement between processes: base first, then "base-2" up to "base-8".
std::vector<std::string> PrivateFolderCandidates(const std::string& base) {
    std::vector<std::string> candidates{base};
    for (int i = 2; i <= 8; ++i) candidates.push_back(base + "-" + std::to_string(i));
    return candidates;
}

}  // namespace

bool FindPrivateFolder(Location location, std::string* folder) {
    for (const std::string& candidate : PrivateFolderCandidates(LocationPath(location))) {
        if (IsOwnPrivateFolder(candidate)) {
            *folder = candidate;
            return true;
        }
    }
    return false;
}

bool PreparePrivateFolder(Location location, std::string* folder) {
    const std::string base = LocationPath(location);
    // The parent must exist first, because the mkdir below makes only the last element.
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !EnsureDirectory(base.substr(0, slash))) {
        // EnsureDirectory can fail without setting errno, as when the parent is a plain file, so a
        // value is set here.
        errno = ENOENT;
        return false;
    }
    const std::vector<std::string> candidates = PrivateFolderCandidates(base);
    // A few rounds: another process of the user may make a free candidate meanwhile.
    for (int round = 0; round < 4; ++round) {
        std::string absent;
        for (const std::string& candidate : candidates) {
            struct stat st;
            // lstat makes a dangling link count as a taken name; stat would report it as absent.
            if (lstat(candidate.c_str(), &st) != 0) {
                if (errno != ENOENT) return false;
                // Only the first gap is noted and the scan goes on, since a later name may already
                // be the user's. If "base-2" was chosen while "base" was taken, it stays the
                // choice after "base" is removed.
                if (absent.empty()) absent = candidate;
                continue;
            }
            if (IsOwnPrivateFolder(candidate)) {
                *folder = candidate;
                return true;
            }
        }
        if (absent.empty()) break;
        // Success does not return here: the next round's scan finds the new folder and checks it
        // like any other. EEXIST means another process was faster, and the rescan judges what it
        // made.
        if (mkdir(absent.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    errno = EACCES;
    return false;
}

std::optional<std::string> EnvironmentSetting(const std::string& key) {
    std::string envName = "ORVO_";
    // "platform_root" becomes ORVO_PLATFORM_ROOT. The cast is needed because toupper is undefined
    // for negative char values.
    for (char c : key) envName += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* value = std::getenv(envName.c_str())) return std::string(value);
    return std::nullopt;
}

std::string PlatformSetting(const std::string& key, const std::string& fallback) {
    // A variable that is set wins even when it is empty, so it can blank out a value from the
    // file.
    if (std::optional<std::string> value = EnvironmentSetting(key)) return *value;
    const std::string file = Join(LocationPath(Location::Settings), "platform.ini");
    std::ifstream in(file);
    struct stat st;
    if (in && stat(file.c_str(), &st) == 0 && st.st_size > kMaxSettingsFileSize) {
        static std::atomic<bool> told{false};
        // exchange returns the earlier value, so just one thread prints the notice, once per
        // process.
        if (!told.exchange(true)) {
            std::fprintf(stderr, "orvo platform: %s is larger than %ld bytes and is not read\n", file.c_str(),
                         static_cast<long>(kMaxSettingsFileSize));
        }
        return fallback;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The key must match exactly, case and spaces included: "key = v" defines "key " and not
        // "key". The first matching line wins, and the value keeps any later '='.
        if (line.compare(0, eq, key) == 0 && eq == key.size()) {
            std::string value = line.substr(eq + 1);
            // getline leaves the carriage return of a file with CRLF line ends.
            if (!value.empty() && value.back() == '\r') value.pop_back();
            return value;
        }
    }
    return fallback;
}

}  // namespace platform
