#include "platform/registry/hive_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"

namespace platform {
namespace registry_detail {
namespace {

Hive g_hives[kHiveCount] = {
    {L"HKEY_CURRENT_USER",
     "HKEY_CURRENT_USER.reg",
     platform::Location::RegistryCurrentUser,
     0600,
     {},
     {},
     false,
     false,
     {},
     {},
     {},
     {}},
    {L"HKEY_LOCAL_MACHINE",
     "HKEY_LOCAL_MACHINE.reg",
     platform::Location::RegistryMachine,
     0644,
     {},
     {},
     false,
     false,
     {},
     {},
     {},
     {}},
    {L"HKEY_CLASSES_ROOT",
     "HKEY_CLASSES_ROOT.reg",
     platform::Location::RegistryMachine,
     0644,
     {},
     {},
     false,
     false,
     {},
     {},
     {},
     {}},
};

std::mutex g_hookMutex;
std::function<void(const char*)> g_writeHook;
std::atomic<bool> g_machineReadOnly{false};

bool ReadHiveBytes(const std::string& path, std::string& out, FileId& id, int& err) {
    ScopedFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        err = errno;
        return false;
    }
    const int fd = file.Get();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        return false;
    }
    id = FileId::Of(st);
    out.clear();
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void RunHook(const char* stage) {
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_writeHook;
    }
    if (hook) hook(stage);
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens name for the hive's writers without following a link there: a link planted in the
// folder is removed (no writer ever opened one) and the file made anew.
ScopedFd OpenNoFollow(const std::string& path, int flags, mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        ScopedFd file(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file) {
            struct stat st;
            if (fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode)) return file;
            file.Reset();
            errno = EACCES;  // a folder, FIFO or device is nothing the registry writes
            return file;
        }
        if (attempt >= 2 || (errno != ELOOP && errno != EEXIST)) return file;
        struct stat st;
        if (errno == ELOOP && (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) return file;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return file;
    }
}

// The exclusive lock on a lock file, held while it lives (closing the file releases it).
class FileLock {
public:
    explicit FileLock(const std::string& path) : file_(OpenNoFollow(path, O_RDWR | O_CREAT, 0666)) {
        if (!file_) {
            err_ = errno;
            return;
        }
        while (flock(file_.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                err_ = errno;
                file_.Reset();
                return;
            }
        }
    }
    bool ok() const { return file_.IsValid(); }
    int error() const { return err_; }

private:
    ScopedFd file_;
    int err_ = 0;
};

// A modification time later than the one the hive file has, so that readers that compare time,
// size and inode always notice the change.
struct timespec NextModificationTime(const FileId& previous) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (previous.exists &&
        (now.tv_sec < previous.mtimeSec || (now.tv_sec == previous.mtimeSec && now.tv_nsec <= previous.mtimeNsec))) {
        now.tv_sec = previous.mtimeSec;
        now.tv_nsec = previous.mtimeNsec + 1;
        if (now.tv_nsec >= 1000000000L) {
            now.tv_sec += 1;
            now.tv_nsec -= 1000000000L;
        }
    }
    return now;
}

// Writes bytes into a fresh temporary file beside the hive, stamped with modified and flushed;
// st receives its status. The Win32 error, the temporary file removed on failure.
LSTATUS WriteTemporary(const Hive& hive, const std::string& temp, const std::string& bytes,
                       const struct timespec& modified, struct stat& st) {
    // A temporary left by a writer that died, or anything planted in its place, goes first; the
    // new one is made exclusively, so nothing but a fresh file of ours is written and renamed.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) return Win32ErrorFromErrno(errno);
    ScopedFd file(OpenNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL, hive.fileMode));
    if (!file) return Win32ErrorFromErrno(errno);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = modified;
    const int fd = file.Get();
    bool ok = WriteAll(fd, bytes) && futimens(fd, times) == 0 && fsync(fd) == 0 && fstat(fd, &st) == 0;
    int err = errno;
    // The close's result counts: its write-back can fail.
    if (close(file.Release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return ERROR_SUCCESS;
    unlink(temp.c_str());
    return Win32ErrorFromErrno(err);
}

// Writes the cached tree over the hive file. Caller holds hive.mutex and the file lock.
LSTATUS WriteHive(Hive& hive) {
    const std::string temp = hive.path + ".tmp";
    struct stat st;
    LSTATUS status =
        WriteTemporary(hive, temp, SerializeHive(hive.root, hive.rootName), NextModificationTime(hive.id), st);
    if (status != ERROR_SUCCESS) return status;
    RunHook("written");
    if (rename(temp.c_str(), hive.path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return Win32ErrorFromErrno(err);
    }
    if (ScopedFd folder(open(HiveFolder(hive).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        fsync(folder.Get());
    }
    hive.id = FileId::Of(st);
    RunHook("renamed");
    return ERROR_SUCCESS;
}

// Notes what a reading found wrong with the file: readError 0 for a file that does not parse.
void NoteFinding(Hive& hive, const FileId& id, int readError) {
    Hive::Finding& finding = hive.finding;
    if (finding.found && finding.id == id && finding.readError == readError) return;  // found before
    finding = Hive::Finding{true, id, readError, false};
}

}  // namespace

Hive& HiveAt(int index) {
    ORVO_DCHECK(index >= 0 && index < kHiveCount);
    return g_hives[index];
}

std::string HiveFolder(const Hive& hive) { return LocationPath(hive.location); }
std::string HiveFile(const Hive& hive) { return HiveFolder(hive) + "/" + hive.fileName; }
unsigned FolderMode(const Hive& hive) { return hive.location == Location::RegistryCurrentUser ? 0700 : 0755; }

LSTATUS Refresh(Hive& hive) {
    std::string path = HiveFile(hive);
    if (path != hive.path) {
        hive.path = path;
        hive.loaded = false;
    }
    struct stat st;
    FileId current;
    if (stat(path.c_str(), &st) == 0) {
        current = FileId::Of(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        const int err = errno;
        NoteFinding(hive, current, err);
        return Win32ErrorFromErrno(err);
    }
    if (hive.loaded && current == hive.id) return hive.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
    if (!current.exists) {
        hive.root.Clear();
        hive.id = current;
        hive.corrupt = false;
        hive.loaded = true;
        hive.finding = Hive::Finding();
        return ERROR_SUCCESS;
    }
    std::string bytes;
    int err = 0;
    FileId readId;
    if (!ReadHiveBytes(path, bytes, readId, err)) {
        if (err == ENOENT) {
            hive.root.Clear();
            hive.id = FileId();
            hive.corrupt = false;
            hive.loaded = true;
            hive.finding = Hive::Finding();
            return ERROR_SUCCESS;
        }
        hive.loaded = false;
        NoteFinding(hive, current, err);
        return Win32ErrorFromErrno(err);
    }
    hive.id = readId;
    hive.loaded = true;
    hive.problem = ParseHive(bytes, hive.rootName, hive.root);
    hive.corrupt = hive.problem.reason != nullptr;
    if (hive.corrupt) {
        hive.root.Clear();
        NoteFinding(hive, readId, 0);
    } else {
        hive.finding = Hive::Finding();
    }
    return hive.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
}

bool MachineReadOnly() {
    if (g_machineReadOnly.load()) return true;
    return PlatformSetting("registry_machine_read_only", "0") == "1";
}

LSTATUS Modify(Hive& hive, const std::function<LSTATUS(Key& root, bool& changed)>& change) {
    ORVO_DCHECK(change != nullptr);
    std::lock_guard<std::mutex> guard(hive.mutex);
    std::string folder = HiveFolder(hive);
    if (!EnsureDirectory(folder, FolderMode(hive))) {
        return ERROR_ACCESS_DENIED;
    }
    FileLock lock(HiveFile(hive) + ".lock");
    if (!lock.ok()) return Win32ErrorFromErrno(lock.error());
    LSTATUS status = Refresh(hive);
    if (status != ERROR_SUCCESS) return status;
    RunHook("locked");
    bool changed = false;
    status = change(hive.root, changed);
    if (status != ERROR_SUCCESS || !changed) {
        if (changed) hive.loaded = false;  // drop a partial change
        return status;
    }
    status = WriteHive(hive);
    if (status != ERROR_SUCCESS) hive.loaded = false;  // the file still holds the previous hive
    return status;
}

}  // namespace registry_detail

std::string RegistryStoreProblem() {
    using namespace registry_detail;
    for (int index = 0; index < kHiveCount; ++index) {
        const Hive& hive = HiveAt(index);
        const std::string folder = HiveFolder(hive);
        // The user's own folder takes every change of its hive (the lock, the temporary file);
        // the machine's may be read-only, as for a standard user.
        const int needed = hive.location == Location::RegistryCurrentUser ? R_OK | W_OK | X_OK : R_OK | X_OK;
        if (!EnsureDirectory(folder, FolderMode(hive))) {
            const int err = errno;
            // A standard user may not make the machine's folder: no folder is an empty hive to
            // read, as for a missing file. A file in its path still fails.
            struct stat missing;
            if (hive.location != Location::RegistryCurrentUser && (err == EACCES || err == EPERM || err == EROFS) &&
                stat(folder.c_str(), &missing) != 0 && errno == ENOENT) {
                continue;
            }
            return "the registry folder " + folder + " cannot be used: " + WhatBlocksFolder(folder, err);
        }
        if (faccessat(AT_FDCWD, folder.c_str(), needed, AT_EACCESS) != 0) {
            return "the registry folder " + folder + " cannot be used: " + std::strerror(errno);
        }
        const std::string file = HiveFile(hive);
        ScopedFd opened(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!opened) {
            if (errno == ENOENT) continue;  // an empty hive, made by its first change
            return "the hive file " + file + " cannot be read: " + std::strerror(errno);
        }
        if (fstat(opened.Get(), &st) != 0) return "the hive file " + file + " cannot be read: " + std::strerror(errno);
        if (!S_ISREG(st.st_mode)) {
            return "the hive file " + file +
                   " cannot be read: " + (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        }
    }
    return std::string();
}

void SetRegistryMachineReadOnly(bool readOnly) { registry_detail::g_machineReadOnly.store(readOnly); }

void SetRegistryWriteHook(std::function<void(const char* stage)> hook) {
    std::lock_guard<std::mutex> lock(registry_detail::g_hookMutex);
    registry_detail::g_writeHook = std::move(hook);
}

}  // namespace platform
