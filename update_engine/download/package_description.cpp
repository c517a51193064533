/*
 * Finds out, for each requested package, whether it can be had as a delta from the installed
 * version or only in full, and how large the download is. The V3 path works name by name: it asks
 * the server for the size of a delta file and falls back to the full package. The V2 path collects
 * records from the catalog snapshot, lets FillDeltaSources put installed versions in as sources,
 * and sends them in one Prepare request. Both return the same record type, so callers can treat
 * the answers alike.
 */
#include "update_engine/download/package_description.h"

#include <boost/optional.hpp>
#include <boost/thread/thread.hpp>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "platform/files/files.h"
#include "server_access/http/http_errors.h"
#include "update_engine/catalog/installed_msi_finder.h"
#include "update_engine/catalog/packages_info_storage.h"
#include "update_engine/files/bounded_download.h"
#include "update_engine/files/sign_file.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

namespace {

using UpdateServerLib::V3::PackageDownloadInfo;
using UpdateServerLib::V3::PackageParsedName;

// What FillDeltaSources remembers of a record's installed source.
struct InstalledSource {
    // Compared with the src_ver of the server's answers, so it holds the version number alone and
    // not the full version text.
    std::string versionNumber;
    uint32_t size = 0;
    std::string hashValue;
};

// Serves one DescribePackagesV3 call: it keeps the connection by reference and reuses one finder
// for all names.
class DescriberV3 {
public:
    DescriberV3(IPackageContext* root, ServerConnectionV3& set, HANDLE stopEvent)
        : root_(root), set_(set), stopEvent_(stopEvent), finder_(root->GetPackagesInfoStorage()) {}

    // A false result from the delta attempt means nothing was appended, so each name that does not
    // throw yields exactly one record.
    void Describe(const std::string& name, std::vector<UpdateServerLib::prepare_packet_descr>& out) {
        if (!DescribeDeltaV3(name, out)) DescribeFull(name, out);
    }

private:
    // Returns false whenever a delta does not apply, and touches the output only at the very end.
    // The cheap local tests come first, then the size request, and last the check of the installed
    // file, which may need a download of its own.
    bool DescribeDeltaV3(const std::string& name, std::vector<UpdateServerLib::prepare_packet_descr>& out) {
        const PackageParsedName wanted = PackageParsedName::Parse(name);
        PackageParsedName installed;
        if (!finder_.FindLatestInstalled(wanted.GetName(), installed)) return false;
        // With the wanted version already installed there is no older file to start from, so the
        // full package is described.
        if (installed.GetVersion() == wanted.GetVersion()) return false;
        if (installed.GetDescription() != wanted.GetDescription()) return false;
        const std::wstring msi = finder_.FindInstalledMsi(installed.GetFullName());
        const PackageParsedName delta = UpdateServerLib::V3::MakeDeltaPackageName(wanted, installed);
        uint32_t size = 0;
        try {
            // Only "not found" counts as "no delta exists"; other errors, such as a lost
            // connection, leave the function and end the whole description.
            size = set_.GetRealPackageSizeOnce(PackageDownloadInfo(delta, UpdateServerLib::V3::PackageFileDelta),
                                               stopEvent_);
        } catch (const AtlHttpClient::not_found_exception&) {
            return false;
        }
        if (size == 0) return false;
        // A delta can be applied only to the exact file it was made from, so an installed file
        // that does not match its signed description falls back to the full package.
        if (!CheckInstalledAgainstSign(root_, set_, stopEvent_, installed, msi)) return false;
        UpdateServerLib::prepare_packet_descr record;
        record.pkg = name;
        // The filled source version tells this record from one made by DescribeFullV3, which
        // leaves src_ver unset.
        record.src_ver = installed.GetVersion().ToString();
        record.status = UpdateServerLib::PrepareReady;
        record.size = static_cast<int32_t>(size);
        out.push_back(record);
        return true;
    }

    void DescribeFull(const std::string& name, std::vector<UpdateServerLib::prepare_packet_descr>& out) {
        out.push_back(DescribeFullV3(set_, stopEvent_, name));
    }

    IPackageContext* root_;
    ServerConnectionV3& set_;
    HANDLE stopEvent_;
    InstalledMsiFinder finder_;
};

}  // namespace

UpdateServerLib::prepare_packet_descr DescribeFullV3(ServerConnectionV3& set, HANDLE stopEvent,
                                                     const std::string& name) {
    const uint32_t size = set.GetRealPackageSize(
        PackageDownloadInfo(PackageParsedName::Parse(name), UpdateServerLib::V3::PackageFileMsiz), stopEvent);
    UpdateServerLib::prepare_packet_descr record;
    record.pkg = name;
    // A size of zero is reported as a fault record rather than thrown, so the other names in a
    // list are still described.
    record.status = size != 0 ? UpdateServerLib::PrepareReady : UpdateServerLib::PrepareFault;
    record.size = static_cast<int32_t>(size);
    return record;
}

UpdateServerLib::prepare_packet_descr DescribeFullV2(ServerConnectionV2& set, HANDLE stopEvent,
                                                     const UpdateServerLib::V3::InfoFile& description) {
    const std::vector<UpdateServerLib::packet_to_prepare_descr> records{MakePrepareRecord(description)};
    const PreparedPackages answers = set.Prepare(records, stopEvent);
    // The answer is looked up by package name instead of taking the first one; a reply without
    // that name is an error.
    for (const UpdateServerLib::prepare_packet_descr& answer : *answers) {
        if (answer.pkg == records[0].pkg) return answer;
    }
    throw unicore::exception("No prepare answer for " + records[0].pkg);
}

// Names the package's own version, size and hash as the source. FillDeltaSources later replaces
// these three with an installed version's values where the server offers a delta; otherwise they
// stay.
UpdateServerLib::packet_to_prepare_descr MakePrepareRecord(const UpdateServerLib::V3::InfoFile& description) {
    UpdateServerLib::packet_to_prepare_descr record;
    record.pkg = description.GetPackageInfo().fullName;
    record.src_ver = description.GetParsedName().GetVersion().GetNumber();
    record.src_size = description.GetSize();
    record.hash = WideToAnsi(SignUtility::kHashNameW);
    record.src_hash_value = SignUtility::FileSha256Hex(description.GetPath());
    return record;
}

void FillDeltaSources(IPackageContext* root, ServerConnectionV2& set, HANDLE stopEvent,
                      std::vector<UpdateServerLib::packet_to_prepare_descr>& records) {
    const InstalledMsiFinder finder(root->GetPackagesInfoStorage());
    std::vector<UpdateServerLib::packet_to_query_descr> queries;
    // Runs parallel to records, so index i means the same package in both. An entry stays empty
    // when nothing is installed or the installed version is already the wanted one.
    std::vector<boost::optional<InstalledSource>> sources(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        boost::this_thread::interruption_point();
        const PackageParsedName name = PackageParsedName::Parse(records[i].pkg);
        PackageParsedName installed;
        if (!finder.FindLatestInstalled(name.GetName(), installed) || installed.GetVersion() == name.GetVersion()) {
            continue;
        }
        const std::wstring msi = finder.FindInstalledMsi(installed.GetFullName());
        UpdateServerLib::packet_to_query_descr query;
        query.src_pkg = installed.GetFullName();
        query.src_size = static_cast<uint32_t>(GetFileSizeByPath(msi));
        query.hash = WideToAnsi(SignUtility::kHashNameW);
        query.src_hash_value = SignUtility::FileSha256Hex(WideToAnsi(msi));
        queries.push_back(query);
        // The size and hash are kept from the query, so the file need not be hashed again when the
        // answer arrives.
        sources[i] = InstalledSource{installed.GetVersion().GetNumber(), query.src_size, query.src_hash_value};
    }
    // Without an installed source there is nothing to ask, and the request is saved.
    if (queries.empty()) return;
    const auto answers = set.QueryDeltaList(queries, stopEvent);
    for (const UpdateServerLib::delta_packet_descr& answer : *answers) {
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].pkg != answer.pkg) continue;
            // The server may offer deltas from several versions, and only one from the installed
            // version is usable. If a-1 is installed and a-3 wanted, an answer with the number of
            // version 1 is taken over and one with that of version 2 is passed by.
            if (sources[i] && sources[i]->versionNumber == answer.src_ver) {
                records[i].src_ver = answer.src_ver;
                records[i].src_size = sources[i]->size;
                records[i].src_hash_value = sources[i]->hashValue;
            }
            // Only the first record with this package name is considered, whether or not its
            // version matched.
            break;
        }
    }
}

PreparedPackages DescribePackagesV2(IPackageContext* root, ServerConnectionV2& set, HANDLE stopEvent,
                                    const std::vector<std::string>& names) {
    // Holding the snapshot pointer keeps the map alive during the loop, even if the storage
    // publishes a newer one.
    const InfoFilesSnapshotPtr snapshot = root->GetPackagesInfoStorage()->GetSnapshot();
    std::vector<UpdateServerLib::packet_to_prepare_descr> records;
    for (const std::string& name : names) {
        boost::this_thread::interruption_point();
        const PackageParsedName parsed = PackageParsedName::Parse(name);
        const auto found = snapshot->infoFiles->find(parsed.GetName());
        // Names unknown to the catalog are dropped without an error, so the result can be shorter
        // than the list of names and must be matched by package name.
        if (found != snapshot->infoFiles->end()) records.push_back(MakePrepareRecord(found->second));
    }
    if (records.empty()) return std::make_shared<std::vector<UpdateServerLib::prepare_packet_descr>>();
    FillDeltaSources(root, set, stopEvent, records);
    return set.Prepare(records, stopEvent);
}

PreparedPackages DescribePackagesV3(IPackageContext* root, ServerConnectionV3& set, HANDLE stopEvent,
                                    const std::vector<std::string>& names) {
    auto result = std::make_shared<std::vector<UpdateServerLib::prepare_packet_descr>>();
    DescriberV3 describer(root, set, stopEvent);
    for (const std::string& name : names) {
        // Lets a boost interruption end the work between two names; the records gathered so far
        // are then discarded with the exception.
        boost::this_thread::interruption_point();
        describer.Describe(name, *result);
    }
    return result;
}

// Brings the signature file of the installed version up to date first, then checks the MSI against
// it. Failures while fetching or verifying are thrown; the returned bool is only the outcome of
// the comparison.
bool CheckInstalledAgainstSign(IPackageContext* root, ServerConnectionV3& set, HANDLE stopEvent,
                               const PackageParsedName& installed, const std::wstring& msi) {
    const std::wstring path = GetSignPath(installed);
    // The stored copy is replaced only by one that verifies.
    FetchSignFile(path, root->GetSignVerifier(),
                  [&](const std::wstring& target, AtlHttpClient::IDataRecvListener* listener) {
                      set.Download(PackageDownloadInfo(installed, UpdateServerLib::V3::PackageFileSign), target,
                                   stopEvent, listener);
                  });
    return UpdateServerLib::CSignFile(path, root->GetSignVerifier()).CheckFile(msi);
}

}  // namespace UpdateUtil
