#pragma once
// Internal to the registry: the hive files on disk. One Hive per root caches its file's tree and
// re-reads it when the file changed (device, inode, size and modification time); a change is a
// read-modify-write under the hive's mutex and an exclusive lock on "<hive>.lock", written to a
// temporary file, flushed and renamed over the hive.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "platform/base/sandbox.h"
#include "platform/registry/hive_text.h"

namespace platform {
namespace registry_detail {

// What a hive file was when it was read: a changed file differs in one of these.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;

    static FileId Of(const struct stat& st) {
        FileId id;
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtimeSec = st.st_mtim.tv_sec;
        id.mtimeNsec = st.st_mtim.tv_nsec;
        return id;
    }
    bool operator==(const FileId& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec &&
               mtimeNsec == o.mtimeNsec;
    }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

enum HiveIndex { kUser = 0, kMachine = 1, kClasses = 2, kHiveCount = 3 };

// A root's hive: what names it and where its file is, then the cache of the file.
struct Hive {
    const wchar_t* rootName;
    const char* fileName;
    platform::Location location;
    unsigned fileMode;

    std::mutex mutex;
    std::string path;  // the file the cache belongs to
    bool loaded = false;
    bool corrupt = false;
    HiveProblem problem;  // why the file is corrupt
    FileId id;
    Key root;
    // What the latest reading found wrong (the file corrupt, or unreadable with readError), for
    // its one report; a reading that finds the same file wrong in the same way again adds none.
    struct Finding {
        bool found = false;
        FileId id;
        int readError = 0;  // 0: corrupt
        bool reported = false;
    } finding;
};

// The hive of a root, kUser to kClasses.
Hive& HiveAt(int index);

std::string HiveFolder(const Hive& hive);
std::string HiveFile(const Hive& hive);
// The mode a hive's folder is made with.
unsigned FolderMode(const Hive& hive);

// Brings the cache up to date with the file: ERROR_REGISTRY_CORRUPT for a file that does not
// parse (hive.problem says why), the mapped system error for one that cannot be read; either is
// noted in hive.finding. Caller holds hive.mutex.
LSTATUS Refresh(Hive& hive);

// Whether HKEY_LOCAL_MACHINE refuses writes (SetRegistryMachineReadOnly or the platform setting).
bool MachineReadOnly();

// A locked read-modify-write: change(root, changed) edits the fresh tree and sets changed when
// the hive must be written. A failed or partial change leaves the file as it was.
LSTATUS Modify(Hive& hive, const std::function<LSTATUS(Key& root, bool& changed)>& change);

}  // namespace registry_detail
}  // namespace platform
