/*
 * Collects paths in three sets and deletes what they hold when the object is destroyed, which also
 * covers leaving a scope by an exception.
 */
#include "update_engine/files/scoped_delete_files.h"

#include "common/fs_helpers.h"
#include "common/log.h"
#include "platform/files/crt_files.h"

namespace {

const wchar_t kCategory[] = L"ScopedDeleteFiles";

template <class Path>
void LogDeletion(bool deleted, const Path& path) {
    if (deleted) {
        OrvoLog::Log<1>(kCategory) << L"Deleted \"" << path << L"\"";
    } else {
        OrvoLog::Log<2>(kCategory) << L"Failed delete \"" << path << L"\"";
    }
}

}  // namespace

ScopedDeleteFiles::~ScopedDeleteFiles() {
    for (const std::string& path : narrowFiles_) LogDeletion(_unlink(path.c_str()) == 0, path);
    for (const std::wstring& path : wideFiles_) LogDeletion(_wremove(path.c_str()) == 0, path);
    // The trees go last, so a listed file inside a listed folder is still deleted and logged by
    // itself first.
    for (const std::string& path : folders_) DeletePathTree(path);
}

void ScopedDeleteFiles::AddFile(const std::wstring& path) { wideFiles_.insert(path); }

void ScopedDeleteFiles::AddFile(const std::string& ansiPath) { narrowFiles_.insert(ansiPath); }

void ScopedDeleteFiles::AddFolder(const std::string& ansiPath) { folders_.insert(ansiPath); }

// With the three sets empty the destructor's loops have nothing to do; paths added afterwards are
// deleted as usual.
void ScopedDeleteFiles::Release() {
    narrowFiles_.clear();
    wideFiles_.clear();
    folders_.clear();
}
