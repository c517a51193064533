#include "statistics/stat_upload.h"

#include <boost/thread/exceptions.hpp>
#include <algorithm>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/replace_file.h"
#include "platform/kernel/sync.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/protocol/protocol_v3.h"
#include "server_access/servers/server_pause.h"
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
const wchar_t kXStatResultPrefix[] = L"_All_XS_";
const wchar_t kXStatResultSuffix[] = L".xstat";
const wchar_t kResultMark[] = L"._All_";  // where a claim's result name begins
const wchar_t kNewSuffix[] = L".new";
const wchar_t kGzipSuffix[] = L".gzip";
const wchar_t kClaimSuffix[] = L".merging";
const wchar_t kPackedSuffix[] = L".packed";
const wchar_t kDamagedSuffix[] = L".damaged";
const wchar_t kContainerSuffix[] = L".ulstat";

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

bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Delete(const std::wstring& path) {
    const bool deleted = DeleteFileW(path.c_str()) != FALSE;
    if (!deleted) OrvoLog::Log<2>(kCategory) << L"Can't delete " << path;
    UploadFileStepDone();
    return deleted;
}

// Never replaces a file.
bool Move(const std::wstring& source, const std::wstring& target) {
    const bool moved = MoveFileExW(source.c_str(), target.c_str(), 0) != FALSE;
    if (!moved) OrvoLog::Log<2>(kCategory) << L"Can't move " << source << L" to " << target;
    UploadFileStepDone();
    return moved;
}

// A move that makes a step's result count: it syncs the folder, and with it every rename made
// there before. A move whose flush failed stands all the same.
platform::MoveResult MoveDurably(const std::wstring& source, const std::wstring& target, DWORD flags = 0) {
    const platform::MoveResult moved = platform::MoveFileDurably(source, target, flags);
    if (moved == platform::MoveResult::kNotMoved) {
        OrvoLog::Log<2>(kCategory) << L"Can't move " << source << L" to " << target;
    } else if (moved == platform::MoveResult::kMovedNotFlushed) {
        OrvoLog::Log<2>(kCategory) << L"Moved " << source << L" to " << target
                                   << L", but its folder cannot be flushed (error " << GetLastError() << L")";
    }
    UploadFileStepDone();
    return moved;
}

// A merge result or a container stands, but its folder's flush failed: its sources stay claimed
// (or packed), and the upload ends there, leaving what lies there to the next, which confirms it.
class FlushFailed : public unicore::exception {
public:
    explicit FlushFailed(const std::wstring& path)
        : unicore::exception("the folder of " + WideToAnsi(path) + " cannot be flushed") {}
};

// A file that can never be counted goes under a name that nothing reads again (a later flush
// of the folder also confirms a move whose own flush failed).
bool SetAside(const std::wstring& path, const std::wstring& asidePath, const std::string& reason) {
    OrvoLog::Log<2>(kCategory) << L"Setting aside " << asidePath << L": " << AnsiToWide(reason);
    return MoveDurably(path, asidePath, MOVEFILE_REPLACE_EXISTING) != platform::MoveResult::kNotMoved;
}

// How a crash can never count a record twice or lose one: each step moves records from one
// kind of file to the next with one rename, and what a killed run left is finished or undone
// under the upload lock before anything else.
//   source (or earlier result) --claim--> "<name>.<result>.merging"
//   merged into "<result>.new" --rename--> "<result>": the claims are spent once it exists
//   result --pack--> "<result>.<container stem>.packed", gzipped into the container
//   container into "<name>.ulstat.new" --rename--> "<name>.ulstat": the packed results are spent
//   once it exists; it is posted only when none of them is left.
// How a power loss can never either: what is spent is deleted only after a flush of the folder
// that holds its successor succeeded, so no deletion can outlive a rename the disk lost. A step
// whose flush failed keeps its claims (or packed results) for the next upload, whose recovery
// flushes that folder first and drops them only then (or returns them when the rename was lost).
struct Claim {
    std::wstring name;     // the file's own name
    std::wstring path;     // the claimed file
    bool earlier = false;  // the result itself, left by an earlier upload
};

std::wstring ClaimName(const std::wstring& name, const std::wstring& result) {
    return name + L"." + result + kClaimSuffix;
}

bool TakeClaim(const StatDirs& dirs, const std::wstring& name, const std::wstring& result, Claim* claim) {
    claim->name = name;
    claim->path = InStat(dirs, ClaimName(name, result));
    claim->earlier = name == result;
    return Move(InStat(dirs, name), claim->path);
}

// Back under their own names, in reverse order: an earlier result, claimed first, comes back
// last, so that its reappearing never makes claims still waiting look spent.
bool ReturnClaims(const StatDirs& dirs, const std::vector<Claim>& claims) {
    bool all = true;
    for (auto it = claims.rbegin(); it != claims.rend(); ++it) {
        // An earlier result returns only once every other claim on it has.
        if (it->earlier && !all) break;
        all = Move(it->path, InStat(dirs, it->name)) && all;
    }
    return all;
}

void DropClaims(const std::vector<Claim>& claims) {
    for (const Claim& claim : claims) Delete(claim.path);
}

bool HasClaims(const StatDirs& dirs, const std::wstring& result) {
    return !ListFiles(InStat(dirs, L"*." + ClaimName(L"", result).substr(1))).empty();
}

// Whether a folder's entries are on the disk now (asked once, on the first call that needs it).
class ConfirmedFolder {
public:
    explicit ConfirmedFolder(const std::wstring& folder) : folder_(folder) {}
    bool Confirmed() {
        if (!asked_) {
            asked_ = true;
            confirmed_ = platform::FlushFolder(folder_);
            if (!confirmed_) {
                OrvoLog::Log<2>(kCategory) << L"Can't flush " << folder_ << L" (error " << GetLastError()
                                           << L"): what it confirms waits for the next upload";
            }
        }
        return confirmed_;
    }

private:
    std::wstring folder_;
    bool asked_ = false;
    bool confirmed_ = false;
};

// Finishes what a killed upload left: claims whose result exists are spent, others go back;
// packed results whose container exists are spent, others go back; temporary files go. What is
// spent is deleted only once a flush of its successor's folder succeeded.
void RecoverInterruptedUpload(const StatDirs& dirs) {
    ConfirmedFolder uploadFolder(dirs.uploadDir), statFolder(dirs.statDir);
    for (const std::wstring& name : ListFiles(InStat(dirs, L"*" + std::wstring(kPackedSuffix)))) {
        const std::wstring tagged = name.substr(0, name.size() - wcslen(kPackedSuffix));
        const size_t dot = tagged.rfind(L'.');
        if (dot == std::wstring::npos) continue;
        const std::wstring path = InStat(dirs, name);
        if (FileExists(InUpload(dirs, tagged.substr(dot + 1) + kContainerSuffix))) {
            if (uploadFolder.Confirmed()) Delete(path);
        } else {
            OrvoLog::Log<1>(kCategory) << L"Unpacking " << name << L", left by an interrupted upload";
            Move(path, InStat(dirs, tagged.substr(0, dot)));
        }
    }
    std::map<std::wstring, std::vector<Claim>> claims;  // by result
    for (const std::wstring& name : ListFiles(InStat(dirs, L"*" + std::wstring(kClaimSuffix)))) {
        const std::wstring tagged = name.substr(0, name.size() - wcslen(kClaimSuffix));
        const size_t mark = tagged.rfind(kResultMark);
        if (mark == std::wstring::npos || mark == 0) continue;
        std::vector<Claim>& ofResult = claims[tagged.substr(mark + 1)];
        const Claim claim{tagged.substr(0, mark), InStat(dirs, name),
                          tagged.substr(0, mark) == tagged.substr(mark + 1)};
        // The result's own claim first, as it was taken.
        if (claim.earlier) {
            ofResult.insert(ofResult.begin(), claim);
        } else {
            ofResult.push_back(claim);
        }
    }
    for (const auto& result : claims) {
        if (FileExists(InStat(dirs, result.first))) {
            if (statFolder.Confirmed()) DropClaims(result.second);
        } else {
            OrvoLog::Log<1>(kCategory) << L"Returning the sources of " << result.first
                                       << L", left by an interrupted upload";
            ReturnClaims(dirs, result.second);
        }
    }
    const std::pair<std::wstring, std::wstring> leftovers[] = {
        {dirs.statDir + L"\\*" + kGzipSuffix, dirs.statDir},
        {dirs.statDir + L"\\_All_*" + kNewSuffix, dirs.statDir},
        {dirs.uploadDir + L"\\*" + kContainerSuffix + kUploadTempSuffix, dirs.uploadDir}};
    for (const auto& pattern : leftovers) {
        for (const std::wstring& name : ListFiles(pattern.first)) {
            OrvoLog::Log<1>(kCategory) << L"Removing " << name << L", left by an interrupted upload";
            Delete(pattern.second + L"\\" + name);
        }
    }
}

// The machine-wide upload lock, held while the object lives. It is only tried: statistics never
// hold up the download that runs after them, so while another upload holds the lock this one
// is skipped and its files wait for the next.
class UploadLock {
public:
    UploadLock() {
        SECURITY_ATTRIBUTES attributes;
        SECURITY_DESCRIPTOR descriptor;
        const bool open = OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor);
        mutex_.Reset(CreateMutexW(open ? &attributes : nullptr, FALSE, L"Global\\OrvoStatUpload"));
        if (!mutex_) throw unicore::exception("can't create the statistics upload mutex");
        const DWORD result = WaitForSingleObject(mutex_.Get(), 0);
        owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
    }
    // Given up before the handle goes.
    ~UploadLock() {
        if (owned_) ReleaseMutex(mutex_.Get());
    }
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;

    bool Owned() const { return owned_; }

private:
    platform::ScopedHandle mutex_;
    bool owned_ = false;
};

// One family's merge into its fixed result: the earlier result (claimed first) and every source
// that reads (claimed, then read; one that does not read goes back and waits), written under a
// temporary name and renamed into place, then the claims dropped. read(path, earlier) merges one
// file into the family's merged form; write(temp) writes that form.
template <class Read, class Write>
bool MergeFamily(const StatDirs& dirs, const wchar_t* result, const wchar_t* pattern, Read read, Write write) {
    const std::wstring resultPath = InStat(dirs, result);
    const std::vector<std::wstring> names = ListFiles(InStat(dirs, pattern));
    if (names.empty()) return FileExists(resultPath);
    std::vector<Claim> claims;
    if (FileExists(resultPath)) {
        Claim earlier;
        if (!TakeClaim(dirs, result, result, &earlier)) return true;
        try {
            read(earlier.path, true);
            claims.push_back(earlier);
        } catch (const std::exception& e) {
            // It no longer stops the merges of every later upload.
            if (!SetAside(earlier.path, resultPath + kDamagedSuffix, e.what())) return false;
        }
    }
    size_t sources = 0;
    // A claim that could not go back would look spent once the result exists.
    bool stray = false;
    for (const std::wstring& name : names) {
        Claim claim;
        if (!TakeClaim(dirs, name, result, &claim)) continue;
        try {
            read(claim.path, false);
            claims.push_back(claim);
            ++sources;
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << L"Skipping " << name << L": " << e.what();
            stray = !ReturnClaims(dirs, {claim}) || stray;
        }
    }
    if (sources == 0 || stray) {
        ReturnClaims(dirs, claims);
        return FileExists(resultPath);
    }
    const std::wstring temp = resultPath + kNewSuffix;
    platform::MoveResult placed = platform::MoveResult::kNotMoved;
    try {
        write(temp);
        UploadFileStepDone();
        placed = MoveDurably(temp, resultPath);
        if (placed == platform::MoveResult::kNotMoved) throw unicore::exception("can't move " + WideToAnsi(temp));
    } catch (...) {
        DeleteFileW(temp.c_str());
        ReturnClaims(dirs, claims);
        throw;
    }
    // The result holds the claimed records; they are spent once the disk holds it.
    if (placed == platform::MoveResult::kMovedNotFlushed) throw FlushFailed(resultPath);
    DropClaims(claims);
    return true;
}

// "_All_XS_<n>.xstat" results: the numbers that files of the folder use, in any of their forms.
class XStatResultNames {
public:
    explicit XStatResultNames(const StatDirs& dirs) {
        for (const std::wstring& name : ListFiles(InStat(dirs, L"*" + std::wstring(kXStatResultPrefix) + L"*"))) {
            const size_t at = name.find(kXStatResultPrefix) + wcslen(kXStatResultPrefix);
            used_.insert(std::wcstoul(name.c_str() + at, nullptr, 10));
        }
    }
    std::wstring Next() {
        while (used_.count(next_)) ++next_;
        used_.insert(next_);
        return kXStatResultPrefix + std::to_wstring(next_) + kXStatResultSuffix;
    }

private:
    std::set<unsigned long> used_;
    unsigned long next_ = 1;
};

// The results of earlier passes, in the order of their numbers.
std::vector<std::wstring> XStatResults(const StatDirs& dirs) {
    std::vector<std::pair<unsigned long, std::wstring>> found;
    const std::wstring pattern = kXStatResultPrefix + std::wstring(L"*") + kXStatResultSuffix;
    for (const std::wstring& name : ListFiles(InStat(dirs, pattern))) {
        found.emplace_back(std::wcstoul(name.c_str() + wcslen(kXStatResultPrefix), nullptr, 10), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::wstring> names;
    for (const auto& f : found) names.push_back(f.second);
    return names;
}

void MergeXStatFiles(const StatDirs& dirs, const std::wstring& header) {
    XStatResultNames resultNames(dirs);
    XStatFiles files = CollectXStatFiles(dirs);
    while (!files.empty()) {
        std::set<std::wstring> group = TakeXStatGroup(files);
        while (!group.empty()) MergeXStatGroup(dirs, group, header, resultNames.Next());
    }
}

// The container being packed under its upload file's stem: each result's gzip form becomes a
// part, and the result is claimed for the container once the part is in memory.
class ContainerPacker {
public:
    ContainerPacker(const StatDirs& dirs, const std::wstring& stem) : dirs_(dirs), stem_(stem), writer_(container_) {
        writer_.Write(kContainerMagic, sizeof kContainerMagic);
    }

    // check(path) reads the result as its format, throwing when it does not read whole.
    void AppendPart(const std::wstring& name, const std::function<void(const std::wstring&)>& check) {
        // Sources whose claims could not be dropped yet: they wait until the next upload drops them.
        if (HasClaims(dirs_, name)) return;
        const std::wstring result = InStat(dirs_, name);
        try {
            check(result);
        } catch (const std::exception& e) {
            // Never posted, and no longer in the way of every later upload.
            SetAside(result, result + kDamagedSuffix, e.what());
            return;
        }
        ByteVector bytes;
        try {
            const std::wstring gzip = result + kGzipSuffix;
            gzips_.AddFile(gzip);
            GzipFile(result, gzip);
            bytes = ReadFileIntoBuffer(gzip);
        } catch (const std::exception& e) {
            // Nothing of it was appended; it waits for the next upload.
            OrvoLog::Log<2>(kCategory) << L"Can't pack " << result << L": " << e.what();
            return;
        }
        const std::wstring tagged = result + L"." + stem_ + kPackedSuffix;
        if (!Move(result, tagged)) return;
        packed_.emplace_back(tagged, result);
        AppendBufferToWriter(writer_, bytes);
    }

    // The container's bytes.
    const ByteVector& Finish() {
        writer_.Cut();
        return container_;
    }
    // The results packed into it, as (packed path, result path).
    const std::vector<std::pair<std::wstring, std::wstring>>& Packed() const { return packed_; }

private:
    const StatDirs& dirs_;
    const std::wstring stem_;
    ScopedTempFiles gzips_;  // deleted when the upload ends, however it ends
    std::vector<std::pair<std::wstring, std::wstring>> packed_;
    ByteVector container_;
    ByteWriter writer_;
};

// What is posted reads as its format first: a result of each family as its reader takes it.
void CheckDbUsageResult(const std::wstring& path) { const DbUsageStat read(path); }
void CheckOrgViewResult(const std::wstring& path) { const OrgStatFile read(path, OPEN_EXISTING, true); }
void CheckXStatResult(const std::wstring& path) { ExtStat::CheckWholeStatFile(path); }

// One part per merged group of extensible files, in the order of the results' numbers.
void AppendXStatParts(const StatDirs& dirs, ContainerPacker& packer) {
    for (const std::wstring& name : XStatResults(dirs)) packer.AppendPart(name, CheckXStatResult);
}

// Packs every result into a container under a new name, saves the container whole, drops the
// packed results and posts it.
void PackAndPost(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent) {
    std::vector<std::wstring> results;
    for (const wchar_t* name : {kAllDbs, kAllOrgs}) {
        if (FileExists(InStat(dirs, name))) results.push_back(name);
    }
    if (results.empty() && XStatResults(dirs).empty()) return;
    const std::wstring saved = NewUploadFilePath(dirs);
    const std::wstring fileName = saved.substr(dirs.uploadDir.size() + 1);
    ContainerPacker packer(dirs, fileName.substr(0, fileName.size() - wcslen(kContainerSuffix)));
    for (const std::wstring& name : results) {
        packer.AppendPart(name, name == kAllDbs ? CheckDbUsageResult : CheckOrgViewResult);
    }
    AppendXStatParts(dirs, packer);
    const ByteVector& container = packer.Finish();
    const auto& packed = packer.Packed();
    if (packed.empty()) return;
    bool flushed = false;
    try {
        flushed = WriteUploadFile(saved, container);
    } catch (...) {
        for (const auto& p : packed) Move(p.first, p.second);
        throw;
    }
    // The container holds the packed results; they are spent once the disk holds it.
    if (!flushed) throw FlushFailed(saved);
    bool spent = true;
    for (const auto& p : packed) spent = Delete(p.first) && spent;
    // Posted only once no packed result could come back: the next upload drops them first.
    if (!spent) return;
    post(container, fileName, stopEvent);
    Delete(saved);
}

void RunUpload(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent) {
    UploadLock lock;
    if (!lock.Owned()) {
        OrvoLog::Log<1>(kCategory) << L"Statistics upload skipped: another upload is running";
        return;
    }
    RecoverInterruptedUpload(dirs);
    UploadPendingFiles(dirs, post, stopEvent);
    // Once stopped, nothing new is merged: what waits stays for the next upload.
    if (UpdateUtil::IsStopRequested(stopEvent)) return;
    const std::wstring uid = GetStatUid();
    const std::wstring header = MakeMetadataHeader(false, uid);
    const std::pair<const wchar_t*, bool (*)(const StatDirs&, const std::wstring&)> merges[] = {
        {kAllDbs, MergeDbUsageFiles}, {kAllOrgs, MergeOrgViewFiles}};
    for (const auto& merge : merges) {
        // Claims that could not be finished keep their result out of this upload.
        if (HasClaims(dirs, merge.first)) continue;
        try {
            merge.second(dirs, header);
        } catch (const FlushFailed&) {
            throw;
        } catch (const std::exception& e) {
            // Its sources stay where they are for the next upload.
            OrvoLog::Log<2>(kCategory) << L"Statistics merge failed: " << e.what();
        }
    }
    MergeXStatFiles(dirs, MakeMetadataHeader(true, uid));
    PackAndPost(dirs, post, stopEvent);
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
    for (const std::wstring& name : ListFiles(InUpload(dirs, L"*" + std::wstring(kContainerSuffix)))) {
        const std::wstring path = InUpload(dirs, name);
        const std::wstring stem = name.substr(0, name.size() - wcslen(kContainerSuffix));
        // Results packed into it are still there: they are dropped before it may go.
        if (!ListFiles(InStat(dirs, L"*." + stem + kPackedSuffix)).empty()) continue;
        try {
            const ByteVector bytes = ReadFileIntoBuffer(path);
            // Not a container this code saved (those are renamed into place whole).
            if (!IsWholeContainer(bytes)) {
                OrvoLog::Log<2>(kCategory) << L"Dropping the incomplete upload file " << name;
                Delete(path);
                continue;
            }
            post(bytes, name, stopEvent);
            Delete(path);
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << L"Can't upload " << name << L": " << e.what();
        }
    }
}

bool MergeDbUsageFiles(const StatDirs& dirs, const std::wstring& header) {
    DbUsageStat merged;
    return MergeFamily(
        dirs, kAllDbs, L"bd_usage_new_*.xml", [&](const std::wstring& path, bool) { merged.Merge(DbUsageStat(path)); },
        [&](const std::wstring& temp) {
            if (!DbUsageStat::Save(temp, merged, header)) throw unicore::exception("can't save " + WideToAnsi(temp));
        });
}

bool MergeOrgViewFiles(const StatDirs& dirs, const std::wstring& header) {
    // Merges copy what they take, so each file is closed as soon as it was read.
    const std::wstring temp = InStat(dirs, kAllOrgs) + kNewSuffix;
    std::unique_ptr<OrgStatFile> merged;
    struct Discard {
        std::unique_ptr<OrgStatFile>& file;
        const std::wstring& path;
        ~Discard() {
            if (!file) return;
            file.reset();
            DeleteFileW(path.c_str());
        }
    } discard{merged, temp};
    return MergeFamily(
        dirs, kAllOrgs, L"org_view_new_*.bin",
        [&](const std::wstring& path, bool earlier) {
            OrgStatFile source(path, OPEN_EXISTING, earlier);
            if (!merged) merged.reset(new OrgStatFile(temp, CREATE_ALWAYS));
            merged->Merge(source);
        },
        [&](const std::wstring&) {
            // Closed before it is moved into place, whatever happens.
            std::unique_ptr<OrgStatFile> file = std::move(merged);
            file->Write(header);
        });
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

std::wstring MergeXStatGroup(const StatDirs& dirs, std::set<std::wstring>& group, const std::wstring& header,
                             const std::wstring& resultName) {
    const std::wstring resultPath = InStat(dirs, resultName), temp = resultPath + kNewSuffix;
    std::set<std::wstring> kept;
    std::vector<Claim> merged;
    std::shared_ptr<ExtStat::StatFile> result;
    // A claim that could not go back or aside would look spent once the result exists.
    bool stray = false;
    for (const std::wstring& name : group) {
        Claim claim;
        if (!TakeClaim(dirs, name, resultName, &claim)) continue;  // it waits for the next upload
        // Merges copy what they take, so each file is closed before it is moved.
        std::shared_ptr<ExtStat::StatFile> file;
        try {
            file = ExtStat::OpenStatFile(claim.path);
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(kCategory) << L"Skipping " << name << L": " << e.what();
            stray = !ReturnClaims(dirs, {claim}) || stray;
            continue;
        }
        if (!file->Schema()) {
            file.reset();
            stray = !SetAside(claim.path, InStat(dirs, name + kDamagedSuffix), "an empty statistics file") || stray;
            continue;
        }
        if (result && !result->HasSameDataStructure(*file)) {
            file.reset();
            if (ReturnClaims(dirs, {claim})) {
                kept.insert(name);
            } else {
                stray = true;
            }
            continue;
        }
        if (!result) {
            // The first file's contents go into the result; the others are merged into it.
            try {
                result = std::make_shared<ExtStat::StatFile>(temp, CREATE_ALWAYS, file->FormatId(), file->Schema());
                UploadFileStepDone();
            } catch (const std::exception& e) {
                OrvoLog::Log<2>(kCategory) << L"Can't create " << temp << L": " << e.what();
                file.reset();
                stray = !ReturnClaims(dirs, {claim}) || stray;
                continue;
            }
        }
        try {
            if (!result->Merge(*file)) throw unicore::exception("different data structure");
            merged.push_back(claim);
        } catch (const std::exception& e) {
            // A merge reads the whole file before it changes anything: the result stays as it was.
            file.reset();
            if (merged.empty()) {
                result.reset();
                DeleteFileW(temp.c_str());
            }
            stray = !SetAside(claim.path, InStat(dirs, name + kDamagedSuffix), e.what()) || stray;
        }
    }
    group = kept;
    if (!result) return std::wstring();
    bool written = false;
    const bool empty = result->Entries().empty();
    try {
        written = result->Write(header);
        UploadFileStepDone();
    } catch (const std::exception& e) {
        OrvoLog::Log<2>(kCategory) << L"Can't write " << resultPath << L": " << e.what();
    }
    result.reset();
    if (written && empty && !stray) {
        // Files without tables: nothing to count.
        DeleteFileW(temp.c_str());
        DropClaims(merged);
        return std::wstring();
    }
    const platform::MoveResult placed =
        stray || !written ? platform::MoveResult::kNotMoved : MoveDurably(temp, resultPath);
    if (placed == platform::MoveResult::kNotMoved) {
        DeleteFileW(temp.c_str());
        ReturnClaims(dirs, merged);
        return std::wstring();
    }
    // The result holds the merged records; they are spent once the disk holds it.
    if (placed == platform::MoveResult::kMovedNotFlushed) throw FlushFailed(resultPath);
    DropClaims(merged);
    return resultPath;
}

}  // namespace Stat
