#pragma once
// The process's handle table. Every area that hands out HANDLEs (files, events, mutexes,
// threads, change notifications, ...) derives its object from HandleObject and inserts it here,
// so that CloseHandle closes any of them. Handle values are never reused within a process.
#include <memory>

#include "platform/base/types.h"

namespace platform {

class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Called by CloseHandle before the table drops its reference; a wait in progress
    // keeps the object alive through its own reference.
    virtual void OnClose() {}
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

// The object behind a handle as the derived type, or null (last error ERROR_INVALID_HANDLE).
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle);

// Removes the handle; false (last error ERROR_INVALID_HANDLE) when it is not in the table.
bool RemoveHandle(HANDLE handle);

void SetInvalidHandleError();

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto typed = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!typed) SetInvalidHandleError();
    return typed;
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle);
