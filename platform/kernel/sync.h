#pragma once
// Kernel objects: events and mutexes, unnamed (in this process) or named in the "Local\"
// (this user's session) and "Global\" (the machine) namespaces, and the waits on them.
//
// - Unnamed objects live in the process. An unnamed event is also pollable beside sockets and
//   other descriptors: platform::EventPollFd.
// - Named objects are shared between processes (files in LocationPath(LocalObjects /
//   GlobalObjects) mapped into every process that holds a handle). An object lives exactly while
//   any process holds a handle to it; a process that ends, however it ends, leaves nothing that
//   counts as alive (a file left behind, even another user's, is taken over or passed by), and a
//   mutex that a thread or process held when it ended is abandoned: the next waiter gets
//   WAIT_ABANDONED_0 + index and owns it.
// - The "Local\" folder is used only when it is the user's own and private (checked after it is
//   opened, without following links); otherwise another private folder beside it is chosen. The
//   "Global\" folder is used only when it is sticky, open to all and owned by root (or this user).
// - Names without a namespace prefix are "Local\". Names are case-sensitive; a name held by an
//   object of another kind fails with ERROR_INVALID_HANDLE. Create-or-open of an existing object
//   returns a handle to it with the last error ERROR_ALREADY_EXISTS; a new object sets the last
//   error to ERROR_SUCCESS.
// - Security: default attributes make the object usable by its creator's user only (file mode
//   0600); attributes with a NULL DACL (platform/security.h) let any local user open, wait on,
//   set, reset and take the object (0666), while only its creator may remove or replace it (the
//   "Global\" folder is sticky). Object memory shared with other users holds plain numbers only,
//   never addresses, so a hostile writer can disturb the object's state but not this process.
// - Waits sleep on the objects themselves (futex words, descriptors): no periodic wake-ups.
// - Handles go into the process's handle table and are closed with CloseHandle.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/access_rights.h"
#include "platform/base/handles.h"
#include "platform/security/security.h"
#include "platform/base/types.h"

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Event and mutex access rights (the standard ones are in platform/base/access_rights.h).
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTEX_MODIFY_STATE)

// CreateEventExW / CreateMutexExW flags.
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u

#define ERROR_NOT_OWNER 288L

// Events. A manual-reset event stays signalled until ResetEvent and releases every waiter; an
// auto-reset event releases one waiter and becomes non-signalled again.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess);
// Opens an existing named event; NULL with ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// Both need EVENT_MODIFY_STATE on the handle (else ERROR_ACCESS_DENIED).
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Mutexes: owned by a thread, recursive; ReleaseMutex by another thread fails with
// ERROR_NOT_OWNER. bInitialOwner takes ownership only when this call creates the mutex.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Waits need SYNCHRONIZE on every handle. WAIT_FAILED with ERROR_INVALID_HANDLE for a handle
// that is not in the table or not waitable, ERROR_INVALID_PARAMETER for a count of 0 or above
// MAXIMUM_WAIT_OBJECTS or for the same object twice in a wait-all. Wait-any returns the lowest
// signalled index (WAIT_OBJECT_0 + i, or WAIT_ABANDONED_0 + i for an abandoned mutex); wait-all
// returns WAIT_OBJECT_0, or WAIT_ABANDONED_0 + the lowest abandoned index, when all were taken.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

namespace platform {

// A descriptor that polls readable (POLLIN) while the unnamed event is signalled, for waits
// together with sockets and other descriptors. The descriptor belongs to the event (do not read,
// write or close it) and stays valid until the event's last handle is closed. Polling does not
// consume an auto-reset event's signal: after poll reports it readable, take the signal with
// WaitForSingleObject(event, 0) (WAIT_TIMEOUT means another waiter took it first). Set it with
// SetEvent as usual. Returns -1 (last error ERROR_INVALID_HANDLE) for a handle that is not an
// event, ERROR_NOT_SUPPORTED for a named event.
int EventPollFd(HANDLE event);

// Why the last call of this thread that opened or created a named object failed in the file
// system: its namespace's folder cannot be used, with the element of the folder's path in the way
// and the system's reason ("the folder F cannot be used: /r: Not a directory", "the folder F
// cannot be used: Read-only file system"), F is not trusted, or an object's file cannot be
// opened ("F/name: reason"). "" when that call failed otherwise, or succeeded.
std::string NamedObjectProblem();

// ---- For other areas whose handles are waitable (change notifications, ...) ----

// A futex word to sleep on while its value is `expected`.
struct FutexSleep {
    uint32_t* word;
    uint32_t expected;
    bool shared;  // in memory shared with other processes (no FUTEX_PRIVATE_FLAG)
};

// What a wait sleeps on until one of its objects may have changed.
struct SleepSources {
    // Set when an object of the wait can only provide a descriptor: objects that can provide
    // either should then provide a descriptor.
    bool preferDescriptors = false;
    std::vector<FutexSleep> futexes;
    std::vector<int> descriptors;  // polled for POLLIN
};

// A handle object that WaitForSingleObject / WaitForMultipleObjects can wait on.
class WaitableObject : public HandleObject {
public:
    enum class Outcome { NotSignalled, Signalled, Abandoned };

    // The access rights of this handle; waits require SYNCHRONIZE.
    virtual ACCESS_MASK GrantedAccess() const { return SYNCHRONIZE; }
    // Whether the object is signalled for the calling thread. With consume, satisfies the wait:
    // an auto-reset event becomes non-signalled, a mutex becomes owned by the calling thread.
    virtual Outcome TryWait(bool consume) = 0;
    // Gives back what TryWait(true) took (a wait-all that could not take every object).
    virtual void UndoWait() {}
    // Whether the object can sleep on futex words; false means a descriptor only.
    virtual bool SleepsOnFutex() const { return true; }
    // Adds what to sleep on. Called before TryWait in every round, so a change after this call
    // wakes the sleep (snapshot futex values here).
    virtual void AddSleepSources(SleepSources& sources) = 0;
    // Called once when a wait that included the object ends.
    virtual void WaitEnded() {}
    // Identity of the underlying object (the same for every handle to it).
    virtual const void* ObjectIdentity() const { return this; }
};

}  // namespace platform
