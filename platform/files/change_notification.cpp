#include "platform/files/change_notification.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"

namespace {

constexpr DWORD kKnownFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                                FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The inotify events a filter needs; the name events of folders are always watched so that the
// subtree can follow folders that come and go.
uint32_t InotifyMask(DWORD filter) {
    uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
    if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)) mask |= IN_ATTRIB;
    if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY;
    if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
    return mask;
}

// Whether an inotify event is a change the filter asks for.
bool Matches(DWORD filter, uint32_t event) {
    const bool folder = (event & IN_ISDIR) != 0;
    if ((event & kNameEvents) && (filter & (folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME))) {
        return true;
    }
    if ((event & IN_CREATE) && (filter & FILE_NOTIFY_CHANGE_CREATION)) return true;
    if ((event & IN_ATTRIB) && (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY))) return true;
    if ((event & IN_MODIFY) && (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))) return true;
    if ((event & IN_ACCESS) && (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS)) return true;
    return false;
}

// Whether an entry found in a new folder counts as a change (it was made before the watch was).
bool EntryMatches(DWORD filter, bool folder) {
    if (filter & FILE_NOTIFY_CHANGE_CREATION) return true;
    return (filter & (folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

class ChangeNotification : public platform::WaitableObject {
public:
    ChangeNotification(int fd, DWORD filter, bool subtree) : fd_(fd), filter_(filter), subtree_(subtree) {}
    ~ChangeNotification() override { close(fd_); }

    // Watches the folder (and with the subtree its folders); false with the last error set.
    bool WatchRoot(const std::string& path) {
        const int wd = inotify_add_watch(fd_, path.c_str(), InotifyMask(filter_));
        if (wd < 0) {
            SetLastError(errno == ENOSPC ? ERROR_NOT_ENOUGH_QUOTA : platform::Win32ErrorFromErrno(errno));
            return false;
        }
        folders_[wd] = path;
        if (subtree_) WatchChildren(path, false);
        return true;
    }

    Outcome TryWait(bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Drain();
        return signalled_ ? Outcome::Signalled : Outcome::NotSignalled;
    }
    bool SleepsOnFutex() const override { return false; }
    void AddSleepSources(platform::SleepSources& sources) override { sources.descriptors.push_back(fd_); }

    void Rearm() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasSignalled = signalled_;
        Drain();
        // A change first seen now signals the re-armed handle (it came after the last signal).
        if (wasSignalled) {
            signalled_ = recorded_;
            recorded_ = false;
        }
    }

private:
    void Signal() {
        if (signalled_) {
            recorded_ = true;
        } else {
            signalled_ = true;
        }
    }

    // Adds watches below path; with report, entries that match the filter signal a change.
    void WatchChildren(const std::string& path, bool report) {
        DIR* dir = opendir(path.c_str());
        if (!dir) return;
        std::vector<std::string> folders;
        while (dirent* entry = readdir(dir)) {
            if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
            const std::string child = path + "/" + entry->d_name;
            struct stat st;
            if (lstat(child.c_str(), &st) != 0) continue;
            const bool folder = S_ISDIR(st.st_mode);
            if (report && EntryMatches(filter_, folder)) Signal();
            if (folder) folders.push_back(child);
        }
        closedir(dir);
        for (const std::string& folder : folders) {
            const int wd = inotify_add_watch(fd_, folder.c_str(), InotifyMask(filter_));
            if (wd < 0) continue;
            const bool known = folders_.count(wd) != 0;
            folders_[wd] = folder;
            if (!known) WatchChildren(folder, report);
        }
    }

    // Reads every queued event; under mutex_.
    void Drain() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                Handle(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void Handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            Signal();  // events were lost: something changed
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders_.erase(event.wd);
            return;
        }
        if (Matches(filter_, event.mask)) Signal();
        if (!subtree_ || !(event.mask & IN_ISDIR) || event.len == 0) return;
        auto parent = folders_.find(event.wd);
        if (parent == folders_.end()) return;
        const std::string folder = parent->second + "/" + event.name;
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            Unwatch(folder);
            return;
        }
        if (!(event.mask & (IN_CREATE | IN_MOVED_TO))) return;
        const int wd = inotify_add_watch(fd_, folder.c_str(), InotifyMask(filter_));
        if (wd < 0) return;
        folders_[wd] = folder;
        // A folder moved in brings its entries without name changes; one just created may have
        // been filled before its watch existed.
        WatchChildren(folder, (event.mask & IN_CREATE) != 0);
    }

    // Drops the watches of a folder that left the tree and of every folder below it (a watch
    // follows its folder when it is moved away).
    void Unwatch(const std::string& folder) {
        for (auto it = folders_.begin(); it != folders_.end();) {
            const std::string& path = it->second;
            if (path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0) {
                inotify_rm_watch(fd_, it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const int fd_;
    const DWORD filter_;
    const bool subtree_;
    std::mutex mutex_;
    std::map<int, std::string> folders_;  // watch descriptor -> OS path
    bool signalled_ = false;
    bool recorded_ = false;  // a change after the signal, for the next re-arm
};

// The path without the "\\?\" prefix.
const wchar_t* WithoutLongPrefix(const wchar_t* path) {
    return std::wcsncmp(path, L"\\\\?\\", 4) == 0 ? path + 4 : path;
}

}  // namespace

HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter) {
    if (!pathName || notifyFilter == 0 || (notifyFilter & ~kKnownFilters)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string os;
    DWORD error = 0;
    if (!platform::FileOsPath(WithoutLongPrefix(pathName), &os, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    struct stat st;
    if (stat(os.c_str(), &st) != 0) {
        SetLastError(platform::PathError(errno, os));
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        platform::SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    auto notification = std::make_shared<ChangeNotification>(fd, notifyFilter, watchSubtree != FALSE);
    if (!notification->WatchRoot(os)) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(notification);
}

BOOL FindNextChangeNotification(HANDLE changeHandle) {
    auto notification = platform::LookupHandleAs<ChangeNotification>(changeHandle);
    if (!notification) return FALSE;
    notification->Rearm();
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE changeHandle) {
    if (!platform::LookupHandleAs<ChangeNotification>(changeHandle)) return FALSE;
    return CloseHandle(changeHandle);
}
