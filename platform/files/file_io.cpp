// I/O on an open file handle: reads, writes, the file pointer, size, flush and times.
#include "platform/files/files.h"

#include <cerrno>
#include <cstdint>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/files/files_internal.h"

using platform::files_detail::Fail;
using platform::files_detail::LookupFile;

// Reads at the position kept in the file object, using pread, so the descriptor's own offset plays
// no part. Reaching the end of the file is a success with a smaller count: asking for 100 bytes
// with 30 left returns TRUE and 30, and the next call returns TRUE and 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              _OVERLAPPED* overlapped) {
    // As on the original platform, the count may be left out only with an overlapped structure.
    ORVO_DCHECK(numberOfBytesRead != nullptr || overlapped != nullptr);
    // Cleared before any check, so a call that fails early reports 0 bytes and not an old value.
    if (numberOfBytesRead) *numberOfBytesRead = 0;
    auto object = LookupFile(file);
    if (!object) return FALSE;
    // Overlapped requests are not carried out here. A null buffer is accepted only together with a
    // length of 0.
    if (overlapped || (!buffer && numberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    if (!object->CanRead() || object->directory()) return Fail(ERROR_ACCESS_DENIED);
    // Held for the whole loop, so two threads reading through the same handle get consecutive
    // ranges, not the same bytes twice. The descriptor is tested only under the lock.
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    DWORD total = 0;
    char* out = static_cast<char*>(buffer);
    while (total < numberOfBytesToRead) {
        // pread may return less than asked, so the loop goes on from where it stopped. The
        // position advances with each piece, and after an error it therefore matches the count
        // handed back.
        ssize_t n = ::pread(object->fd(), out + total, numberOfBytesToRead - total, object->position);
        if (n < 0) {
            // An interrupted call transferred nothing and is simply repeated.
            if (errno == EINTR) continue;
            if (numberOfBytesRead) *numberOfBytesRead = total;
            return Fail(platform::Win32ErrorFromErrno(errno));
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
        object->position += n;
    }
    if (numberOfBytesRead) *numberOfBytesRead = total;
    return TRUE;
}

// The counterpart of ReadFile, with the same order of checks and the same locking. Pieces written
// before an error stay in the file and are included in both the count and the position.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, LPDWORD numberOfBytesWritten,
               _OVERLAPPED* overlapped) {
    ORVO_DCHECK(numberOfBytesWritten != nullptr || overlapped != nullptr);
    if (numberOfBytesWritten) *numberOfBytesWritten = 0;
    auto object = LookupFile(file);
    if (!object) return FALSE;
    if (overlapped || (!buffer && numberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
    if (!object->CanWrite() || object->directory()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    // For an append-only handle the stored position is replaced by the current end before each
    // write, so an earlier seek has no effect on where data lands. With 500 bytes in the file, a
    // 20-byte write starts at 500 and leaves the position at 520.
    if (object->appendOnly()) {
        struct stat st;
        if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
        object->position = st.st_size;
    }
    DWORD total = 0;
    const char* in = static_cast<const char*>(buffer);
    while (total < numberOfBytesToWrite) {
        ssize_t n = ::pwrite(object->fd(), in + total, numberOfBytesToWrite - total, object->position);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (numberOfBytesWritten) *numberOfBytesWritten = total;
            return Fail(platform::Win32ErrorFromErrno(errno));
        }
        total += static_cast<DWORD>(n);
        object->position += n;
    }
    if (numberOfBytesWritten) *numberOfBytesWritten = total;
    return TRUE;
}

namespace {

// Shared by both SetFilePointer variants. It only changes the stored position and makes no seek
// call. From position 10, a FILE_CURRENT distance of -4 gives 6, while -11 fails and leaves the
// position at 10. A target beyond the end is accepted and does not change the file's size.
bool MovePointer(HANDLE file, int64_t distance, DWORD moveMethod, int64_t* newPosition) {
    ORVO_DCHECK(newPosition != nullptr);
    auto object = LookupFile(file);
    if (!object) return false;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    int64_t base = 0;
    switch (moveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = object->position; break;
    case FILE_END: {
        struct stat st;
        if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
        base = st.st_size;
        break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    int64_t target = base + distance;
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    object->position = target;
    *newPosition = target;
    return true;
}

}  // namespace

// Without a high part the distance is a signed 32-bit value. With one, the two halves form a
// single signed 64-bit value: high 1 and low 0 move by 0x100000000, and both halves at -1 move by
// -1. The low half is cast to unsigned first, since sign extension would overwrite the high half.
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod) {
    int64_t distance =
        distanceToMoveHigh
            ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceToMoveHigh)) << 32) |
                                   static_cast<uint32_t>(distanceToMove))
            : static_cast<int64_t>(distanceToMove);
    if (!distanceToMoveHigh) {
        // The position must stay within 32 bits: check before moving.
        auto object = LookupFile(file);
        if (!object) return INVALID_SET_FILE_POINTER;
        int64_t base = 0;
        {
            // The lock sits in its own block because MovePointer takes the same mutex further
            // down; holding it until then would lock it twice on one thread.
            std::lock_guard<std::mutex> lock(object->mutex);
            if (moveMethod == FILE_CURRENT) base = object->position;
            if (moveMethod == FILE_END) {
                struct stat st;
                if (object->fd() >= 0 && ::fstat(object->fd(), &st) == 0) base = st.st_size;
            }
        }
        // Only known move methods are range-checked. Unknown ones, negative targets and a closed
        // descriptor pass through to MovePointer, which sets the fitting error.
        if (moveMethod <= FILE_END && base + distance > 0xFFFFFFFFLL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
    int64_t position = 0;
    if (!MovePointer(file, distance, moveMethod, &position)) return INVALID_SET_FILE_POINTER;
    if (distanceToMoveHigh) *distanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    DWORD low = static_cast<DWORD>(static_cast<uint64_t>(position) & 0xFFFFFFFFu);
    // A low half of 0xFFFFFFFF is a valid position but equals the failure value. Clearing the last
    // error lets the caller tell the two apart.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
}

// Takes and returns the position as one 64-bit value, so it needs neither the 32-bit range check
// nor the special failure value of SetFilePointer.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer, DWORD moveMethod) {
    int64_t position = 0;
    if (!MovePointer(file, distanceToMove.QuadPart, moveMethod, &position)) return FALSE;
    if (newFilePointer) newFilePointer->QuadPart = position;
    return TRUE;
}

// Cuts or extends the file at the stored position, so callers set the pointer first. Past the old
// end, ftruncate fills the gap with zero bytes. The position itself does not move.
BOOL SetEndOfFile(HANDLE file) {
    auto object = LookupFile(file);
    if (!object) return FALSE;
    if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (::ftruncate(object->fd(), object->position) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
    auto object = LookupFile(file);
    if (!object) return FALSE;
    if (!fileSize) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    // st_size of a folder is a file system detail, so folders report 0.
    fileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

// Splits the 64-bit size in two. A size of 0x1FFFFFFFF gives high 1 and low 0xFFFFFFFF, which
// equals INVALID_FILE_SIZE; the last error is then reset so that only a real failure leaves one
// set.
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (fileSizeHigh) *fileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
    DWORD low = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) & 0xFFFFFFFFu);
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return low;
}

// Needs write access on the handle even though it transfers no data from the caller. fsync returns
// once the system has handed the file's data and metadata to the device.
BOOL FlushFileBuffers(HANDLE file) {
    auto object = LookupFile(file);
    if (!object) return FALSE;
    if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    if (::fsync(object->fd()) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
    auto object = LookupFile(file);
    if (!object) return FALSE;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    // The creation time is taken as the earlier of status change and last write, compared in whole
    // seconds. With a change at 100 s and a write at 90 s it is 90 s; when the seconds are equal,
    // the write time is used.
    const struct timespec& created = (st.st_ctim.tv_sec < st.st_mtim.tv_sec) ? st.st_ctim : st.st_mtim;
    if (creationTime) *creationTime = platform::FileTimeFromUnix(created.tv_sec, created.tv_nsec);
    if (lastAccessTime) *lastAccessTime = platform::FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    if (lastWriteTime) *lastWriteTime = platform::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return TRUE;
}

// The creation time argument is unnamed and ignored, as futimens sets only access and write times.
BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccessTime, const FILETIME* lastWriteTime) {
    auto object = LookupFile(file);
    if (!object) return FALSE;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->fd() < 0) return Fail(ERROR_INVALID_HANDLE);
    struct timespec times[2];
    // UTIME_OMIT tells futimens to leave that time alone and ignore its tv_sec. A null argument
    // therefore keeps the existing value, and with both null the call succeeds without changing
    // either.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    int64_t sec = 0;
    long nsec = 0;
    if (lastAccessTime) {
        platform::UnixFromFileTime(*lastAccessTime, &sec, &nsec);
        times[0].tv_sec = static_cast<time_t>(sec);
        times[0].tv_nsec = nsec;
    }
    if (lastWriteTime) {
        platform::UnixFromFileTime(*lastWriteTime, &sec, &nsec);
        times[1].tv_sec = static_cast<time_t>(sec);
        times[1].tv_nsec = nsec;
    }
    if (::futimens(object->fd(), times) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
    return TRUE;
}
