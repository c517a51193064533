// Named kernel objects: one file per object in the namespace folder, mapped into every process
// that holds a handle. Two open-file-description locks on the file keep the bookkeeping safe
// between processes:
//   byte 0, the gate: held exclusively while a process creates, opens or closes the object;
//   byte 1, the holder lock: held shared by every process that has the object open.
// A file without holders is stale (its processes ended): opening treats it as absent and creating
// re-initialises it. The last holder to close removes the file. The kernel drops the locks of a
// process that dies, so a crash leaves nothing that counts as alive.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The namespace folder, created and checked: "Local\" is private to this user (0700), "Global\"
// is shared by every user and sticky, so that only an object's creator may remove or replace it.
bool PrepareFolder(bool global, std::string* folder) {
    *folder = LocationPath(global ? Location::GlobalObjects : Location::LocalObjects);
    size_t slash = folder->find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !EnsureDirectory(folder->substr(0, slash))) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const mode_t wanted = global ? 01777 : 0700;
    if (mkdir(folder->c_str(), wanted) == 0) chmod(folder->c_str(), wanted);
    struct stat st;
    if (lstat(folder->c_str(), &st) != 0) {
        SetErrorFromErrno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    if (st.st_uid == geteuid()) {
        if (mode != wanted && chmod(folder->c_str(), wanted) != 0) {
            SetErrorFromErrno(errno);
            return false;
        }
        return true;
    }
    // Someone else's folder: acceptable only as the shared sticky global folder. Its owner could
    // still remove other users' objects, so a root process takes a user's folder over.
    if (global && (mode & S_ISVTX)) {
        if (geteuid() == 0 && st.st_uid != 0 && chown(folder->c_str(), 0, 0) == 0) {
            chmod(folder->c_str(), wanted);
        }
        return true;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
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

// Opens the object file; creates it only when it does not exist (never opens another user's file
// with O_CREAT: sticky folders refuse that).
int OpenFile(const std::string& path, bool create, mode_t mode, bool* createdFile) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            *createdFile = false;
            return fd;
        }
        if (errno != ENOENT) return -1;
        if (!create) return -1;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            fchmod(fd, mode);
            *createdFile = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EAGAIN;
    return -1;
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
    std::string fileName;
    if (!ParseName(name, &global, &fileName)) return std::string();
    return LocationPath(global ? Location::GlobalObjects : Location::LocalObjects) + "/" + fileName;
}

bool OpenNamedObject(const std::wstring& name, ObjectKind kind, bool create, ObjectAccess access, uint32_t flags,
                     const NamedInit& init, NamedOpenResult* result) {
    bool global;
    std::string fileName, folder;
    if (!ParseName(name, &global, &fileName)) return false;
    if (!PrepareFolder(global, &folder)) return false;
    const std::string path = folder + "/" + fileName;
    const mode_t mode = access == ObjectAccess::AnyUser ? 0666 : 0600;

    MappingCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto cached = cache.mappings.find(path);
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

    for (int attempt = 0; attempt < 100; ++attempt) {
        bool createdFile = false;
        ScopedFd file(OpenFile(path, create, mode, &createdFile));
        if (!file) {
            if (errno == ENOENT) {
                SetLastError(ERROR_FILE_NOT_FOUND);
            } else {
                SetErrorFromErrno(errno);
            }
            return false;
        }
        const int fd = file.Get();
        // Closing the descriptor drops the gate too; it is released first for clarity.
        auto fail = [fd](DWORD error) {
            SetLock(fd, F_UNLCK, kGateByte, false);
            SetLastError(error);
            return false;
        };
        if (!SetLock(fd, F_WRLCK, kGateByte, true)) {
            SetErrorFromErrno(errno);
            return false;
        }
        if (!SameFile(fd, path)) {  // removed by its last holder meanwhile: start over
            SetLock(fd, F_UNLCK, kGateByte, false);
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
        const bool alive = HasOtherHolders(fd);
        bool created = false;
        if (alive) {
            if (static_cast<size_t>(st.st_size) < kFileSize) return fail(ERROR_INVALID_HANDLE);
        } else {
            if (!create) {
                // Stale: its processes ended. Remove it when allowed; either way it is gone.
                unlink(path.c_str());
                return fail(ERROR_FILE_NOT_FOUND);
            }
            if (!createdFile) {
                if (st.st_uid != geteuid()) {
                    // Another user's stale object: replace it by a file of ours when we may.
                    if (unlink(path.c_str()) == 0) {
                        SetLock(fd, F_UNLCK, kGateByte, false);
                        continue;
                    }
                    if (access != ObjectAccess::AnyUser || (st.st_mode & 0777) != 0666) {
                        return fail(ERROR_ACCESS_DENIED);
                    }
                } else if ((st.st_mode & 0777) != mode) {
                    fchmod(fd, mode);
                }
            }
            if (ftruncate(fd, kFileSize) != 0) return fail(Win32ErrorFromErrno(errno));
            created = true;
        }
        void* base = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return fail(Win32ErrorFromErrno(errno));
        Header* header = static_cast<Header*>(base);
        if (created) {
            std::memset(base, 0, kFileSize);
            header->version = kVersion;
            header->kind = static_cast<uint32_t>(kind);
            header->flags = flags;
            if (init) init(static_cast<char*>(base) + kHeaderSize);
            __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
        } else if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic || header->version != kVersion ||
                   header->kind != static_cast<uint32_t>(kind)) {
            munmap(base, kFileSize);
            return fail(ERROR_INVALID_HANDLE);
        }
        if (!SetLock(fd, F_RDLCK, kHolderByte, false)) {
            int err = errno;
            munmap(base, kFileSize);
            return fail(Win32ErrorFromErrno(err));
        }
        SetLock(fd, F_UNLCK, kGateByte, false);
        auto mapping = std::make_shared<NamedMapping>(file.Release(), base, path);
        cache.mappings[path] = mapping;
        result->mapping = std::move(mapping);
        result->created = created;
        return true;
    }
    SetLastError(ERROR_GEN_FAILURE);
    return false;
}

}  // namespace sync_detail
}  // namespace platform
