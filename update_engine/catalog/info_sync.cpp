#include "update_engine/catalog/info_sync.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "platform/files/replace_file.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/files/bounded_download.h"
#include "update_engine/files/file_flusher.h"
#include "update_engine/files/scoped_delete_files.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"InfoSync";

using UpdateServerLib::V3::InfoFile;
using UpdateServerLib::V3::PackageParsedName;

// The version-3 name in the ANSI form of the descriptions; false when it has characters that
// form lacks (or is no valid UTF-8).
bool Utf8NameToAnsi(const std::string& utf8, std::string& ansi) {
    // The checked decoder would drop a byte-order mark and end the text at a NUL.
    if (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0 || utf8.find('\0') != std::string::npos) return false;
    try {
        const std::wstring wide = Utf8ToWideChecked(utf8);
        ansi = WideToAnsi(wide);
        return AnsiToWide(ansi) == wide;
    } catch (const unicore::exception&) {
        return false;
    }
}

void RemoveFilesIn(const std::wstring& folder) {
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::FilesOnly)) {
        _wremove((folder + entry.name).c_str());
    }
}

// The folder fetched descriptions are staged in (one synchronisation at a time uses it, under
// the update lock), emptied of what an earlier run left.
std::wstring MakeStagingFolder() {
    const std::wstring folder = GetInfoSyncStagingDir();
    if (!CreateDirectoriesRecursive(folder)) throw unicore::exception("Can't create the info staging folder.");
    RemoveFilesIn(folder);
    return folder;
}

// Removes the staging folder when the run ends, however it ends.
class StagingCleanup {
public:
    explicit StagingCleanup(const std::wstring& folder) : folder(folder) {}
    ~StagingCleanup() {
        OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"remove the info staging folder", [this] {
            RemoveFilesIn(folder);
            _wrmdir(folder.substr(0, folder.size() - 1).c_str());
        });
    }

private:
    std::wstring folder;
};

// Whether a file can be made at path as far as its name goes (a name too long for the file
// system cannot): the file system's answer to a lookup, which makes nothing, so that the
// download's create is the only one. Any other failure of that create fails the run.
bool CanCreate(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILENAME_EXCED_RANGE && error != ERROR_INVALID_NAME;
}

std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }
std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// Whether a staged description is what was asked for, under its own name (ANSI).
bool IsAskedFor(const std::unordered_set<std::string>& asked, int protocolKind, const std::string& fileName,
                const std::string& fullName, const std::string& packageName) {
    const std::string& key = protocolKind == ProtocolV2 ? packageName : fullName;
    return asked.count(key) && fileName == fullName + ".info";
}

void LogRefused(const std::string& fileName, const std::string& why) {
    OrvoLog::Log<2>(kCategory) << L"Fetched info file refused: " << AnsiToWide(fileName) << L": " << AnsiToWide(why);
}

// Takes what the bundle reader saved into the staging folder: its description, which goes to
// the engine's cache too (when it has one), for the check of what was asked for and the run's
// result. A reading that starts anew (the request repeated) discards what an earlier one saved.
class StagingSink : public UpdateServerLib::V2::ISavedDescriptionSink {
public:
    explicit StagingSink(InfoFilesCache* cache) : cache_(cache) {}

    void DescriptionSaved(InfoFile&& file, const FILETIME& written) override {
        if (cache_) cache_->DescriptionSaved(InfoFile(file), written);
        std::lock_guard<std::mutex> hold(lock_);
        // A later description of the same full name replaced the earlier one's file.
        const auto placed = at_.emplace(file.GetPath(), saved_.size());
        if (placed.second) {
            saved_.push_back(std::move(file));
        } else {
            saved_[placed.first->second] = std::move(file);
        }
    }

    void ReadingStarted() override {
        std::lock_guard<std::mutex> hold(lock_);
        // The staging folder holds only what goes into place.
        for (const InfoFile& file : saved_) DeleteFileW(AnsiToWide(file.GetPath()).c_str());
        saved_.clear();
        at_.clear();
    }

    // The saved descriptions of what was asked for, in the order they came; the others are
    // refused and deleted.
    std::vector<InfoFile> Accepted(const std::unordered_set<std::string>& asked) {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<InfoFile> accepted;
        accepted.reserve(saved_.size());
        for (InfoFile& file : saved_) {
            const std::string fileName = FileNameOf(file.GetPath());
            if (IsAskedFor(asked, ProtocolV2, fileName, file.GetPackageInfo().fullName,
                           file.GetParsedName().GetName())) {
                accepted.push_back(std::move(file));
            } else {
                LogRefused(fileName, "signed for another package: " + file.GetPackageInfo().fullName);
                DeleteFileW(AnsiToWide(file.GetPath()).c_str());
            }
        }
        saved_.clear();
        at_.clear();
        return accepted;
    }

private:
    InfoFilesCache* const cache_;
    std::mutex lock_;
    std::vector<InfoFile> saved_;                 // in the order they came
    std::unordered_map<std::string, size_t> at_;  // index in saved_ by path (ANSI)
};

// From this many names to fetch, the file system is flushed while they are saved.
constexpr size_t kEarlyFlushFrom = 256;

// Below this many arrivals, moving each is about as quick as a swap of the folders.
constexpr size_t kSwapFrom = 256;

// Puts the staged files (which the staging folder holds alone) in place by swapping the staging
// folder with the info folder, when fewer files stay in the info folder than arrive: the staging
// folder first takes a second name of each file that stays. kNotMoved (the info folder
// untouched) when that is not cheaper or not possible; the caller then moves each staged file.
platform::MoveResult SwapIntoPlace(const std::wstring& staging, const std::wstring& infoDir,
                                   const std::vector<std::wstring>& staged) {
    const platform::MoveResult notSwapped = platform::MoveResult::kNotMoved;
    if (staged.size() < kSwapFrom) return notSwapped;
    std::vector<std::wstring> present;
    bool folderInside = false;
    ForEachFolderEntry(infoDir + L"*", [&](const WIN32_FIND_DATAW& entry) {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folderInside = true;
        present.push_back(entry.cFileName);
    });
    if (folderInside) return notSwapped;
    // What stays: the present names that do not arrive.
    std::unordered_set<std::wstring_view> staying(present.begin(), present.end());
    for (const std::wstring& path : staged) {
        if (staying.empty()) break;
        staying.erase(FileNameOf(path));
    }
    if (staying.size() * 2 >= staged.size()) return notSwapped;
    for (const std::wstring_view name : staying) {
        const std::wstring file(name);
        if (!CreateHardLinkW((staging + file).c_str(), (infoDir + file).c_str(), nullptr)) return notSwapped;
    }
    const platform::MoveResult swapped = platform::ExchangeFolders(staging, infoDir);
    if (swapped == notSwapped) {
        const DWORD error = GetLastError();
        OrvoLog::Log<1>(kCategory) << L"The info folder cannot be swapped (" << error
                                   << L"): each description is moved";
    }
    return swapped;
}

}  // namespace

std::wstring GetInfoSyncStagingDir() { return GetTempDir() + L"InfoSync\\"; }

void RemoveLeftoverInfoSyncStaging() {
    const std::wstring folder = GetInfoSyncStagingDir();
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    RemoveFilesIn(folder);
    _wrmdir(folder.substr(0, folder.size() - 1).c_str());
}

std::string MakeInfoListText(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += "<rv_il full_name=\"" + name + "\" />\n";
    return text;
}

void WriteInfoList(const std::vector<std::string>& names) {
    const std::wstring path = GetInfoListPath();
    const platform::MoveResult written = SafeWriteFile(path, MakeInfoListText(names));
    if (written == platform::MoveResult::kMoved) return;
    // Its time would say that the catalog is synchronised although the run failed.
    if (written == platform::MoveResult::kMovedNotFlushed) DeleteFileW(path.c_str());
    throw unicore::exception("Can't save infolist.");
}

std::vector<std::string> AcceptListedNames(const std::vector<std::string>& names, int protocolKind,
                                           std::vector<std::string>* given) {
    std::vector<std::string> accepted;
    for (const std::string& listed : names) {
        std::string name = listed;
        if (protocolKind == ProtocolV3 && !Utf8NameToAnsi(listed, name)) {
            OrvoLog::Log<2>(kCategory) << L"Refused package name (not in the ANSI code page): " << Utf8ToWide(listed);
            continue;
        }
        if (!UpdateServerLib::IsSafePackageFullName(name)) {
            OrvoLog::Log<2>(kCategory) << L"Refused package name: " << AnsiToWide(name);
            continue;
        }
        try {
            PackageParsedName::Parse(name);
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << L"Refused package name: " << AnsiToWide(name) << L": " << e.what();
            continue;
        }
        accepted.push_back(name);
        if (given) given->push_back(listed);
    }
    return accepted;
}

std::vector<const InfoFile*> CollectStaleInfoFiles(const InfoFilesMap& local, const std::vector<std::string>& listed,
                                                   int protocolKind) {
    const std::unordered_set<std::string> names(listed.begin(), listed.end());
    const int format = protocolKind == ProtocolV2 ? 1 : 2;
    std::vector<const InfoFile*> stale;
    for (const auto& entry : local) {
        const InfoFile& file = entry.second;
        if (file.GetFormat() != format || !names.count(file.GetPackageInfo().fullName)) stale.push_back(&file);
    }
    return stale;
}

std::vector<std::string> CollectInfoFilesToFetch(const InfoFilesMap& local, const std::vector<std::string>& listed,
                                                 const std::unordered_set<const InfoFile*>& leaving) {
    std::vector<std::string> fetch;
    for (const std::string& name : listed) {
        const PackageParsedName parsed = PackageParsedName::Parse(name);
        auto found = local.find(parsed.GetName());
        if (found == local.end() || leaving.count(&found->second) ||
            parsed.GetVersion() > found->second.GetParsedName().GetVersion()) {
            fetch.push_back(name);
        }
    }
    return fetch;
}

KnownServerPackages InfoSyncRemote::Run() {
    // The list's time says when the catalog was synchronised: until this run has succeeded it
    // was not, so a failed, stopped or killed run is due again.
    DeleteFileW(GetInfoListPath().c_str());
    ISyncServer& server = root.GetSyncServer();
    const SignUtility::CSignVerifier& verifier = root.GetSignVerifier();
    InfoFilesCache* const cache = root.GetInfoFilesCache();
    const int kind = server.SelectProtocol(stopEvent);
    std::vector<std::string> given;
    const std::vector<std::string> listed = AcceptListedNames(server.GetInfoList(stopEvent), kind, &given);

    // Decided against the local descriptions as they will be once the stale ones are gone. A
    // folder held elsewhere beyond the wait skips the run (InfoFolderBusy), as a held update
    // lock does: it is contention, not a failure of the server.
    InfoFolderReading local = ReadInfoFolder(verifier, cache, stopEvent, kInfoFolderChangeWait);
    const auto stale = CollectStaleInfoFiles(local.files, listed, kind);
    const std::vector<std::string> names =
        CollectInfoFilesToFetch(local.files, listed, std::unordered_set<const InfoFile*>(stale.begin(), stale.end()));
    std::vector<std::string> packages;  // the package name of each name
    packages.reserve(names.size());
    for (const std::string& name : names) packages.push_back(PackageParsedName::Parse(name).GetName());

    const std::wstring staging = MakeStagingFolder();
    StagingCleanup cleanup(staging);
    std::vector<InfoFile> staged;
    std::vector<std::wstring> stagedPaths;
    if (!names.empty()) staged = FetchInfoFiles(names, packages, staging, stagedPaths);

    // Every fetch succeeded: only now does the info folder change. A package whose newer
    // description was refused keeps the one it has.
    std::unordered_set<std::string> arrived, wanted;
    if (!stale.empty()) {
        for (const InfoFile& file : staged) arrived.insert(file.GetParsedName().GetName());
        wanted.insert(packages.begin(), packages.end());
    }
    // Readings of the info folder in other processes see it before the deletions and moves or after.
    InfoFolderLock changing(kInfoFolderChangeWait, stopEvent);
    changedFolder = true;
    std::unordered_set<std::string> removed;
    {
        ScopedDeleteFiles deleting;
        for (const InfoFile* file : stale) {
            const std::string& package = file->GetParsedName().GetName();
            if (wanted.count(package) && !arrived.count(package)) {
                OrvoLog::Log<1>(kCategory)
                    << L"Kept until a good description arrives: " << AnsiToWide(file->GetPackageInfo().fullName);
                continue;
            }
            deleting.AddFile(AnsiToWide(file->GetPath()));
            removed.insert(file->GetPath());
        }
    }
    // A deletion that failed (logged) leaves its description in the folder.
    for (auto it = removed.begin(); it != removed.end();) {
        const bool gone = GetFileAttributesW(AnsiToWide(*it).c_str()) == INVALID_FILE_ATTRIBUTES;
        it = gone ? std::next(it) : removed.erase(it);
    }
    // The swap, or else the last move, flushes the info folder, with the deletions and moves
    // before it, so the list written after it never stands beside descriptions a crash could
    // still take back.
    const std::wstring infoDir = GetInfoDir();
    const std::string infoDirAnsi = WideToAnsi(infoDir);
    // A swap or move whose flush failed stands: what moved is where it went, and the run fails.
    DWORD flushError = 0;
    bool flushed = true;
    auto placed = [&](platform::MoveResult result) {
        if (result == platform::MoveResult::kMovedNotFlushed) {
            flushed = false;
            flushError = GetLastError();
        }
        return result != platform::MoveResult::kNotMoved;
    };
    const bool swapped = placed(SwapIntoPlace(staging, infoDir, stagedPaths));
    for (size_t i = 0; i < staged.size(); ++i) {
        const std::string from = staged[i].GetPath();
        // The ANSI code page has a byte for each character: the narrow target is the narrow parts.
        const std::string target = infoDirAnsi + FileNameOf(from);
        if (!swapped) {
            const std::wstring& path = stagedPaths[i];
            const std::wstring to = infoDir + FileNameOf(path);
            const bool moved = i + 1 < staged.size()
                                   ? MoveFileExW(path.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE
                                   : placed(platform::MoveFileDurably(path, to, MOVEFILE_REPLACE_EXISTING));
            if (!moved) throw unicore::exception("Can't move a fetched info file into place: " + target);
        }
        if (cache) cache->Moved(from, target);
        staged[i].SetLocation(target, staged[i].GetSize());
    }
    // With nothing arriving, deletions are flushed on their own.
    if (staged.empty() && !stale.empty() && !platform::FlushFolder(infoDir)) {
        flushed = false;
        flushError = GetLastError();
    }
    if (!flushed) throw unicore::exception("Can't flush the info folder, error " + std::to_string(flushError));
    changing.Release();
    // What a reading of the folder now gives, from what was read before and what changed.
    InfoFilesMapPtr files = InfoFilesAfterChanges(std::move(local), removed, std::move(staged), cache);
    if (!files) files = LoadInfoFiles(verifier, cache, stopEvent, kInfoFolderChangeWait);
    KnownServerPackages result(files);
    // Last: the list's time is what says the catalog is synchronised.
    WriteInfoList(given);
    return result;
}

std::vector<InfoFile> InfoSyncRemote::FetchInfoFiles(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& packages,
                                                     const std::wstring& staging, std::vector<std::wstring>& paths) {
    const int kind = root.GetSyncServer().SelectProtocol(stopEvent);
    // Version 3 fetches each full name; version 2 asks for package names and takes the newest.
    const std::unordered_set<std::string> asked =
        kind == ProtocolV2 ? std::unordered_set<std::string>(packages.begin(), packages.end())
                           : std::unordered_set<std::string>(names.begin(), names.end());
    std::vector<InfoFile> verified;
    {
        // Many files are flushed with their whole file system at the end: its flushes begin now.
        std::unique_ptr<EarlyFlush> early;
        if (names.size() >= kEarlyFlushFrom) early = std::make_unique<EarlyFlush>(staging);
        if (kind == ProtocolV2) {
            verified = FetchInfoFilesV2(packages, staging, asked);
        } else {
            FetchInfoFilesV3(names, staging);
            verified = VerifyStaged(staging, asked);
        }
    }
    // The flush that counts, once the saving is over (the early one leaves it little to wait for).
    paths.clear();
    paths.reserve(verified.size());
    for (const InfoFile& file : verified) paths.push_back(AnsiToWide(file.GetPath()));
    FlushFiles(paths, stopEvent);
    return verified;
}

std::vector<InfoFile> InfoSyncRemote::FetchInfoFilesV2(const std::vector<std::string>& packages,
                                                       const std::wstring& staging,
                                                       const std::unordered_set<std::string>& asked) {
    // The bundle reader hands over what it verified and saved: the staged files are not read again.
    StagingSink sink(root.GetInfoFilesCache());
    {
        const UpdateServerLib::V2::ScopedSavedDescriptionSink registered(staging, sink);
        root.GetSyncServer().GetFilteredInfoList(packages, staging, stopEvent);
    }
    return sink.Accepted(asked);
}

void InfoSyncRemote::FetchInfoFilesV3(const std::vector<std::string>& names, const std::wstring& staging) {
    for (const std::string& name : names) {
        const std::wstring path = staging + AnsiToWide(name) + L".info";
        if (!CanCreate(path)) {
            OrvoLog::Log<2>(kCategory) << L"Skipped package (no file can be made for it): " << AnsiToWide(name);
            continue;
        }
        const UpdateServerLib::V3::PackageDownloadInfo info(PackageParsedName::Parse(name),
                                                            UpdateServerLib::V3::PackageFileInfo);
        BoundedDownload(path, kSmallFileLimit, nullptr,
                        [&](const std::wstring& target, AtlHttpClient::IDataRecvListener* listener) {
                            root.GetSyncServer().Download(info, target, stopEvent, listener);
                        });
    }
}

std::vector<InfoFile> InfoSyncRemote::VerifyStaged(const std::wstring& staging,
                                                   const std::unordered_set<std::string>& asked) {
    std::vector<InfoFile> verified;
    ForEachFolderEntry(staging + L"*.info", [&](const WIN32_FIND_DATAW& entry) {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
        const std::wstring path = staging + entry.cFileName;
        try {
            InfoFile file = ReadInfoFile(root.GetInfoFilesCache(), path, entry, root.GetSignVerifier());
            const std::string& fullName = file.GetPackageInfo().fullName;
            if (!IsAskedFor(asked, ProtocolV3, WideToAnsi(entry.cFileName), fullName, file.GetParsedName().GetName())) {
                throw unicore::exception("signed for another package: " + fullName);
            }
            verified.push_back(std::move(file));
        } catch (const std::exception& e) {
            LogRefused(WideToAnsi(entry.cFileName), e.what());
            DeleteFileW(path.c_str());
        }
    });
    return verified;
}

}  // namespace UpdateUtil
