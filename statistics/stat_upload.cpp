#include "statistics/stat_upload.h"

#include <boost/thread/exceptions.hpp>
#include <memory>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/registry.h"
#include "common/strings.h"
#include "platform/kernel/sync.h"
#include "server_access/protocol_v2.h"
#include "server_access/protocol_v3.h"
#include "server_access/server_pause.h"
#include "statistics/db_usage_stat.h"
#include "statistics/ext_stat_file.h"
#include "statistics/org_stat_file.h"
#include "statistics/stat_uid.h"
#include "statistics/upload_container.h"

namespace Stat {

namespace {

const wchar_t kCategory[] = L"Statistics";
const wchar_t kAllDbs[] = L"_All_DBs.xml";
const wchar_t kAllOrgs[] = L"_All_Orgs.bin";
const wchar_t kNewSuffix[] = L".new";
const wchar_t kGzipSuffix[] = L".gzip";

std::wstring InStat(const StatDirs& dirs, const std::wstring& name) { return dirs.statDir + L"\\" + name; }
std::wstring InUpload(const StatDirs& dirs, const std::wstring& name) { return dirs.uploadDir + L"\\" + name; }

std::vector<std::wstring> ListFiles(const std::wstring& pattern) {
    std::vector<std::wstring> names;
    for (const _wfinddata64i32_t& found : EnumFiles::EnumSubFiles(pattern, EnumFiles::FilesOnly)) {
        names.push_back(found.name);
    }
    return names;
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void DeleteFiles(const std::vector<std::wstring>& paths) {
    for (const std::wstring& path : paths) {
        if (!DeleteFileW(path.c_str())) OrvoLog::Log<2>(kCategory) << L"Can't delete " << path;
    }
}

// Replaces target by source (both closed), syncing the folder.
void MoveIntoPlace(const std::wstring& source, const std::wstring& target) {
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw unicore::exception("can't move " + WideToAnsi(source));
    }
}

// A merge result that cannot be read any more is kept under another name, so that it no longer
// stops the merges of every later upload.
void SetAsideDamaged(const std::wstring& result, const std::exception& e) {
    OrvoLog::Log<2>(kCategory) << L"Setting aside the damaged " << result << L": " << e.what();
    MoveFileExW(result.c_str(), (result + L".damaged").c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The machine-wide upload lock, held while the object lives.
class UploadLock {
public:
    explicit UploadLock(HANDLE stopEvent) {
        SECURITY_ATTRIBUTES attributes;
        SECURITY_DESCRIPTOR descriptor;
        const bool open = OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor);
        mutex_ = CreateMutexW(open ? &attributes : nullptr, FALSE, L"Global\\OrvoStatUpload");
        if (!mutex_) throw unicore::exception("can't create the statistics upload mutex");
        HANDLE handles[2] = {mutex_, stopEvent};
        const DWORD result = WaitForMultipleObjects(stopEvent ? 2 : 1, handles, FALSE, INFINITE);
        owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
    }
    ~UploadLock() {
        if (owned_) ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;

    bool Owned() const { return owned_; }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

// Appends the gzip form of a result as one part; the .gzip goes when the upload ends.
void AppendResultPart(ByteWriter& container, const std::wstring& result, ScopedTempFiles& gzips) {
    const std::wstring gzip = result + kGzipSuffix;
    gzips.AddFile(gzip);
    GzipFile(result, gzip);
    AppendBufferToWriter(container, ReadFileIntoBuffer(gzip));
}

void AppendXStatParts(const StatDirs& dirs, const std::wstring& header, ByteWriter& container, ScopedTempFiles& gzips,
                      std::vector<std::wstring>& results) {
    XStatFiles files = CollectXStatFiles(dirs);
    while (!files.empty()) {
        std::set<std::wstring> group = TakeXStatGroup(files);
        while (!group.empty()) {
            const std::wstring target = MergeXStatGroup(dirs, group, header);
            if (target.empty()) continue;
            try {
                AppendResultPart(container, target, gzips);
                results.push_back(target);
            } catch (const std::exception& e) {
                OrvoLog::Log<2>(kCategory) << L"Can't pack " << target << L": " << e.what();
            }
        }
    }
}

void RunUpload(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent) {
    UploadLock lock(stopEvent);
    if (!lock.Owned()) return;
    UploadPendingFiles(dirs, post, stopEvent);
    // Once stopped, nothing new is merged: what waits stays for the next upload.
    if (UpdateUtil::IsStopRequested(stopEvent)) return;
    const std::wstring uid = GetStatUid();
    const std::wstring header = MakeMetadataHeader(false, uid);
    for (bool (*merge)(const StatDirs&, const std::wstring&) : {MergeDbUsageFiles, MergeOrgViewFiles}) {
        try {
            merge(dirs, header);
        } catch (const std::exception& e) {
            // Its sources stay where they are for the next upload.
            OrvoLog::Log<2>(kCategory) << L"Statistics merge failed: " << e.what();
        }
    }

    ScopedTempFiles gzips;
    std::vector<std::wstring> results;  // held by the container once it is saved
    ByteVector container;
    ByteWriter writer(container);
    writer.Write(kContainerMagic, sizeof kContainerMagic);
    for (const wchar_t* name : {kAllDbs, kAllOrgs}) {
        const std::wstring result = InStat(dirs, name);
        if (!FileExists(result)) continue;
        try {
            AppendResultPart(writer, result, gzips);
            results.push_back(result);
        } catch (const std::exception& e) {
            // Nothing of it was appended; it waits for the next upload.
            OrvoLog::Log<2>(kCategory) << L"Can't pack " << result << L": " << e.what();
        }
    }
    AppendXStatParts(dirs, MakeMetadataHeader(true, uid), writer, gzips, results);
    writer.Cut();
    if (container.size() <= 10) return;
    const std::wstring saved = SaveUploadFile(dirs, container);
    DeleteFiles(results);
    const std::wstring name = saved.substr(dirs.uploadDir.size() + 1);
    post(container, name, stopEvent);
    DeleteFileW(saved.c_str());
}

}  // namespace

StatPoster ProtocolStatPoster(const AtlHttpClient::up_server_descr& server, bool oldUpload) {
    return [server, oldUpload](const ByteVector& container, const std::wstring& fileName, HANDLE stopEvent) {
        if (oldUpload) {
            UpdateServerLib::UploadStatOld(server, container.data(), static_cast<uint32_t>(container.size()),
                                           stopEvent);
        } else {
            UpdateServerLib::UploadStat(server, 0, fileName, container.data(), static_cast<uint32_t>(container.size()),
                                        stopEvent);
        }
    };
}

void UploadStatistics(const AtlHttpClient::up_server_descr& server, const StatDirs& dirs, HANDLE stopEvent,
                      bool oldUpload) {
    UploadStatistics(dirs, ProtocolStatPoster(server, oldUpload), stopEvent);
}

void UploadStatistics(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent) {
    // Nothing leaves but the caller's interruption, which passes on.
    bool interrupted = false;
    OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"Statistics upload", [&] {
        try {
            RunUpload(dirs, post, stopEvent);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    if (interrupted) throw boost::thread_interrupted();
}

bool ParseXStatFileName(const std::wstring& name, XStatFileName* out) {
    const size_t prefix = 7;  // "xs_new_"
    const size_t underscore = name.find(L'_', prefix);
    if (underscore == std::wstring::npos) return false;
    // The "." is looked for after the "_", so a first part may hold dots.
    const size_t dot = name.find(L'.', underscore + 1);
    if (dot == std::wstring::npos) return false;
    out->whole = name;
    out->first = name.substr(prefix, underscore - prefix);
    out->second = name.substr(underscore + 1, dot - underscore - 1);
    return true;
}

std::wstring MakeMetadataHeader(bool withDataStructure, const std::wstring& uid) {
    return L"<metadata><identity><uid>" + uid + L"</uid></identity>" +
           (withDataStructure ? L"$$DATA_STRUCTURE$$" : L"") + L"</metadata>";
}

void UploadPendingFiles(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent) {
    for (const std::wstring& name : ListFiles(InUpload(dirs, L"*.ulstat"))) {
        const std::wstring path = InUpload(dirs, name);
        try {
            const ByteVector bytes = ReadFileIntoBuffer(path);
            // A container cut short by a crash while it was saved: its sources were kept.
            if (!IsWholeContainer(bytes)) {
                OrvoLog::Log<2>(kCategory) << L"Dropping the incomplete upload file " << name;
                DeleteFileW(path.c_str());
                continue;
            }
            post(bytes, name, stopEvent);
            DeleteFileW(path.c_str());
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << L"Can't upload " << name << L": " << e.what();
        }
    }
}

bool MergeDbUsageFiles(const StatDirs& dirs, const std::wstring& header) {
    const std::wstring result = InStat(dirs, kAllDbs);
    const std::vector<std::wstring> names = ListFiles(InStat(dirs, L"bd_usage_new_*.xml"));
    if (names.empty()) return FileExists(result);
    DbUsageStat merged;
    if (FileExists(result)) {
        try {
            merged.Merge(DbUsageStat(result));
        } catch (const std::exception& e) {
            SetAsideDamaged(result, e);
        }
    }
    std::vector<std::wstring> done;
    for (const std::wstring& name : names) {
        try {
            merged.Merge(DbUsageStat(InStat(dirs, name)));
            done.push_back(InStat(dirs, name));
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << L"Skipping " << name << L": " << e.what();
        }
    }
    if (done.empty()) return FileExists(result);
    const std::wstring temp = result + kNewSuffix;
    if (!DbUsageStat::Save(temp, merged, header)) {
        DeleteFileW(temp.c_str());
        throw unicore::exception("can't save " + WideToAnsi(result));
    }
    MoveIntoPlace(temp, result);
    DeleteFiles(done);
    return true;
}

bool MergeOrgViewFiles(const StatDirs& dirs, const std::wstring& header) {
    const std::wstring result = InStat(dirs, kAllOrgs);
    const std::vector<std::wstring> names = ListFiles(InStat(dirs, L"org_view_new_*.bin"));
    if (names.empty()) return FileExists(result);
    const std::wstring temp = result + kNewSuffix;
    std::vector<std::wstring> done;
    {
        OrgStatFile merged(temp, CREATE_ALWAYS);
        if (FileExists(result)) {
            try {
                OrgStatFile earlier(result, OPEN_EXISTING, true);
                merged.Merge(earlier);
            } catch (const std::exception& e) {
                SetAsideDamaged(result, e);
            }
        }
        for (const std::wstring& name : names) {
            try {
                OrgStatFile source(InStat(dirs, name), OPEN_EXISTING);
                merged.Merge(source);
                done.push_back(InStat(dirs, name));
            } catch (const std::exception& e) {
                OrvoLog::Log<2>(kCategory) << L"Skipping " << name << L": " << e.what();
            }
        }
        if (!done.empty()) merged.Write(header);
    }
    if (done.empty()) {
        DeleteFileW(temp.c_str());
        return FileExists(result);
    }
    MoveIntoPlace(temp, result);
    DeleteFiles(done);
    return true;
}

XStatFiles CollectXStatFiles(const StatDirs& dirs) {
    XStatFiles files;
    for (const std::wstring& name : ListFiles(InStat(dirs, L"xs_new_*.xstat"))) {
        XStatFileName parsed;
        if (ParseXStatFileName(name, &parsed)) {
            files.emplace(parsed.first, parsed);
        } else {
            OrvoLog::Log<2>(kCategory) << L"Skipping the badly named " << name;
        }
    }
    return files;
}

std::set<std::wstring> TakeXStatGroup(XStatFiles& files) {
    std::set<std::wstring> group;
    if (files.empty()) return group;
    const auto range = files.equal_range(files.begin()->first);
    for (auto it = range.first; it != range.second; ++it) group.insert(it->second.whole);
    files.erase(range.first, range.second);
    return group;
}

std::wstring MergeXStatGroup(const StatDirs& dirs, std::set<std::wstring>& group, const std::wstring& header) {
    std::set<std::wstring> kept;
    std::vector<std::wstring> merged;
    std::wstring targetPath, tempPath;
    bool written = false;
    {
        // Merges copy what they take, so each file is closed as soon as it was used.
        std::shared_ptr<ExtStat::StatFile> result;
        for (const std::wstring& name : group) {
            std::shared_ptr<ExtStat::StatFile> file;
            try {
                file = ExtStat::OpenStatFile(InStat(dirs, name));
            } catch (const std::exception& e) {
                OrvoLog::Log<2>(kCategory) << L"Skipping " << name << L": " << e.what();
                continue;
            }
            if (!result) {
                // The first file's contents go into a new file that replaces it once written.
                try {
                    tempPath = InStat(dirs, name + kNewSuffix);
                    result =
                        std::make_shared<ExtStat::StatFile>(tempPath, CREATE_ALWAYS, file->FormatId(), file->Schema());
                    if (file->Schema()) result->Merge(*file);
                    targetPath = file->Path();
                } catch (const std::exception& e) {
                    OrvoLog::Log<2>(kCategory) << L"Can't merge into " << name << L": " << e.what();
                    result.reset();
                    if (!tempPath.empty()) DeleteFileW(tempPath.c_str());
                    tempPath.clear();
                }
                continue;
            }
            try {
                if (!result->HasSameDataStructure(*file)) {
                    kept.insert(name);
                } else if (result->Merge(*file)) {
                    merged.push_back(file->Path());
                } else {
                    OrvoLog::Log<2>(kCategory) << L"Can't merge " << name;
                }
            } catch (const std::exception& e) {
                OrvoLog::Log<2>(kCategory) << L"Merge of " << name << L" failed: " << e.what();
                kept.insert(name);
            }
        }
        if (result) {
            try {
                written = result->Write(header) && !result->Entries().empty();
            } catch (const std::exception& e) {
                OrvoLog::Log<2>(kCategory) << L"Can't write " << targetPath << L": " << e.what();
            }
        }
    }
    group = kept;
    if (!written) {
        if (!tempPath.empty()) DeleteFileW(tempPath.c_str());
        return std::wstring();
    }
    MoveIntoPlace(tempPath, targetPath);
    DeleteFiles(merged);
    return targetPath;
}

}  // namespace Stat
