#pragma once
// A fresh folder under the system temp folder, removed with everything in it on destruction (or
// with the test process, should it die first: peer_process.h).
#include <string>

namespace orvo_test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orvo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::wstring wpath() const;
    // path() + "/" + relative
    std::string file(const std::string& relative) const;

private:
    std::string path_;
};

// Removes a tree (no links followed); used by TempDir and the test main.
void RemoveTree(const std::string& path);

// Writes bytes to a file, creating missing parent folders; reads a whole file ("" if missing).
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);

}  // namespace orvo_test
