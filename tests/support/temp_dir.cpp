/*
 * Creates uniquely named folders and removes them recursively, with helpers to write and read
 * whole files. A TempDir registers its path with the peer process code while it lives, which
 * covers a test process that dies before the destructor runs. Failures to create or write throw,
 * whereas removal ignores errors.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/peer_process.h"

namespace orvo_test {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a closing
    // zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    peer::RemoveWithTestProcess(path_);
}

TempDir::~TempDir() {
    // Removed first and unregistered after, so that dying halfway still leaves the folder
    // registered.
    RemoveTree(path_);
    peer::NoLongerRemoveWithTestProcess(path_);
}

std::wstring TempDir::wpath() const { return platform::Utf8ToUtf16(path_); }

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

void RemoveTree(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, so a link to a folder is unlinked and its target left alone.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Lets the owner list and empty a folder that a test left without permissions.
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                RemoveTree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    size_t slash = path.find_last_of('/');
    // "/tmp/x/f" creates "/tmp/x"; "f" and "/f" have no parent to create.
    if (slash != std::string::npos && slash > 0) platform::EnsureDirectory(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open shows here too, as the stream stays in its failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvo_test
