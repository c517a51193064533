#pragma once
// The local package descriptions: every signed .info file of the repository's info folder,
// verified and parsed, by package name. Logs under "InfoFiles".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sign_verifier.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"
#include "platform/files/find.h"
#include "server_access/protocol/info_file.h"
#include "server_access/protocol/protocol_v2.h"

namespace UpdateUtil {

// Package name (the name part of the full name) -> its description.
typedef std::map<std::string, UpdateServerLib::V3::InfoFile> InfoFilesMap;
typedef std::shared_ptr<const InfoFilesMap> InfoFilesMapPtr;

// Descriptions already verified (with one engine's verifier), each by the path of its file with
// the size and write time the file had then: a file whose size and write time are unchanged is
// not read again. It also takes the descriptions the version-2 bundle reader saved (as their
// sink), and follows a file that is renamed. A file rewritten with the same size and the same
// write time (to 100 ns) counts as unchanged. Thread-safe.
class InfoFilesCache : public UpdateServerLib::V2::ISavedDescriptionSink {
public:
    // The recorded description when path has that size and write time; otherwise the file read
    // and verified now (throwing as InfoFile does), then recorded.
    UpdateServerLib::V3::InfoFile Open(const std::string& path, uint64_t size, const FILETIME& written,
                                       const SignUtility::CSignVerifier& verifier);
    // The file at from is now at to (ANSI paths; a rename keeps its size and write time).
    void Moved(const std::string& from, const std::string& to);
    // Forgets every file but these paths.
    void KeepOnly(const std::unordered_set<std::string>& paths);
    size_t Size() const;

    void DescriptionSaved(UpdateServerLib::V3::InfoFile&& file, const FILETIME& written) override;

private:
    struct Entry {
        uint64_t size;
        FILETIME written;
        std::shared_ptr<const UpdateServerLib::V3::InfoFile> file;
    };

    mutable std::mutex lock;
    std::unordered_map<std::string, Entry> entries;  // by the file's ANSI path
};

// Calls visit with every entry matching pattern ("." and ".." left out), in the file system's
// order; the enumeration is closed however it ends.
void ForEachFolderEntry(const std::wstring& pattern, const std::function<void(const WIN32_FIND_DATAW&)>& visit);

// The description of the file at path, through the cache when one is given (its size and write
// time are looked up now); size is the caller's, as for InfoFile. Throws as InfoFile does.
UpdateServerLib::V3::InfoFile ReadInfoFile(InfoFilesCache* cache, const std::wstring& path, uint32_t size,
                                           const SignUtility::CSignVerifier& verifier);

// The same for a folder entry just listed: its size and write time are the listing's.
UpdateServerLib::V3::InfoFile ReadInfoFile(InfoFilesCache* cache, const std::wstring& path,
                                           const WIN32_FIND_DATAW& entry, const SignUtility::CSignVerifier& verifier);

// Keeps the changes of the info folder and its whole readings apart, across the processes of
// every account: a synchronisation holds it while it deletes and moves descriptions, a reading
// of the info folder while it lists and opens them, so the reading sees the folder as it was
// before the change or as it is after it. A named mutex ("Global\OrvoUpdateInfoFolder"), held
// by the thread that took it, for a short while only (neither side waits for a server meanwhile).
// The info folder's lock is held elsewhere (or the wait's stop came first): contention.
class InfoFolderBusy : public unicore::exception {
public:
    InfoFolderBusy() : unicore::exception("The info folder is busy.") {}
};

class InfoFolderLock {
public:
    // Throws InfoFolderBusy when it is not free within the timeout (ms), or once stopEvent (when
    // given) is set first; ObjectNotMade (update_engine/base/object_not_made.h) when the mutex
    // cannot be made, and unicore::exception when the wait fails: those are no contention.
    explicit InfoFolderLock(DWORD timeout, HANDLE stopEvent = nullptr);
    ~InfoFolderLock();
    InfoFolderLock(const InfoFolderLock&) = delete;
    InfoFolderLock& operator=(const InfoFolderLock&) = delete;

    // Lets go before the holder's end (once).
    void Release();

private:
    platform::ScopedHandle mutex_;
    bool held_ = false;
};

// How long a reading waits for a change of the info folder to end, and a synchronisation for
// the folder, both to read and to change it (ms).
constexpr DWORD kInfoFolderReadWait = 10000;
constexpr DWORD kInfoFolderChangeWait = 60000;

// A new map of the folder's "*.info" entries (the info folder, GetInfoDir, by default). Hidden
// packages are left out; of two descriptions of one package name the higher version stays (the
// first met on equal versions), logged as an ERROR "Two info files: new (<full name>) old
// (<full name>)". An entry that cannot be opened, verified or parsed (a folder named *.info
// too) is logged as an ERROR "Bad info file: <entry name>" and left where it is. Never throws
// for a bad file; changes no file. With a cache, only files it does not hold unchanged are read,
// and it forgets every file but those of this folder.
// The info folder is read under the InfoFolderLock, waited for up to wait ms (which throws
// when it stays busy, or once stopEvent, when given, is set first).
InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier, InfoFilesCache* cache = nullptr,
                              HANDLE stopEvent = nullptr, DWORD wait = kInfoFolderReadWait);
InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier, const std::wstring& folder,
                              InfoFilesCache* cache = nullptr);

// A reading of a folder as LoadInfoFiles makes it (its records, its cache use), with what the map
// leaves out of the descriptions that verified: the hidden ones and those another of their
// package name outranked, in the order met. For a caller that changes the folder and then needs
// what the next reading gives (InfoFilesAfterChanges).
struct InfoFolderReading {
    InfoFilesMap files;
    std::vector<UpdateServerLib::V3::InfoFile> passedOver;
};
// The info folder, under the InfoFolderLock waited for up to wait ms (the wait ends on stopEvent
// too, when given).
InfoFolderReading ReadInfoFolder(const SignUtility::CSignVerifier& verifier, InfoFilesCache* cache = nullptr,
                                 HANDLE stopEvent = nullptr, DWORD wait = kInfoFolderReadWait);
InfoFolderReading ReadInfoFolder(const SignUtility::CSignVerifier& verifier, const std::wstring& folder,
                                 InfoFilesCache* cache);

// What LoadInfoFiles of the folder read into before gives once the files at the paths removed
// (ANSI, as the descriptions hold them) are gone and each description of arrived stands at its
// path (replacing what stood there), without listing the folder: the same map and the same
// "Two info files" records; with a cache, it then holds only the descriptions of the folder.
// Null, with nothing logged, when which description a reading keeps would depend on the order
// it meets the files (two of one package name at its highest version): read the folder then.
InfoFilesMapPtr InfoFilesAfterChanges(InfoFolderReading&& before, const std::unordered_set<std::string>& removed,
                                      std::vector<UpdateServerLib::V3::InfoFile>&& arrived, InfoFilesCache* cache);

}  // namespace UpdateUtil
