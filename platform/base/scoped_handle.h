#pragma once
// Move-only owners of OS resources: each closes what it holds when it goes out of scope, so that
// no path has to close by hand. The platform's own close call stays the one way a resource ends
// (CloseHandle, close, and beside their areas RegCloseKey, closesocket, FindClose, fclose); an
// owner only decides when.
//
//     platform::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
//     if (!event) return false;                 // null and INVALID_HANDLE_VALUE hold nothing
//     WaitForSingleObject(event.Get(), 0);
//
//     platform::ScopedHKey key;                 // platform/registry/registry.h
//     RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.Receive());
//
// Where the result of the close matters (a file whose last write-back can fail), end it
// explicitly: CloseHandle(file.Release()). A new kind of handle is one traits struct for
// ScopedResource, at the end of its area's header: ScopedHKey (registry/registry.h),
// ScopedSocket (network/sockets.h), ScopedFindHandle (files/find.h), ScopedChangeNotification
// (files/change_notification.h), ScopedCrtFile (files/crt_files.h).
#include <utility>

#include "platform/base/types.h"

namespace platform {

// Traits: Value, Invalid() (what an empty owner holds), IsValid(value) and Close(value).
template <class Traits>
class ScopedResource {
public:
    typedef typename Traits::Value Value;

    ScopedResource() noexcept : value_(Traits::Invalid()) {}
    explicit ScopedResource(Value value) noexcept : value_(value) {}
    ~ScopedResource() { Reset(); }

    ScopedResource(ScopedResource&& other) noexcept : value_(other.Release()) {}
    ScopedResource& operator=(ScopedResource&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedResource(const ScopedResource&) = delete;
    ScopedResource& operator=(const ScopedResource&) = delete;

    Value Get() const noexcept { return value_; }
    bool IsValid() const noexcept { return Traits::IsValid(value_); }
    explicit operator bool() const noexcept { return IsValid(); }

    // Gives up ownership without closing; the owner is empty afterwards.
    Value Release() noexcept { return std::exchange(value_, Traits::Invalid()); }
    // Closes what is held (if anything) and takes value.
    void Reset(Value value = Traits::Invalid()) noexcept {
        const Value old = std::exchange(value_, value);
        if (Traits::IsValid(old)) Traits::Close(old);
    }
    // Closes what is held and returns the place for an out-parameter to fill.
    Value* Receive() noexcept {
        Reset();
        return &value_;
    }

private:
    Value value_;
};

namespace scoped_detail {

void CloseHandleValue(HANDLE handle) noexcept;
void CloseFd(int fd) noexcept;

// Kernel objects, files, threads: CloseHandle. Null and INVALID_HANDLE_VALUE both mean "none",
// since the creating calls fail with one or the other.
struct HandleTraits {
    typedef HANDLE Value;
    static Value Invalid() noexcept { return nullptr; }
    static bool IsValid(Value v) noexcept { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void Close(Value v) noexcept { CloseHandleValue(v); }
};

struct FdTraits {
    typedef int Value;
    static Value Invalid() noexcept { return -1; }
    static bool IsValid(Value v) noexcept { return v >= 0; }
    static void Close(Value v) noexcept { CloseFd(v); }
};

// Handles whose creating call fails with INVALID_HANDLE_VALUE and that end by a close call of
// their own: FindFirstFileW (FindClose), FindFirstChangeNotificationW (FindCloseChangeNotification).
template <void (*close)(HANDLE) noexcept>
struct SearchHandleTraits {
    typedef HANDLE Value;
    static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool IsValid(Value v) noexcept { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void Close(Value v) noexcept { close(v); }
};

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::HandleTraits> ScopedHandle;
typedef ScopedResource<scoped_detail::FdTraits> ScopedFd;

}  // namespace platform
