#pragma once
// Internal to the file functions: the open file objects of the handle table and the share table
// that enforces their share modes among the handles of this process. Not for callers outside
// platform/files/.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"
#include "platform/files/replace_file.h"

namespace platform {
namespace files_detail {

// The data access bits of a handle, as the sharing check sees them.
constexpr DWORD kReadBit = 1;
constexpr DWORD kWriteBit = 2;
constexpr DWORD kDeleteBit = 4;

// The data access bits of a desired access mask.
DWORD DataAccess(DWORD access);

struct ShareEntry {
    DWORD access;  // kReadBit | kWriteBit | kDeleteBit
    DWORD share;   // FILE_SHARE_*
};

typedef std::pair<dev_t, ino_t> FileKey;

// The open handles of the process by file. Every use holds mutex.
struct ShareTable {
    std::mutex mutex;
    std::multimap<FileKey, const ShareEntry*> open;

    // Whether an access wanted on the file leaves the share modes of its open handles intact.
    bool Allows(const FileKey& key, const ShareEntry& wanted) const;
    void Remove(const FileKey& key, const ShareEntry* entry);
};

// The process's one share table.
ShareTable& Shares();

// An open file or folder in the handle table.
class FileObject : public HandleObject {
public:
    FileObject(int fd, FileKey key, DWORD access, DWORD share, bool appendOnly, bool directory);
    ~FileObject() override;

    void OnClose() override;

    const ShareEntry* entry() const { return &entry_; }
    FileKey key() const { return key_; }
    void SetDeleteOnClose(const std::string& path) { deletePath_ = path; }
    // Enters the handle in the share table; the caller holds table.mutex.
    void RegisterIn(ShareTable& table);

    int fd() const { return fd_.Get(); }  // -1 once closed
    bool CanRead() const { return (entry_.access & kReadBit) != 0; }
    bool CanWrite() const { return (entry_.access & kWriteBit) != 0; }
    bool appendOnly() const { return appendOnly_; }
    bool directory() const { return directory_; }

    // Held while the descriptor or the file pointer is used.
    std::mutex mutex;
    int64_t position = 0;

private:
    void Close();

    ScopedFd fd_;
    FileKey key_;
    ShareEntry entry_;
    bool appendOnly_;
    bool directory_;
    std::string deletePath_;
    bool registered_ = false;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle);

// Sets the last error; false.
bool Fail(DWORD error);
// Sets the last error; kNotMoved.
MoveResult NotMoved(DWORD error);

// The folder holding path (a trailing separator is no level of its own).
std::string ParentOf(const std::string& path);
bool ParentExists(const std::string& path);
// Flushes a folder's entries to the disk; false with errno set.
bool SyncFolder(const std::string& folder);
bool ReadOnlyFile(const struct stat& st);
// Checks that a delete-access operation on the file may run now (under the share table's lock).
bool DeleteAllowed(ShareTable& table, const struct stat& st);

// Folder streams of opendir: closedir.
struct DirTraits {
    typedef DIR* Value;
    static Value Invalid() noexcept { return nullptr; }
    static bool IsValid(Value v) noexcept { return v != nullptr; }
    static void Close(Value v) noexcept { closedir(v); }
};
typedef ScopedResource<DirTraits> ScopedDir;

}  // namespace files_detail
}  // namespace platform
