/*
 * Turns a folder's .info files into one description per package name, and works out the same map
 * after a change without listing the folder again. ForEachFolderEntry lists the entries,
 * ReadInfoFile opens each one, through the cache when there is one, and Keep settles which of two
 * descriptions stands. ReadFolder joins these steps for LoadInfoFiles and ReadInfoFolder, whose
 * forms without a folder argument take the InfoFolderLock first; the forms given a folder take no
 * lock. InfoFilesAfterChanges uses up a ReadInfoFolder result and puts it through the same Keep,
 * so both ways follow one rule.
 */
#include "update_engine/catalog/info_files.h"

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/log.h"
#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/kernel/sync.h"
#include "update_engine/base/object_not_made.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"InfoFiles";

using UpdateServerLib::V3::InfoFile;

// What Keep did with a description. An equal version is told apart from a lower one because
// InfoFilesAfterChanges has to notice ties.
enum class Met { kFirst, kHigher, kNotHigher, kSameVersion };

// Keeps the first description of a package name, or a later one of a higher version; the other
// one goes to passedOver (when given). A second description is told in record.
Met Keep(InfoFilesMap& map, InfoFile&& file, std::vector<InfoFile>* passedOver, std::string& record) {
    const std::string& name = file.GetParsedName().GetName();
    auto kept = map.find(name);
    if (kept == map.end()) {
        // The key is copied before the value is moved in, so a name that refers into file is still
        // whole when it is read.
        map.emplace(name, std::move(file));
        return Met::kFirst;
    }
    // Written before the swap and the moves below, while both full names are still in their
    // places.
    record = "Two info files: new (" + file.GetPackageInfo().fullName + ") old (" +
             kept->second.GetPackageInfo().fullName + ")";
    const auto& version = file.GetParsedName().GetVersion();
    const auto& keptVersion = kept->second.GetParsedName().GetVersion();
    if (version > keptVersion) {
        // After the swap file holds the outranked description, which goes to passedOver. With 1.2
        // kept and 1.3 new, the map ends with 1.3, passedOver gets 1.2 and the result is kHigher.
        std::swap(kept->second, file);
        if (passedOver) passedOver->push_back(std::move(file));
        return Met::kHigher;
    }
    // Neither version is higher, so they are equal. This is worked out before file is moved from,
    // as version may refer into it.
    const bool same = !(keptVersion > version);
    if (passedOver) passedOver->push_back(std::move(file));
    return same ? Met::kSameVersion : Met::kNotHigher;
}

void LogRecord(const std::string& record) { OrvoLog::Log<2>(kCategory) << record; }

bool IsHidden(const InfoFile& file) {
    return UpdateServerLib::V3::IsPackageOfKind(file.GetPackageInfo(), UpdateServerLib::V3::KindHidden);
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The high part is widened before the shift, which a 32-bit value could not take: high 1 and low 5
// give 4294967301.
uint64_t SizeOf(const WIN32_FIND_DATAW& data) { return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow; }

}  // namespace

void ForEachFolderEntry(const std::wstring& pattern, const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    WIN32_FIND_DATAW data;
    const platform::ScopedFindHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (!find) return;
    do {
        const wchar_t* name = data.cFileName;
        // Tests for the whole names, so an entry such as ".x" is still visited. The continue goes
        // to the loop's condition, which fetches the next entry.
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
        visit(data);
    } while (FindNextFileW(find.Get(), &data));
}

// The lock is held for the lookup and again for the recording, but not while the file is read and
// verified, so other threads need not wait for that. Two threads that miss the same path both read
// it, and the later record stands.
InfoFile InfoFilesCache::Open(const std::string& path, uint64_t size, const FILETIME& written,
                              const SignUtility::CSignVerifier& verifier) {
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = entries.find(path);
        if (found != entries.end() && found->second.size == size && SameTime(found->second.written, written)) {
            // The copy is made while the lock is held; Moved may change the recorded description
            // in place.
            return *found->second.file;
        }
    }
    // A file that fails here throws before it is recorded, so the next Open tries it again.
    std::shared_ptr<const InfoFile> file =
        std::make_shared<InfoFile>(path, static_cast<uint32_t>(size), verifier, false);
    std::lock_guard<std::mutex> hold(lock);
    entries[path] = Entry{size, written, file};
    return *file;
}

void InfoFilesCache::Moved(const std::string& from, const std::string& target) {
    std::lock_guard<std::mutex> hold(lock);
    // Taking the node out lets its key change without building the entry anew.
    auto node = entries.extract(from);
    if (node.empty()) return;
    Entry& entry = node.mapped();
    // The descriptions are made non-const (below): one held here alone is moved in place.
    if (entry.file.use_count() == 1) {
        std::const_pointer_cast<InfoFile>(entry.file)->SetLocation(target, entry.file->GetSize());
    } else {
        // Someone else still holds this description, as Open does for a moment after it lets the
        // lock go, so it stays unchanged and a copy gets the new path.
        auto moved = std::make_shared<InfoFile>(*entry.file);
        moved->SetLocation(target, moved->GetSize());
        entry.file = std::move(moved);
    }
    node.key() = target;
    // Inserting a node does nothing when its key is present, so the entry of a file replaced at
    // target has to go first.
    entries.erase(target);
    entries.insert(std::move(node));
}

void InfoFilesCache::KeepOnly(const std::unordered_set<std::string>& paths) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = entries.begin(); it != entries.end();) {
        it = paths.count(it->first) ? std::next(it) : entries.erase(it);
    }
}

size_t InfoFilesCache::Size() const {
    std::lock_guard<std::mutex> hold(lock);
    return entries.size();
}

void InfoFilesCache::DescriptionSaved(InfoFile&& file, const FILETIME& written) {
    std::shared_ptr<const InfoFile> saved = std::make_shared<InfoFile>(std::move(file));
    std::lock_guard<std::mutex> hold(lock);
    entries[saved->GetPath()] = Entry{saved->GetSize(), written, saved};
}

InfoFile ReadInfoFile(InfoFilesCache* cache, const std::wstring& path, uint32_t size,
                      const SignUtility::CSignVerifier& verifier) {
    const std::string narrow = WideToAnsi(path);
    uint64_t stamped = 0;
    FILETIME written;
    // The cache is used only when the file still has the size the caller gave. If the caller says
    // 900 and the file now has 950, it is read directly with 900 and nothing is recorded.
    if (cache && UpdateServerLib::V3::GetFileStamp(path, stamped, written) && stamped == size) {
        return cache->Open(narrow, size, written, verifier);
    }
    return InfoFile(narrow, size, verifier, false);
}

InfoFile ReadInfoFile(InfoFilesCache* cache, const std::wstring& path, const WIN32_FIND_DATAW& entry,
                      const SignUtility::CSignVerifier& verifier) {
    const std::string narrow = WideToAnsi(path);
    const bool folderEntry = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (cache && !folderEntry) return cache->Open(narrow, SizeOf(entry), entry.ftLastWriteTime, verifier);
    return InfoFile(narrow, entry.nFileSizeLow, verifier, false);
}

InfoFolderLock::InfoFolderLock(DWORD timeout, HANDLE stopEvent) {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    if (!OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor)) {
        throw unicore::exception("Can't initialize security info");
    }
    static const wchar_t kName[] = L"Global\\OrvoUpdateInfoFolder";
    // The mutex is made unowned (FALSE), so that ownership comes from the wait below alone,
    // whether this call made the mutex or opened an existing one.
    mutex_.Reset(CreateMutexW(&attributes, FALSE, kName));
    if (!mutex_) throw ObjectNotMade(L"the info folder's lock", kName, GetLastError());
    // The stop first: one that is set already wins over a free folder.
    const HANDLE handles[] = {stopEvent, mutex_.Get()};
    // Leaves the stop event out when there is none. With one, both handles are waited for and the
    // mutex has index 1; without, the wait starts at the second handle and the mutex has index 0.
    const DWORD first = stopEvent ? 0 : 1;
    const DWORD result = WaitForMultipleObjects(2 - first, handles + first, FALSE, timeout);
    const DWORD taken = 1 - first;  // the mutex's index in the wait
    // Abandoned: its holder ended half way; the folder is what that left, and now ours.
    held_ = result == WAIT_OBJECT_0 + taken || result == WAIT_ABANDONED_0 + taken;
    if (held_) return;
    if (result == WAIT_FAILED) {
        throw unicore::exception("Can't wait for the info folder's lock: error " + std::to_string(GetLastError()));
    }
    // What remains is a timeout or the stop event. The destructor does not run after a throw here,
    // but nothing is held and mutex_ is still destroyed.
    throw InfoFolderBusy();
}

InfoFolderLock::~InfoFolderLock() { Release(); }

void InfoFolderLock::Release() {
    // Windows lets only the owning thread release a mutex, so the lock must end in the thread that
    // made it. Clearing held_ afterwards keeps the destructor from releasing it twice.
    if (held_) ReleaseMutex(mutex_.Get());
    held_ = false;
}

InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier, InfoFilesCache* cache, HANDLE stopEvent,
                              DWORD wait) {
    // It has a name so that it lives until the map is built.
    const InfoFolderLock reading(wait, stopEvent);
    return LoadInfoFiles(verifier, GetInfoDir(), cache);
}

namespace {

// The reading of both forms; passedOver, when given, takes what the map leaves out.
InfoFilesMap ReadFolder(const SignUtility::CSignVerifier& verifier, const std::wstring& folder, InfoFilesCache* cache,
                        std::vector<InfoFile>* passedOver) {
    InfoFilesMap map;
    std::unordered_set<std::string> seen;
    ForEachFolderEntry(folder + L"*.info", [&](const WIN32_FIND_DATAW& entry) {
        // The record names the file only; the reason is traced before it.
        const bool read = OrvoCommon::Attempt<std::exception>(kCategory, L"read an info file", [&] {
            InfoFile file = ReadInfoFile(cache, folder + entry.cFileName, entry, verifier);
            // Noted before the hidden check, so hidden files stay in the cache too. A file that
            // failed to read is not noted, and KeepOnly drops its older entry.
            if (cache) seen.insert(file.GetPath());
            if (IsHidden(file)) {
                if (passedOver) passedOver->push_back(std::move(file));
                return;
            }
            std::string record;
            if (Keep(map, std::move(file), passedOver, record) != Met::kFirst) LogRecord(record);
        });
        if (!read) OrvoLog::Log<2>(kCategory) << L"Bad info file: " << std::wstring(entry.cFileName);
    });
    if (cache) cache->KeepOnly(seen);
    return map;
}

}  // namespace

InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier, const std::wstring& folder,
                              InfoFilesCache* cache) {
    return std::make_shared<const InfoFilesMap>(ReadFolder(verifier, folder, cache, nullptr));
}

InfoFolderReading ReadInfoFolder(const SignUtility::CSignVerifier& verifier, InfoFilesCache* cache, HANDLE stopEvent,
                                 DWORD wait) {
    const InfoFolderLock reading(wait, stopEvent);
    return ReadInfoFolder(verifier, GetInfoDir(), cache);
}

InfoFolderReading ReadInfoFolder(const SignUtility::CSignVerifier& verifier, const std::wstring& folder,
                                 InfoFilesCache* cache) {
    InfoFolderReading reading;
    reading.files = ReadFolder(verifier, folder, cache, &reading.passedOver);
    return reading;
}

InfoFilesMapPtr InfoFilesAfterChanges(InfoFolderReading&& before, const std::unordered_set<std::string>& removed,
                                      std::vector<InfoFile>&& arrived, InfoFilesCache* cache) {
    // The paths of what arrived, where something stood before.
    std::unordered_set<std::string> replaced;
    // With nothing read before, nothing can be replaced, and the set stays empty.
    if (!before.files.empty() || !before.passedOver.empty()) {
        for (const InfoFile& file : arrived) replaced.insert(file.GetPath());
    }
    auto standing = [&](const InfoFile& file) {
        return !removed.count(file.GetPath()) && !replaced.count(file.GetPath());
    };
    // What stays of the reading, then what arrived, each kept as a reading keeps it.
    auto map = std::make_shared<InfoFilesMap>();
    std::unordered_set<std::string> paths;
    if (cache) paths.reserve(before.files.size() + before.passedOver.size() + arrived.size());
    std::vector<std::string> records;
    std::unordered_set<std::string> tied;  // package names whose highest version two files have
    auto keep = [&](InfoFile&& file) {
        if (cache) paths.insert(file.GetPath());
        if (IsHidden(file)) return;
        // A copy, because file is moved into Keep and the name is needed after that.
        const std::string name = file.GetParsedName().GetName();
        std::string record;
        switch (Keep(*map, std::move(file), nullptr, record)) {
        case Met::kFirst: return;
        // A higher version ends a tie below it: versions 2, 2, 3 tie at the second and are free
        // again at the third, while 3, 3, 2 stay tied.
        case Met::kHigher: tied.erase(name); break;
        case Met::kSameVersion: tied.insert(name); break;
        case Met::kNotHigher: break;
        }
        records.push_back(std::move(record));
    };
    for (auto& entry : before.files) {
        if (standing(entry.second)) keep(std::move(entry.second));
    }
    // These matter when the description that outranked them is gone: with 1.3 removed, a
    // passed-over 1.2 now enters the map.
    for (InfoFile& file : before.passedOver) {
        if (standing(file)) keep(std::move(file));
    }
    for (InfoFile& file : arrived) keep(std::move(file));
    // Returns before the records are logged and the cache is trimmed, since the caller's new
    // reading does both. The arguments are used up by then.
    if (!tied.empty()) return nullptr;
    for (const std::string& record : records) LogRecord(record);
    if (cache) cache->KeepOnly(paths);
    return map;
}

}  // namespace UpdateUtil
