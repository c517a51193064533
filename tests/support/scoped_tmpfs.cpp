/*
 * Mounts a tmpfs in the constructor and lazily detaches it in the destructor, registering the
 * folder in between for unmounting with the test process. The later steps hang on mounted_, so
 * after a failed mount they make no system call. The folder itself stays behind.
 */
#include "tests/support/scoped_tmpfs.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tests/support/peer_process.h"

namespace orvo_test {

namespace {

std::string SizeOption(size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }

}  // namespace

ScopedTmpfs::ScopedTmpfs(const std::string& folder, size_t bytes) : folder_(folder) {
    ::mkdir(folder_.c_str(), 0755);
    // The result of mkdir is dropped because an existing folder is fine; one that could not be
    // made fails here instead.
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, SizeOption(bytes).c_str()) != 0) {
        error_ = std::string("mount: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
    peer::UnmountWithTestProcess(folder_);
}

ScopedTmpfs::~ScopedTmpfs() {
    if (!mounted_) return;
    ::umount2(folder_.c_str(), MNT_DETACH);
    peer::NoLongerUnmountWithTestProcess(folder_);
}

bool ScopedTmpfs::Resize(size_t bytes) {
    return mounted_ && ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                               SizeOption(bytes).c_str()) == 0;
}

bool ScopedTmpfs::RemountReadOnly() {
    // Without a size option the remount keeps the present limit.
    return mounted_ &&
           ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace orvo_test
