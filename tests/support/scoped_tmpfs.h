#pragma once
// A small tmpfs mounted over a folder for the life of the object, to run a test on a file system
// that fills up or is read-only. Needs the right to mount (root in the test container); without it nothing is
// mounted and Mounted() is false.
#include <cstddef>
#include <string>

namespace orvo_test {

class ScopedTmpfs {
public:
    // Mounts a tmpfs of at most `bytes` over the folder (made when absent).
    ScopedTmpfs(const std::string& folder, size_t bytes);
    // Unmounts (lazily, should a file of it still be open).
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool Mounted() const { return mounted_; }
    // The reason it could not be mounted.
    const std::string& Error() const { return error_; }
    // Changes the size limit in place, the files kept; false when it cannot.
    bool Resize(size_t bytes);
    // Makes the mount read-only in place, the files kept (root too then writes nothing there);
    // false when it cannot.
    bool RemountReadOnly();

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace orvo_test
