#pragma once
// Internal parts of the kernel objects shared by the waits (sync.cpp), events.cpp, mutexes.cpp and
// named_objects.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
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

inline uint32_t AtomicLoad(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

inline bool AtomicCas(uint32_t* word, uint32_t* expected, uint32_t desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

inline uint32_t AtomicIncrement(uint32_t* word) { return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST); }

// The calling thread's id, as the kernel knows it.
inline uint32_t CurrentTid() {
    thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

inline bool IsUnnamed(LPCWSTR name) { return name == nullptr || *name == 0; }

inline bool ReadAttributes(LPSECURITY_ATTRIBUTES attributes, ObjectAccess* access) {
    return ObjectAccessFromAttributes(attributes, access);
}

// OpenEventW and OpenMutexW: a new handle to the existing named object of the kind.
template <class Handle, class Core>
HANDLE OpenCommon(DWORD desiredAccess, LPCWSTR name, ObjectKind kind) {
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NamedOpenResult opened;
    if (!OpenNamedObject(name, kind, false, ObjectAccess::CreatorOnly, 0, NamedInit(), &opened)) {
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::make_shared<Handle>(std::make_shared<Core>(opened.mapping), desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace sync_detail
}  // namespace platform
