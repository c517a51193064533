#pragma once
// Files (and folder trees) that must disappear when an operation ends: deleted, with one log
// record each under "ScopedDeleteFiles", when the holder is destroyed, unless released first.
// A path added twice is deleted once. Deletion failures are logged and ignored; nothing throws.
#include <set>
#include <string>

class ScopedDeleteFiles {
public:
    ScopedDeleteFiles() = default;
    // Deletes the narrow files, then the wide files (each logged "Deleted \"path\"" or, at ERROR
    // level, "Failed delete \"path\""), then the folder trees silently.
    ~ScopedDeleteFiles();
    ScopedDeleteFiles(const ScopedDeleteFiles&) = delete;
    ScopedDeleteFiles& operator=(const ScopedDeleteFiles&) = delete;

    void AddFile(const std::wstring& path);
    void AddFile(const std::string& ansiPath);
    void AddFolder(const std::string& ansiPath);
    // Forgets every path; nothing is deleted.
    void Release();

private:
    std::set<std::string> narrowFiles_;
    std::set<std::wstring> wideFiles_;
    std::set<std::string> folders_;
};
