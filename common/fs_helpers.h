#pragma once
// File-system chores of the update engine and the statistics code: deleting a folder tree,
// creating folders with their parents, file sizes, splitting paths, reading a whole file, listing
// a folder and a holder that deletes temporary files. Failures are unicore::exception with
// Russian texts in code page 1251, unless a function says otherwise.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/files/crt_files.h"

// Deletes a file or a whole folder tree silently (no user interface, no recycle bin); nothing is
// reported. Only a path that can be passed whole is deleted: an empty or relative path, a root
// folder, a path with "..", "*", "?" or a NUL in it, or one of 259 bytes or more is refused
// (nothing happens).
void DeletePathTree(const std::string& path);

// Creates the folder with its missing parents; true when the folder exists afterwards (false when
// the path, or one of its ancestors, exists as a file, or a creation fails).
bool CreateDirectoriesRecursive(const std::wstring& path);

// Creates the folder that will hold the file (drive and folder of the path); the result of
// CreateDirectoriesRecursive for it (false for a bare name). Throws when the path cannot be split.
bool CreateDirectoriesForFile(const std::wstring& file_path);

// The size from the run-time library's file status (32-bit: a file of 2 GB or more fails).
int32_t GetFileSizeByPath(const std::string& path);
int32_t GetFileSizeByPath(const std::wstring& path);

// The file name without folder and extension.
std::string GetFileNameOfPath(const std::string& path);

// Drive and folder of the path ('C:\A\b.txt' gives 'C:\A\').
std::wstring GetDirectoryOfPath(const std::wstring& path);

// The bound of the files that are small by nature (descriptions, log.cfg): larger ones are refused
// before they are read.
constexpr uint32_t kMaxSmallFileSize = 1024 * 1024;

// A bound for files of any size the binary file classes support (below 2 GB).
constexpr uint32_t kAnyFileSize = 0xFFFFFFFFu;

// The file's bytes, unchanged; the exceptions of the binary file classes on failure
// ("invalid handle" for a missing or locked file, "read beyond EOF" when it shrank), and
// unicore::exception "Файл больше 1048576 байт: <path>" for a file larger than max_size.
std::string ReadWholeFile(const std::wstring& path, uint32_t max_size = kMaxSmallFileSize);

enum class WholeFileRead { Read, Unreadable, TooLarge };

// ReadWholeFile for callers that handle a failure themselves: never throws, and bytes is left
// empty unless the result is Read. Unreadable stands for every failure of ReadWholeFile but the
// size bound.
WholeFileRead TryReadWholeFile(const std::wstring& path, std::string* bytes, uint32_t max_size = kMaxSmallFileSize);

namespace EnumFiles {

enum { AllEntries = 0, FilesOnly = 1, DirectoriesOnly = 2 };

// The entries matching the pattern (for example a folder followed by '\*.info'), without "." and
// "..", in name order; kind AllEntries, FilesOnly or DirectoriesOnly (anything else: empty). An
// empty pattern throws; no match gives an empty list.
std::vector<_wfinddata64i32_t> EnumSubFiles(const std::wstring& pattern, int kind);
std::vector<_finddata64i32_t> EnumSubFiles(const std::string& pattern, int kind);

}  // namespace EnumFiles

// Paths of files deleted (DeleteFileW, failures ignored) when the holder is destroyed, unless
// released first.
class ScopedTempFiles {
public:
    ScopedTempFiles() = default;
    ~ScopedTempFiles();
    ScopedTempFiles(const ScopedTempFiles&) = delete;
    ScopedTempFiles& operator=(const ScopedTempFiles&) = delete;

    void AddFile(const std::wstring& path);
    // Forgets every path without deleting anything.
    void Release();

private:
    std::set<std::wstring> files;
};
