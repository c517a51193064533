#include "platform/files/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/files.h"

namespace platform {

namespace {

// Deletes a regular file at temp (a leftover); false when something else stands there.
bool ClearLeftover(const std::wstring& temp) {
    std::string os;
    DWORD error = 0;
    if (!FileOsPath(temp.c_str(), &os, &error)) {
        SetLastError(error);
        return false;
    }
    struct stat st;
    if (::lstat(os.c_str(), &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
    }
    return DeleteFileW(temp.c_str()) != FALSE;
}

bool WriteAll(HANDLE file, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// The temporary, written and flushed, closed.
bool WriteTemporary(const std::wstring& temp, const std::string& bytes) {
    ScopedHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    if (!WriteAll(file.Get(), bytes.data(), bytes.size()) || !FlushFileBuffers(file.Get())) {
        const DWORD error = GetLastError();
        file.Reset();
        SetLastError(error);
        return false;
    }
    return CloseHandle(file.Release()) != FALSE;
}

}  // namespace

bool WriteNewFile(const std::wstring& path, const char* bytes, size_t size, FILETIME& written) {
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    if (WriteAll(file.Get(), bytes, size) && GetFileTime(file.Get(), nullptr, nullptr, &written) &&
        CloseHandle(file.Release())) {
        return true;
    }
    const DWORD error = GetLastError();
    file.Reset();
    DeleteFileW(path.c_str());
    SetLastError(error);
    return false;
}

bool ReplaceFileDurably(const std::wstring& path, const std::wstring& temp, const std::string& bytes) {
    if (!ClearLeftover(temp)) return false;
    if (WriteTemporary(temp, bytes) &&
        MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(error);
    return false;
}

bool FlushFileSystemOf(const std::wstring& folder) {
    std::string os;
    DWORD error = 0;
    if (!FileOsPath(folder.c_str(), &os, &error)) {
        SetLastError(error);
        return false;
    }
    const ScopedFd fd(::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.Get()) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

}  // namespace platform
