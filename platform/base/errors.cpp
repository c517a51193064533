/*
 * Keeps one last-error code per thread and translates between errno values, Windows error codes
 * and their English texts. Failures that arrive as errno pass through one of two mappings, one for
 * general system calls and one for sockets, because the same errno can need a different code in
 * each. SetLastErrorFromErrno stores the general mapping's result in the thread's slot, while the
 * socket mapping only returns its code. Texts and names come from a single constant table searched
 * by code, and FormatMessageW builds its message from that table.
 */
#include "platform/base/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Per thread, so a failure on one thread cannot overwrite the code another is about to read. A new
// thread starts with ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// One row of the lookup table: code is the search key, and both pointers refer to string literals
// that live as long as the program. The text carries no line end; FormatMessageW appends it.
struct ErrorEntry {
    DWORD code;
    const char* name;
    const wchar_t* text;
};

// Texts as the original system gives them (English locale).
const ErrorEntry* ErrorTable(size_t& count) {
    // clang-format off
    static const ErrorEntry table[] = {
        {ERROR_SUCCESS, "ERROR_SUCCESS", L"The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION", L"Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", L"The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", L"The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", L"The system cannot open the file."},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", L"Access is denied."},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", L"The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", L"Not enough memory resources are available to process this command."},
        {ERROR_INVALID_DATA, "ERROR_INVALID_DATA", L"The data is invalid."},
        {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY", L"Not enough memory resources are available to complete this operation."},
        {ERROR_NOT_SAME_DEVICE, "ERROR_NOT_SAME_DEVICE", L"The system cannot move the file to a different disk drive."},
        {ERROR_NO_MORE_FILES, "ERROR_NO_MORE_FILES", L"There are no more files."},
        {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT", L"The system cannot write to the specified device."},
        {ERROR_READ_FAULT, "ERROR_READ_FAULT", L"The system cannot read from the specified device."},
        {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE", L"A device attached to the system is not functioning."},
        {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION", L"The process cannot access the file because it is being used by another process."},
        {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION", L"The process cannot access the file because another process has locked a portion of the file."},
        {ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF", L"Reached the end of the file."},
        {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL", L"The disk is full."},
        {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", L"The request is not supported."},
        {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS", L"The file exists."},
        {ERROR_CANNOT_MAKE, "ERROR_CANNOT_MAKE", L"The directory or file cannot be created."},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", L"The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, "ERROR_BROKEN_PIPE", L"The pipe has been ended."},
        {ERROR_DISK_FULL, "ERROR_DISK_FULL", L"There is not enough space on the disk."},
        {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", L"The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "ERROR_INVALID_NAME", L"The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND", L"The specified module could not be found."},
        {ERROR_PROC_NOT_FOUND, "ERROR_PROC_NOT_FOUND", L"The specified procedure could not be found."},
        {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY", L"The directory is not empty."},
        {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", L"The specified path is invalid."},
        {ERROR_BUSY, "ERROR_BUSY", L"The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS", L"Cannot create a file when that file already exists."},
        {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE", L"The filename or extension is too long."},
        {ERROR_MORE_DATA, "ERROR_MORE_DATA", L"More data is available."},
        {WAIT_TIMEOUT_ERROR, "WAIT_TIMEOUT_ERROR", L"The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS", L"No more data is available."},
        {ERROR_DIRECTORY, "ERROR_DIRECTORY", L"The directory name is invalid."},
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED", L"The I/O operation has been aborted because of either a thread exit or an application request."},
        {ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE", L"Overlapped I/O event is not in a signaled state."},
        {ERROR_IO_PENDING, "ERROR_IO_PENDING", L"Overlapped I/O operation is in progress."},
        {ERROR_NOACCESS, "ERROR_NOACCESS", L"Invalid access to memory location."},
        {ERROR_CANTOPEN, "ERROR_CANTOPEN", L"The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "ERROR_CANTREAD", L"The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "ERROR_CANTWRITE", L"The configuration registry key could not be written."},
        {ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT", L"The registry is corrupted."},
        {ERROR_KEY_DELETED, "ERROR_KEY_DELETED", L"Illegal operation attempted on a registry key that has been marked for deletion."},
        {ERROR_NO_UNICODE_TRANSLATION, "ERROR_NO_UNICODE_TRANSLATION", L"No mapping for the Unicode character exists in the target multi-byte code page."},
        {ERROR_NOT_FOUND, "ERROR_NOT_FOUND", L"Element not found."},
        {ERROR_INVALID_WINDOW_HANDLE, "ERROR_INVALID_WINDOW_HANDLE", L"Invalid window handle."},
        {ERROR_CLASS_ALREADY_EXISTS, "ERROR_CLASS_ALREADY_EXISTS", L"Class already exists."},
        {ERROR_CLASS_DOES_NOT_EXIST, "ERROR_CLASS_DOES_NOT_EXIST", L"Class does not exist."},
        {ERROR_INVALID_THREAD_ID, "ERROR_INVALID_THREAD_ID", L"Invalid thread identifier."},
        {ERROR_TIMEOUT, "ERROR_TIMEOUT", L"This operation returned because the timeout period expired."},
        {ERROR_RESOURCE_TYPE_NOT_FOUND, "ERROR_RESOURCE_TYPE_NOT_FOUND", L"The specified resource type cannot be found in the image file."},
        {ERROR_RESOURCE_NAME_NOT_FOUND, "ERROR_RESOURCE_NAME_NOT_FOUND", L"The specified resource name cannot be found in the image file."},
        {WSAEINTR, "WSAEINTR", L"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
        {WSAEBADF, "WSAEBADF", L"The file handle supplied is not valid."},
        {WSAEACCES, "WSAEACCES", L"An attempt was made to access a socket in a way forbidden by its access permissions."},
        {WSAEFAULT, "WSAEFAULT", L"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
        {WSAEINVAL, "WSAEINVAL", L"An invalid argument was supplied."},
        {WSAEMFILE, "WSAEMFILE", L"Too many open sockets."},
        {WSAEWOULDBLOCK, "WSAEWOULDBLOCK", L"A non-blocking socket operation could not be completed immediately."},
        {WSAEINPROGRESS, "WSAEINPROGRESS", L"A blocking operation is currently executing."},
        {WSAEALREADY, "WSAEALREADY", L"An operation was attempted on a non-blocking socket that already had an operation in progress."},
        {WSAENOTSOCK, "WSAENOTSOCK", L"An operation was attempted on something that is not a socket."},
        {WSAEMSGSIZE, "WSAEMSGSIZE", L"A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
        {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", L"An address incompatible with the requested protocol was used."},
        {WSAEADDRINUSE, "WSAEADDRINUSE", L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
        {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL", L"The requested address is not valid in its context."},
        {WSAENETDOWN, "WSAENETDOWN", L"A socket operation encountered a dead network."},
        {WSAENETUNREACH, "WSAENETUNREACH", L"A socket operation was attempted to an unreachable network."},
        {WSAENETRESET, "WSAENETRESET", L"The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
        {WSAECONNABORTED, "WSAECONNABORTED", L"An established connection was aborted by the software in your host machine."},
        {WSAECONNRESET, "WSAECONNRESET", L"An existing connection was forcibly closed by the remote host."},
        {WSAENOBUFS, "WSAENOBUFS", L"An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
        {WSAEISCONN, "WSAEISCONN", L"A connect request was made on an already connected socket."},
        {WSAENOTCONN, "WSAENOTCONN", L"A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
        {WSAESHUTDOWN, "WSAESHUTDOWN", L"A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
        {WSAETIMEDOUT, "WSAETIMEDOUT", L"A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
        {WSAECONNREFUSED, "WSAECONNREFUSED", L"No connection could be made because the target machine actively refused it."},
        {WSAEHOSTDOWN, "WSAEHOSTDOWN", L"A socket operation failed because the destination host was down."},
        {WSAEHOSTUNREACH, "WSAEHOSTUNREACH", L"A socket operation was attempted to an unreachable host."},
        {WSASYSNOTREADY, "WSASYSNOTREADY", L"WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
        {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", L"The Windows Sockets version requested is not supported."},
        {WSANOTINITIALISED, "WSANOTINITIALISED", L"Either the application has not called WSAStartup, or WSAStartup failed."},
        {WSAEDISCON, "WSAEDISCON", L"Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown sequence."},
        {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND", L"No such host is known."},
        {WSATRY_AGAIN, "WSATRY_AGAIN", L"This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
        {WSANO_RECOVERY, "WSANO_RECOVERY", L"A non-recoverable error occurred during a database lookup."},
        {WSANO_DATA, "WSANO_DATA", L"The requested name is valid, but no data of the requested type was found."},
    };
    // clang-format on
    count = sizeof(table) / sizeof(table[0]);
    return table;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

// Writes the system text for messageId plus a line end, and returns its length without the
// terminator, or 0 with the last error set. The source, language and argument parameters are
// ignored, so no inserts are expanded. On success the last error is left as it was.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring text = platform::ErrorText(messageId);
    if (text.empty()) {
        SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    // Added before any size is computed, so both modes count it: "Access is denied." has 17
    // characters, becomes 19, and needs a buffer of 20 with the terminator.
    text += L"\r\n";
    // In this mode buffer is really a wchar_t** in disguise: the caller passes the address of its
    // own pointer, and size is not consulted. The block then belongs to the caller, who frees it
    // with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // This has to be malloc, because LocalFree releases the block with free.
        auto* mem = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::wmemcpy(mem, text.c_str(), text.size() + 1);
        *reinterpret_cast<wchar_t**>(buffer) = mem;
        return static_cast<DWORD>(text.size());
    }
    // size counts characters, including room for the terminator. A short buffer is left untouched
    // rather than given a cut text: with size 19 the 19-character example above fails, with 20 it
    // fits.
    if (size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Releases a block from FormatMessageW's allocating mode, so only memory from malloc may be
// passed, not a handle from the handle table. Null is accepted, as free ignores it, and the null
// result means success.
HANDLE LocalFree(HANDLE mem) {
    std::free(mem);
    return nullptr;
}

namespace platform {

// Maps errno from files and general system calls to a Win32 code. Several errno values share one
// code, so the mapping cannot be reversed. A value not listed still gives a nonzero code, so a
// failure never turns into ERROR_SUCCESS.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    // POSIX gives ENOENT for a missing parent directory as well as a missing file, so both arrive
    // here as ERROR_FILE_NOT_FOUND; ERROR_PATH_NOT_FOUND stands for a path component that is not a
    // directory.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    // Windows also refuses with access denied when a directory is opened like an ordinary file, so
    // callers see the code they expect.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    // ETXTBSY means a program file is being executed while someone wants to write it, which
    // Windows reports as a file in use.
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case ELOOP: return ERROR_INVALID_NAME;
    case EIO: return ERROR_GEN_FAILURE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    // EINTR and EAGAIN also end here, since they have no case of their own; a caller that wants to
    // retry must look at errno before converting.
    default: return ERROR_GEN_FAILURE;
    }
}

// Maps errno from socket calls to a WSA code. It returns the code without touching the last error,
// so a caller that wants GetLastError to show it must store it itself.
DWORD WsaErrorFromErrno(int err) {
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so this case covers both, and a separate
    // label for it would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    // A non-blocking connect that has started gives EINPROGRESS on POSIX but WSAEWOULDBLOCK in
    // Winsock, and programs written for Winsock test for the latter before waiting for the
    // connection.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Winsock has no broken-pipe code, so sending on a closed connection is reported as a reset.
    // The same EPIPE through Win32ErrorFromErrno gives ERROR_BROKEN_PIPE, so the choice of mapping
    // matters.
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // EPERM, for example, is not listed and becomes WSAEINVAL, so this code can mean either a bad
    // argument or an unlisted errno.
    default: return WSAEINVAL;
    }
}

// Takes errno as an argument so that the caller can save it right after the failing call, before
// cleanup such as close overwrites it. Passing 0 stores ERROR_SUCCESS.
void SetLastErrorFromErrno(int err) { SetLastError(Win32ErrorFromErrno(err)); }

// Searches the table row by row and returns a copy of the text, or an empty string for an unknown
// code. It neither reads nor sets the last error.
std::wstring ErrorText(DWORD code) {
    size_t count = 0;
    const ErrorEntry* table = ErrorTable(count);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].code == code) return table[i].text;
    }
    return std::wstring();
}

// Returns the symbolic name from the same table. The pointer refers to a literal, so callers may
// keep it and must not free it.
const char* ErrorName(DWORD code) {
    size_t count = 0;
    const ErrorEntry* table = ErrorTable(count);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].code == code) return table[i].name;
    }
    // Empty rather than null, so the result can go straight into a printf-style format.
    return "";
}

}  // namespace platform
