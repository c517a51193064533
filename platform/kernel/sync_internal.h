#pragma once
// Internal parts of the kernel objects shared by sync.cpp and named_objects.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"
#include "platform/kernel/scoped_mapping.h"
#include "platform/security/security.h"

namespace platform {
namespace sync_detail {

enum class ObjectKind : uint32_t { Event = 1, Mutex = 2 };

// Flags kept in a named object's header.
constexpr uint32_t kManualResetFlag = 1;

// A named object's file mapped into this process; one per object and process. Its holder
// lock keeps the object alive for other processes; the last holder removes the file.
class NamedMapping {
public:
    NamedMapping(ScopedFd file, ScopedMapping view, std::string path);
    ~NamedMapping();
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

    // The object's state area (kAreaSize bytes, zero-filled at creation).
    void* Area() const;
    uint32_t Flags() const;
    ObjectKind Kind() const;
    const std::string& Path() const { return path_; }

    static constexpr size_t kAreaSize = 1024;

private:
    void* Base() const { return view_.Get().base; }

    ScopedFd file_;
    ScopedMapping view_;  // unmapped before the file is closed
    std::string path_;
};

struct NamedOpenResult {
    std::shared_ptr<NamedMapping> mapping;
    bool created = false;
};

// Fills a new object's area; runs while the object is locked against every other opener.
using NamedInit = std::function<void(void* area)>;

// Opens (create == false) or creates-or-opens the named object. Returns false with the last
// error set: ERROR_FILE_NOT_FOUND (no such object), ERROR_INVALID_HANDLE (the name belongs to an
// object of another kind), ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND / ERROR_INVALID_NAME /
// ERROR_FILENAME_EXCED_RANGE (bad name), or a mapped system error.
bool OpenNamedObject(const std::wstring& name, ObjectKind kind, bool create, ObjectAccess access, uint32_t flags,
                     const NamedInit& init, NamedOpenResult* result);

// The first file a named object's name may take (its other slots add "~1", "~2", ...; "" with the
// last error set for a bad name); for tests.
std::string NamedObjectFile(const std::wstring& name);

// Futex operations.
void FutexWakeAll(uint32_t* word, bool shared);

}  // namespace sync_detail
}  // namespace platform
