/*
 * Deletes, creates, measures, reads and lists files and folders through Windows and run-time
 * library calls. Folder creation climbs from the wanted folder to the nearest existing parent and
 * creates downwards on the way back. Both listing functions run one template, and overloads of the
 * find calls choose the wide or narrow form. Reading signals a size refusal with an exception type
 * of its own, which lets the variant that returns a status tell it from other failures. Only
 * ScopedTempFiles keeps state: the set of paths its destructor deletes.
 */
#include "common/fs_helpers.h"

#include "common/binary_file.h"
#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"

namespace {

// ReadWholeFile's refusal by size, told apart from its other failures by TryReadWholeFile.
class FileTooLarge : public unicore::exception {
public:
    using unicore::exception::exception;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Whether the path names one definite item below the root: absolute, no "..", no wildcard or
// NUL, and at least one element.
bool IsDeletablePath(const std::string& path) {
    // Only a leading separator counts as absolute, so "C:\a" is refused just like "a".
    if (path.empty() || !IsSeparator(path[0])) return false;
    if (path.find('\0') != std::string::npos || path.find_first_of("*?") != std::string::npos) return false;
    size_t elements = 0;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t end = i;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::string element = path.substr(i, end - i);
        if (element == "..") return false;
        // Empty elements and "." name nothing, so "/", "//" and "/./" all end with 0 elements and
        // are refused; "/a/" has one.
        if (!element.empty() && element != ".") ++elements;
        i = end;
    }
    return elements > 0;
}

bool IsExistingDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it has to be
    // excluded first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One creation attempt: true when the folder exists afterwards; *error is the failure's code.
bool CreateOne(const std::wstring& path, DWORD* error) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    *error = GetLastError();
    // A file of that name also gives ERROR_ALREADY_EXISTS, hence the look at the attributes.
    // CreateDirectoriesRecursive sees that code and does not go on to the parents.
    return *error == ERROR_ALREADY_EXISTS && IsExistingDirectory(path);
}

bool IsDots(const wchar_t* name) { return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)); }
bool IsDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

intptr_t FindFirst(const std::wstring& pattern, _wfinddata64i32_t* info) {
    return _wfindfirst64i32(pattern.c_str(), info);
}
intptr_t FindFirst(const std::string& pattern, _finddata64i32_t* info) {
    return _findfirst64i32(pattern.c_str(), info);
}
int FindNext(intptr_t handle, _wfinddata64i32_t* info) { return _wfindnext64i32(handle, info); }
int FindNext(intptr_t handle, _finddata64i32_t* info) { return _findnext64i32(handle, info); }

template <class Info, class Text>
std::vector<Info> Enumerate(const Text& pattern, int kind) {
    // Checked before kind, so an empty pattern throws even for an unknown kind.
    if (pattern.empty()) throw unicore::exception(WideToAnsi(L"Пустой pattern в вызове EnumFiles::EnumSubFiles"));
    std::vector<Info> list;
    if (kind != EnumFiles::AllEntries && kind != EnumFiles::FilesOnly && kind != EnumFiles::DirectoriesOnly) {
        return list;
    }
    Info info;
    const intptr_t handle = FindFirst(pattern, &info);
    // Every failure to open the search ends here as an empty list, not just the lack of a match.
    if (handle == -1) return list;
    do {
        // In a do-while loop continue jumps to the condition, so the next entry is still fetched.
        if (IsDots(info.name)) continue;
        const bool folder = (info.attrib & _A_SUBDIR) != 0;
        if (kind == EnumFiles::AllEntries || (kind == EnumFiles::FilesOnly && !folder) ||
            (kind == EnumFiles::DirectoriesOnly && folder)) {
            list.push_back(info);
        }
    } while (FindNext(handle, &info) == 0);
    _findclose(handle);
    return list;
}

}  // namespace

void DeletePathTree(const std::string& path) {
    // The shell takes a list of NUL-terminated paths ended by one more NUL, here in a buffer of
    // MAX_PATH bytes: a path that does not fit whole, or that would name more than one item (or
    // another one) is not passed on.
    if (!IsDeletablePath(path) || path.size() + 2 > MAX_PATH) return;
    // The zero fill supplies both closing NULs: the longest accepted path has 258 bytes, and 258 +
    // 2 = 260 = MAX_PATH.
    char list[MAX_PATH] = {};
    for (size_t i = 0; i < path.size(); ++i) list[i] = path[i] == '/' ? '\\' : path[i];
    SHFILEOPSTRUCTA operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = list;
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    SHFileOperationA(&operation);
}

bool CreateDirectoriesRecursive(const std::wstring& path) {
    DWORD error = 0;
    if (CreateOne(path, &error)) return true;
    // Only a missing parent is worth climbing for. Other errors, such as a file in the way, end
    // the attempt.
    if (error != ERROR_PATH_NOT_FOUND) return false;
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return false;
    // Each call gets a shorter path, so the recursion ends. For "a\b\c" with only "a" present it
    // creates "a\b", and the last attempt creates "a\b\c". If the path ends in a separator, the
    // first parent is the same folder without it; the last attempt then finds the folder present,
    // which counts as success.
    if (!CreateDirectoriesRecursive(path.substr(0, separator))) return false;
    // The parent is a folder now: one more attempt, which ends the recursion whatever it gives.
    return CreateOne(path, &error);
}

bool CreateDirectoriesForFile(const std::wstring& file_path) {
    const size_t size = file_path.size() + 1;
    // No part can be longer than the path, so size characters hold each one with its NUL; the
    // joined text has two more, which leaves room for a separator that _wmakepath_s may add.
    std::vector<wchar_t> drive(size), dir(size), joined(size + 2);
    if (_wsplitpath_s(file_path.c_str(), drive.data(), size, dir.data(), size, nullptr, 0, nullptr, 0) != 0 ||
        _wmakepath_s(joined.data(), joined.size(), drive.data(), dir.data(), nullptr, nullptr) != 0) {
        throw unicore::exception(WideToAnsi(L"Невозможно получить имя файла для пути"));
    }
    return CreateDirectoriesRecursive(joined.data());
}

int32_t GetFileSizeByPath(const std::string& path) {
    struct _stat st;
    if (_stat(path.c_str(), &st) != 0) {
        throw unicore::exception(WideToAnsi(L"Невозможно получить размер файла: ") + path);
    }
    return st.st_size;
}

int32_t GetFileSizeByPath(const std::wstring& path) {
    struct _stat st;
    if (_wstat(path.c_str(), &st) != 0) {
        throw unicore::exception(WideToAnsi(L"Невозможно получить размер файла: ") + WideToAnsi(path));
    }
    return st.st_size;
}

std::string GetFileNameOfPath(const std::string& path) {
    const size_t size = path.size() + 1;
    std::vector<char> name(size);
    if (_splitpath_s(path.c_str(), nullptr, 0, nullptr, 0, name.data(), size, nullptr, 0) != 0) {
        throw unicore::exception(WideToAnsi(L"Невозможно получить имя файла для пути: ") + path);
    }
    return name.data();
}

std::wstring GetDirectoryOfPath(const std::wstring& path) {
    const size_t size = path.size() + 1;
    std::vector<wchar_t> drive(size), dir(size), joined(size + 2);
    if (_wsplitpath_s(path.c_str(), drive.data(), size, dir.data(), size, nullptr, 0, nullptr, 0) != 0 ||
        _wmakepath_s(joined.data(), joined.size(), drive.data(), dir.data(), nullptr, nullptr) != 0) {
        throw unicore::exception(WideToAnsi(L"Невозможно получить каталог для файла: ") + WideToAnsi(path));
    }
    return joined.data();
}

std::string ReadWholeFile(const std::wstring& path, uint32_t max_size) {
    unicore::file_read_win32 file(path);
    const uint32_t size = file.file_size();
    if (size == 0) return std::string();
    // The bound is tested before the allocation and is inclusive: with the default, 1048576 bytes
    // are read and 1048577 throw.
    if (size > max_size) {
        throw FileTooLarge(WideToAnsi(L"Файл больше " + std::to_wstring(max_size) + L" байт: ") + WideToAnsi(path));
    }
    std::string bytes(size, '\0');
    file.read_exact(0, &bytes[0], size);
    return bytes;
}

WholeFileRead TryReadWholeFile(const std::wstring& path, std::string* bytes, uint32_t max_size) {
    bytes->clear();
    try {
        *bytes = ReadWholeFile(path, max_size);
        return WholeFileRead::Read;
    } catch (const FileTooLarge&) {
        // This handler must stay first: FileTooLarge derives from std::exception, so the next one
        // would report it as Unreadable.
        return WholeFileRead::TooLarge;
    } catch (const std::exception&) {
        return WholeFileRead::Unreadable;
    }
}

namespace EnumFiles {

std::vector<_wfinddata64i32_t> EnumSubFiles(const std::wstring& pattern, int kind) {
    return Enumerate<_wfinddata64i32_t>(pattern, kind);
}

std::vector<_finddata64i32_t> EnumSubFiles(const std::string& pattern, int kind) {
    return Enumerate<_finddata64i32_t>(pattern, kind);
}

}  // namespace EnumFiles

ScopedTempFiles::~ScopedTempFiles() {
    for (const std::wstring& path : files) DeleteFileW(path.c_str());
}

// The set drops a path added twice, but it compares text: two spellings of one file are two
// entries, and the failure of the second deletion is ignored.
void ScopedTempFiles::AddFile(const std::wstring& path) { files.insert(path); }

void ScopedTempFiles::Release() { files.clear(); }
