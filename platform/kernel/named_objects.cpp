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
#include "platform/kernel/sync_internal.h"
#include "platform/base/utf.h"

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

// "Local\": the user's private folder (see PreparePrivateFolder of the sandbox).
bool PrepareLocalFolder(std::string* folder) {
    if (PreparePrivateFolder(Location::LocalObjects, folder)) return true;
    if (errno == EACCES) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (errno == ENOENT) {
        SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
        SetErrorFromErrno(errno);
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
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        if (mkdir(folder->c_str(), 01777) == 0) chmod(folder->c_str(), 01777);
    }
    ScopedFd opened(OpenFolder(*folder));
    struct stat st;
    if (!opened || fstat(opened.Get(), &st) != 0) {
        // A link or file in the folder's place is not the folder.
        SetErrorFromErrno(errno == ENOTDIR ? EACCES : errno);
        return false;
    }
    auto trusted = [&st] {
        return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 01777 && (st.st_uid == 0 || st.st_uid == geteuid());
    };
    if (!trusted() && !system && S_ISDIR(st.st_mode) && (geteuid() == 0 || st.st_uid == geteuid())) {
        if (geteuid() == 0 && st.st_uid != 0 && fchown(opened.Get(), 0, 0) != 0) {
            SetErrorFromErrno(errno);
            return false;
        }
        fchmod(opened.Get(), 01777);
        fstat(opened.Get(), &st);
    }
    if (!trusted()) {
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
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return true;
    char line[512];
    bool locked = false;
    while (!locked && std::fgets(line, sizeof line, locks)) {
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
    std::fclose(locks);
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

// Maps an object file of kFileSize bytes; null on failure (last error set).
void* MapObject(int fd) {
    void* base = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        SetLastError(Win32ErrorFromErrno(errno));
        return nullptr;
    }
    return base;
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

// A new object as an unnamed file in the folder, set up and held, then linked into place: -1 with
// errno EEXIST when another file took the slot first, or the error.
int PublishNew(const std::string& folder, const std::string& path, mode_t mode, ObjectKind kind, uint32_t flags,
               const NamedInit& init, void** mapped) {
    ScopedFd file(open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, mode));
    if (!file) return -1;
    const int fd = file.Get();
    fchmod(fd, mode);
    if (ftruncate(fd, kFileSize) != 0) return -1;
    void* base = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return -1;
    InitObject(base, kind, flags, init);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (!SetLock(fd, F_RDLCK, kHolderByte, false) ||
        linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int err = errno;
        munmap(base, kFileSize);
        errno = err;
        return -1;
    }
    *mapped = base;
    return file.Release();
}

}  // namespace

NamedMapping::NamedMapping(int fd, void* base, std::string path) : fd_(fd), base_(base), path_(std::move(path)) {}

NamedMapping::~NamedMapping() {
    SetLock(fd_, F_WRLCK, kGateByte, true);
    SetLock(fd_, F_UNLCK, kHolderByte, false);
    if (!HasOtherHolders(fd_) && SameFile(fd_, path_)) unlink(path_.c_str());
    SetLock(fd_, F_UNLCK, kGateByte, false);
    munmap(base_, kFileSize);
    close(fd_);
}

void* NamedMapping::Area() const { return static_cast<char*>(base_) + kHeaderSize; }

uint32_t NamedMapping::Flags() const { return static_cast<const Header*>(base_)->flags; }

ObjectKind NamedMapping::Kind() const { return static_cast<ObjectKind>(static_cast<const Header*>(base_)->kind); }

std::string NamedObjectFile(const std::wstring& name) {
    bool global;
    std::string fileName, folder;
    if (!ParseName(name, &global, &fileName) || !PrepareFolder(global, &folder)) return std::string();
    return folder + "/" + (global ? kGlobalPrefix : "") + fileName;
}

bool OpenNamedObject(const std::wstring& name, ObjectKind kind, bool create, ObjectAccess access, uint32_t flags,
                     const NamedInit& init, NamedOpenResult* result) {
    bool global;
    std::string fileName, folder;
    if (!ParseName(name, &global, &fileName)) return false;
    if (!PrepareFolder(global, &folder)) return false;
    const std::string first = folder + "/" + (global ? kGlobalPrefix : "") + fileName;
    const mode_t mode = access == ObjectAccess::AnyUser ? 0666 : 0600;

    MappingCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto cached = cache.mappings.find(first);
    if (cached != cache.mappings.end()) {
        if (auto mapping = cached->second.lock()) {
            if (mapping->Kind() != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return false;
            }
            result->mapping = std::move(mapping);
            result->created = false;
            return true;
        }
        cache.mappings.erase(cached);
    }
    auto done = [&](int fd, void* base, const std::string& path, bool created) {
        auto mapping = std::make_shared<NamedMapping>(fd, base, path);
        cache.mappings[first] = mapping;
        result->mapping = std::move(mapping);
        result->created = created;
        return true;
    };

    for (int attempt = 0; attempt < 100; ++attempt) {
        // The scan: the live file among the slots, else where a new object goes (the first free
        // slot, or a stale file of this user's, kept open under its gate until the scan ends).
        std::string freeSlot;
        ScopedFd reusable;
        std::string reusablePath;
        bool restart = false;
        for (int slot = 0; slot < kSlots && !restart; ++slot) {
            const std::string path = SlotPath(first, slot);
            ScopedFd file(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (!file) {
                const int err = errno;
                if (err == ENOENT) {
                    if (freeSlot.empty() && !reusable) freeSlot = path;
                    continue;
                }
                // A link, folder, socket or FIFO planted in the folder names no object.
                if (err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV || err == EOPNOTSUPP) continue;
                if (err == EACCES || err == EPERM) {
                    struct stat st;
                    if (lstat(path.c_str(), &st) != 0) {
                        restart = true;  // removed meanwhile
                        continue;
                    }
                    // Another user's object: closed to this user while it lives, passed over once stale.
                    if (!S_ISREG(st.st_mode) || !InodeLocked(st.st_dev, st.st_ino)) continue;
                    SetLastError(ERROR_ACCESS_DENIED);
                    return false;
                }
                SetErrorFromErrno(err);
                return false;
            }
            const int fd = file.Get();
            if (!SetLock(fd, F_WRLCK, kGateByte, true)) {
                SetErrorFromErrno(errno);
                return false;
            }
            auto ungate = [fd] { SetLock(fd, F_UNLCK, kGateByte, false); };
            if (!SameFile(fd, path)) {  // removed by its last holder meanwhile: start over
                ungate();
                restart = true;
                continue;
            }
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ungate();
                continue;
            }
            if (HasOtherHolders(fd)) {
                if (static_cast<size_t>(st.st_size) < kFileSize) {
                    ungate();
                    SetLastError(ERROR_INVALID_HANDLE);
                    return false;
                }
                void* base = MapObject(fd);
                if (!base) {
                    ungate();
                    return false;
                }
                const Header* header = static_cast<const Header*>(base);
                if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic || header->version != kVersion ||
                    header->kind != static_cast<uint32_t>(kind) || !SetLock(fd, F_RDLCK, kHolderByte, false)) {
                    munmap(base, kFileSize);
                    ungate();
                    SetLastError(ERROR_INVALID_HANDLE);
                    return false;
                }
                ungate();
                return done(file.Release(), base, path, false);
            }
            // Stale: its processes ended.
            if (st.st_uid == geteuid() && create && !reusable && freeSlot.empty()) {
                reusable = std::move(file);  // its gate stays held
                reusablePath = path;
                continue;
            }
            if (st.st_uid == geteuid() || geteuid() == 0) {
                unlink(path.c_str());
                if (freeSlot.empty() && !reusable) freeSlot = path;
            }
            ungate();
        }
        if (restart) continue;
        if (!create) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        if (reusable) {
            const int fd = reusable.Get();
            struct stat st;
            if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != mode) fchmod(fd, mode);
            void* base = nullptr;
            if (ftruncate(fd, kFileSize) != 0 || !(base = MapObject(fd))) {
                const DWORD error = Win32ErrorFromErrno(errno);
                SetLock(fd, F_UNLCK, kGateByte, false);
                SetLastError(error);
                return false;
            }
            InitObject(base, kind, flags, init);
            if (!SetLock(fd, F_RDLCK, kHolderByte, false)) {
                const int err = errno;
                munmap(base, kFileSize);
                SetLock(fd, F_UNLCK, kGateByte, false);
                SetLastError(Win32ErrorFromErrno(err));
                return false;
            }
            SetLock(fd, F_UNLCK, kGateByte, false);
            return done(reusable.Release(), base, reusablePath, true);
        }
        if (freeSlot.empty()) {
            SetLastError(ERROR_ACCESS_DENIED);  // every slot is taken by files of other users
            return false;
        }
        void* base = nullptr;
        const int fd = PublishNew(folder, freeSlot, mode, kind, flags, init, &base);
        if (fd >= 0) return done(fd, base, freeSlot, true);
        if (errno == EEXIST) continue;  // another process made it first: open that one
        SetErrorFromErrno(errno);
        return false;
    }
    SetLastError(ERROR_GEN_FAILURE);
    return false;
}

}  // namespace sync_detail
}  // namespace platform
