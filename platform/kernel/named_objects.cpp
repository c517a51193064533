// Named kernel objects: one file per object in the namespace folder, mapped into every process
// that holds a handle. Two open-file-description locks on the file keep the bookkeeping safe
// between processes:
//   byte 0, the gate: held exclusively while a process opens, re-initialises or closes the object;
//   byte 1, the holder lock: held shared by every process that has the object open.
// A file without holders is stale (its processes ended): it counts as absent. A new object is made
// as an unnamed file, set up and held before it is linked into place, so no process ever sees it
// half made. The last holder to close removes the file. The kernel drops the locks of a process
// that dies, so a crash leaves nothing that counts as alive.
//
// A name has a few slots ("<file>", "<file>~1", ...): the object is the one live file among them.
// A stale file that this user may neither reuse nor remove (another user's, in the shared folder)
// is passed over, and a new object takes the next free slot, so no file left behind blocks a name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/base/ascii.h"
#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/utf.h"
#include "platform/files/crt_files.h"
#include "platform/kernel/scoped_mapping.h"
#include "platform/kernel/sync_internal.h"

namespace platform {
namespace sync_detail {
namespace {

constexpr uint32_t kMagic = 0x4F4B4F42;  // "BOKO"
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 64;
constexpr size_t kFileSize = 4096;
static_assert(kHeaderSize + NamedMapping::kAreaSize <= kFileSize, "object fits its file");

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;
    uint32_t flags;
};

enum : off_t { kGateByte = 0, kHolderByte = 1 };

// A lock of one byte.
struct flock ByteLock(short type, off_t byte) {
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

bool SetLock(int fd, short type, off_t byte, bool wait) {
    struct flock lock = ByteLock(type, byte);
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether another open file description (this process's or another's) holds the holder lock.
bool HasOtherHolders(int fd) {
    struct flock lock = ByteLock(F_WRLCK, kHolderByte);
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: keep it
    return lock.l_type != F_UNLCK;
}

bool SameFile(int fd, const std::string& path) {
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || lstat(path.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void SetErrorFromErrno(int err) {
    if (err == EACCES || err == EPERM || err == ELOOP) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        SetLastErrorFromErrno(err);
    }
}

// The slots a name may take; past them the name is refused.
constexpr int kSlots = 16;
// Files of "Global\" objects carry this prefix: the shared folder may be the system's own.
const char kGlobalPrefix[] = "orvo-global.";
const char kSystemSharedFolder[] = "/dev/shm";

// Opens a folder without following a link at its last element; -1 with errno set.
int OpenFolder(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Why the last named-object call of this thread failed in the file system (NamedObjectProblem).
thread_local std::string t_problem;

void NoteFolderProblem(const std::string& folder, int err) {
    t_problem = "the folder " + folder + " cannot be used: " + WhatBlocksFolder(folder, err);
}

// "Local\": the user's private folder (see PreparePrivateFolder of the sandbox).
bool PrepareLocalFolder(std::string* folder) {
    if (PreparePrivateFolder(Location::LocalObjects, folder)) return true;
    const int err = errno;
    NoteFolderProblem(LocationPath(Location::LocalObjects), err);
    if (err == EACCES) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (err == ENOENT) {
        SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
        SetErrorFromErrno(err);
    }
    return false;
}

// "Global\": the folder shared by every user, trusted only as this layer makes it: sticky and open
// to all (01777), owned by root or by this user, reached without following a link. Only then may
// no user but an object's creator remove or replace its file. Root takes a folder of the layer's
// over from the user who made it; the system's own shared folder is never changed.
bool PrepareSharedFolder(std::string* folder) {
    *folder = LocationPath(Location::GlobalObjects);
    const bool system = *folder == kSystemSharedFolder;
    if (!system) {
        size_t slash = folder->find_last_of('/');
        if (slash != std::string::npos && slash > 0 && !EnsureDirectory(folder->substr(0, slash))) {
            NoteFolderProblem(*folder, errno);
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        if (mkdir(folder->c_str(), 01777) == 0) chmod(folder->c_str(), 01777);
    }
    ScopedFd opened(OpenFolder(*folder));
    struct stat st;
    if (!opened || fstat(opened.Get(), &st) != 0) {
        const int err = errno;
        NoteFolderProblem(*folder, err);
        // A link or file in the folder's place is not the folder.
        SetErrorFromErrno(err == ENOTDIR ? EACCES : err);
        return false;
    }
    auto trusted = [&st] {
        return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 01777 && (st.st_uid == 0 || st.st_uid == geteuid());
    };
    if (!trusted() && !system && S_ISDIR(st.st_mode) && (geteuid() == 0 || st.st_uid == geteuid())) {
        if (geteuid() == 0 && st.st_uid != 0 && fchown(opened.Get(), 0, 0) != 0) {
            NoteFolderProblem(*folder, errno);
            SetErrorFromErrno(errno);
            return false;
        }
        fchmod(opened.Get(), 01777);
        fstat(opened.Get(), &st);
    }
    if (!trusted()) {
        t_problem = "the folder " + *folder + " is not trusted: not sticky and open to all, or another user's";
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool PrepareFolder(bool global, std::string* folder) {
    return global ? PrepareSharedFolder(folder) : PrepareLocalFolder(folder);
}

std::string SlotPath(const std::string& first, int slot) {
    return slot == 0 ? first : first + "~" + std::to_string(slot);
}

// Whether any process holds a lock on the file: for a file that this process may not open.
// Unknown counts as held.
bool InodeLocked(dev_t dev, ino_t ino) {
    ScopedCrtFile locks(std::fopen("/proc/locks", "re"));
    if (!locks) return true;
    char line[512];
    bool locked = false;
    while (!locked && std::fgets(line, sizeof line, locks.Get())) {
        // "1: OFDLCK ADVISORY WRITE -1 00:1a:1234 0 0"; blocked waiters carry "->" after the number.
        for (char* token = std::strtok(line, " \t\n"); token; token = std::strtok(nullptr, " \t\n")) {
            unsigned high = 0, low = 0;
            unsigned long long inode = 0;
            if (std::sscanf(token, "%x:%x:%llu", &high, &low, &inode) == 3) {
                locked = high == major(dev) && low == minor(dev) && inode == ino;
                break;
            }
        }
    }
    return locked;
}

bool ParseName(const std::wstring& name, bool* global, std::string* fileName) {
    static const std::wstring kGlobal = L"Global\\";
    static const std::wstring kLocal = L"Local\\";
    auto startsWith = [&name](const std::wstring& prefix) { return AsciiStartsWithNoCase(name, prefix.c_str()); };
    std::wstring rest;
    *global = false;
    if (startsWith(kGlobal)) {
        *global = true;
        rest = name.substr(kGlobal.size());
    } else if (startsWith(kLocal)) {
        rest = name.substr(kLocal.size());
    } else {
        rest = name;
    }
    if (rest.find(L'\\') != std::wstring::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (rest.empty() || rest.find(L'\0') != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (name.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string utf8 = Utf16ToUtf8(rest);
    fileName->clear();
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && i > 0);
        if (plain) {
            fileName->push_back(static_cast<char>(c));
        } else {
            fileName->push_back('%');
            fileName->push_back(kHex[c >> 4]);
            fileName->push_back(kHex[c & 15]);
        }
    }
    if (fileName->size() > 250) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

struct MappingCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<NamedMapping>> mappings;
};

// Never destroyed: mappings may be released from static and thread-local destructors.
MappingCache& Cache() {
    static MappingCache* cache = new MappingCache;
    return *cache;
}

// Maps an object file of kFileSize bytes; empty on failure (last error set).
ScopedMapping MapObject(int fd) {
    ScopedMapping view = MapSharedView(fd, kFileSize);
    if (!view) SetLastError(Win32ErrorFromErrno(errno));
    return view;
}

void InitObject(void* base, ObjectKind kind, uint32_t flags, const NamedInit& init) {
    Header* header = static_cast<Header*>(base);
    std::memset(base, 0, kFileSize);
    header->version = kVersion;
    header->kind = static_cast<uint32_t>(kind);
    header->flags = flags;
    if (init) init(static_cast<char*>(base) + kHeaderSize);
    __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
}

// The gate of an object file, held exclusively: its owner unlocks it.
struct GateTraits {
    typedef int Value;
    static Value Invalid() noexcept { return -1; }
    static bool IsValid(Value fd) noexcept { return fd >= 0; }
    static void Close(Value fd) noexcept { SetLock(fd, F_UNLCK, kGateByte, false); }
};
typedef ScopedResource<GateTraits> ScopedGate;

// Waits for the file's gate; empty with errno set.
ScopedGate TakeGate(int fd) { return SetLock(fd, F_WRLCK, kGateByte, true) ? ScopedGate(fd) : ScopedGate(); }

// An object file opened, mapped and held by this process, ready to become a NamedMapping.
struct OpenedObject {
    ScopedFd file;
    ScopedMapping view;
    std::string path;
};

// A new object as an unnamed file in the folder, set up and held, then linked into place. Returns
// 0, EEXIST when another file took the slot first, or the errno of the failure.
int PublishNew(const std::string& folder, const std::string& path, mode_t mode, ObjectKind kind, uint32_t flags,
               const NamedInit& init, OpenedObject* published) {
    ScopedFd file(open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, mode));
    if (!file) return errno;
    const int fd = file.Get();
    fchmod(fd, mode);
    if (ftruncate(fd, kFileSize) != 0) return errno;
    ScopedMapping view = MapSharedView(fd, kFileSize);
    if (!view) return errno;
    InitObject(view.Get().base, kind, flags, init);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (!SetLock(fd, F_RDLCK, kHolderByte, false) ||
        linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return errno;
    }
    *published = OpenedObject{std::move(file), std::move(view), path};
    return 0;
}

// Whether the mapped header is that of a finished object of the kind.
bool IsObjectOfKind(const void* base, ObjectKind kind) {
    const Header* header = static_cast<const Header*>(base);
    return __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) == kMagic && header->version == kVersion &&
           header->kind == static_cast<uint32_t>(kind);
}

// Joins the live object of an open file whose gate is held: maps it and takes a holder lock.
// False with the last error set.
bool JoinLive(ScopedFd& file, const std::string& path, const struct stat& st, ObjectKind kind, OpenedObject* joined) {
    if (static_cast<size_t>(st.st_size) < kFileSize) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    ScopedMapping view = MapObject(file.Get());
    if (!view) return false;
    if (!IsObjectOfKind(view.Get().base, kind) || !SetLock(file.Get(), F_RDLCK, kHolderByte, false)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *joined = OpenedObject{std::move(file), std::move(view), path};
    return true;
}

// How the look at one slot ends.
enum class SlotStep {
    Next,     // go on with the next slot
    Restart,  // the slot changed meanwhile: scan again from the first
    Found,    // the live object
    Failed,   // last error set
};

// A scan of a name's slots: the live object among them, else where a new object goes (the first
// free slot, or a stale file of this user's, kept open under its gate until the scan ends).
struct SlotScan {
    bool create = false;
    std::string freeSlot;
    ScopedFd reusable;
    ScopedGate reusableGate;  // unlocked before reusable is closed
    std::string reusablePath;
    OpenedObject live;

    void NoteFree(const std::string& path) {
        if (freeSlot.empty() && !reusable) freeSlot = path;
    }
};

// A slot whose file could not be opened (errno err): free, passed over, or another user's live
// object.
SlotStep LookAtUnopened(const std::string& path, int err, SlotScan* scan) {
    if (err == ENOENT) {
        scan->NoteFree(path);
        return SlotStep::Next;
    }
    // A link, folder, socket or FIFO planted in the folder names no object.
    if (err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV || err == EOPNOTSUPP) return SlotStep::Next;
    if (err == EACCES || err == EPERM) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return SlotStep::Restart;  // removed meanwhile
        // Another user's object: closed to this user while it lives, passed over once stale.
        if (!S_ISREG(st.st_mode) || !InodeLocked(st.st_dev, st.st_ino)) return SlotStep::Next;
        SetLastError(ERROR_ACCESS_DENIED);
        return SlotStep::Failed;
    }
    t_problem = path + ": " + std::strerror(err);
    SetErrorFromErrno(err);
    return SlotStep::Failed;
}

// A stale file (its processes ended), its gate held: kept for reuse, removed, or passed over.
void LookAtStale(ScopedFd& file, ScopedGate& gate, const std::string& path, const struct stat& st, SlotScan* scan) {
    if (st.st_uid == geteuid() && scan->create && !scan->reusable && scan->freeSlot.empty()) {
        scan->reusable = std::move(file);
        scan->reusableGate = std::move(gate);
        scan->reusablePath = path;
        return;
    }
    if (st.st_uid == geteuid() || geteuid() == 0) {
        unlink(path.c_str());
        scan->NoteFree(path);
    }
}

SlotStep LookAtSlot(const std::string& path, ObjectKind kind, SlotScan* scan) {
    ScopedFd file(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return LookAtUnopened(path, errno, scan);
    ScopedGate gate = TakeGate(file.Get());
    if (!gate) {
        SetErrorFromErrno(errno);
        return SlotStep::Failed;
    }
    if (!SameFile(file.Get(), path)) return SlotStep::Restart;  // removed by its last holder meanwhile
    struct stat st;
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return SlotStep::Next;
    if (HasOtherHolders(file.Get())) {
        return JoinLive(file, path, st, kind, &scan->live) ? SlotStep::Found : SlotStep::Failed;
    }
    LookAtStale(file, gate, path, st, scan);
    return SlotStep::Next;
}

SlotStep ScanSlots(const std::string& first, ObjectKind kind, SlotScan* scan) {
    for (int slot = 0; slot < kSlots; ++slot) {
        const SlotStep step = LookAtSlot(SlotPath(first, slot), kind, scan);
        if (step != SlotStep::Next) return step;
    }
    return SlotStep::Next;
}

// Takes over the scan's stale file (its gate held) as a new object. False with the last error set.
bool ReuseStale(SlotScan* scan, mode_t mode, ObjectKind kind, uint32_t flags, const NamedInit& init,
                OpenedObject* reused) {
    const int fd = scan->reusable.Get();
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != mode) fchmod(fd, mode);
    if (ftruncate(fd, kFileSize) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    ScopedMapping view = MapObject(fd);
    if (!view) return false;
    InitObject(view.Get().base, kind, flags, init);
    if (!SetLock(fd, F_RDLCK, kHolderByte, false)) {
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    scan->reusableGate.Reset();
    *reused = OpenedObject{std::move(scan->reusable), std::move(view), scan->reusablePath};
    return true;
}

// Where a name's object lives: the folder and the file of its first slot.
struct ObjectPlace {
    std::string folder;
    std::string first;
};

bool LocateObject(const std::wstring& name, ObjectPlace* place) {
    t_problem.clear();
    bool global;
    std::string fileName;
    if (!ParseName(name, &global, &fileName)) return false;
    if (!PrepareFolder(global, &place->folder)) return false;
    place->first = place->folder + "/" + (global ? kGlobalPrefix : "") + fileName;
    return true;
}

// The object this process has open already, if any. False with the last error set when the name
// belongs to an object of another kind.
bool FindCached(MappingCache& cache, const std::string& first, ObjectKind kind, NamedOpenResult* result, bool* found) {
    *found = false;
    auto cached = cache.mappings.find(first);
    if (cached == cache.mappings.end()) return true;
    auto mapping = cached->second.lock();
    if (!mapping) {
        cache.mappings.erase(cached);
        return true;
    }
    if (mapping->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    result->mapping = std::move(mapping);
    result->created = false;
    *found = true;
    return true;
}

bool Remember(MappingCache& cache, const std::string& first, OpenedObject opened, bool created,
              NamedOpenResult* result) {
    auto mapping = std::make_shared<NamedMapping>(std::move(opened.file), std::move(opened.view), opened.path);
    cache.mappings[first] = mapping;
    result->mapping = std::move(mapping);
    result->created = created;
    return true;
}

}  // namespace

NamedMapping::NamedMapping(ScopedFd file, ScopedMapping view, std::string path)
    : file_(std::move(file)), view_(std::move(view)), path_(std::move(path)) {}

NamedMapping::~NamedMapping() {
    const int fd = file_.Get();
    SetLock(fd, F_WRLCK, kGateByte, true);
    SetLock(fd, F_UNLCK, kHolderByte, false);
    if (!HasOtherHolders(fd) && SameFile(fd, path_)) unlink(path_.c_str());
    SetLock(fd, F_UNLCK, kGateByte, false);
}

void* NamedMapping::Area() const { return static_cast<char*>(Base()) + kHeaderSize; }

uint32_t NamedMapping::Flags() const { return static_cast<const Header*>(Base())->flags; }

ObjectKind NamedMapping::Kind() const { return static_cast<ObjectKind>(static_cast<const Header*>(Base())->kind); }

}  // namespace sync_detail

std::string NamedObjectProblem() { return sync_detail::t_problem; }

namespace sync_detail {

std::string NamedObjectFile(const std::wstring& name) {
    ObjectPlace place;
    if (!LocateObject(name, &place)) return std::string();
    return place.first;
}

bool OpenNamedObject(const std::wstring& name, ObjectKind kind, bool create, ObjectAccess access, uint32_t flags,
                     const NamedInit& init, NamedOpenResult* result) {
    ObjectPlace place;
    if (!LocateObject(name, &place)) return false;
    const mode_t mode = access == ObjectAccess::AnyUser ? 0666 : 0600;

    MappingCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    bool found = false;
    if (!FindCached(cache, place.first, kind, result, &found)) return false;
    if (found) return true;

    for (int attempt = 0; attempt < 100; ++attempt) {
        SlotScan scan;
        scan.create = create;
        const SlotStep step = ScanSlots(place.first, kind, &scan);
        if (step == SlotStep::Restart) continue;
        if (step == SlotStep::Failed) return false;
        if (step == SlotStep::Found) return Remember(cache, place.first, std::move(scan.live), false, result);
        if (!create) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        OpenedObject made;
        if (scan.reusable) {
            if (!ReuseStale(&scan, mode, kind, flags, init, &made)) return false;
            return Remember(cache, place.first, std::move(made), true, result);
        }
        if (scan.freeSlot.empty()) {
            SetLastError(ERROR_ACCESS_DENIED);  // every slot is taken by files of other users
            return false;
        }
        const int err = PublishNew(place.folder, scan.freeSlot, mode, kind, flags, init, &made);
        if (err == 0) return Remember(cache, place.first, std::move(made), true, result);
        if (err == EEXIST) continue;  // another process made it first: open that one
        NoteFolderProblem(place.folder, err);
        SetErrorFromErrno(err);
        return false;
    }
    SetLastError(ERROR_GEN_FAILURE);
    return false;
}

}  // namespace sync_detail
}  // namespace platform
