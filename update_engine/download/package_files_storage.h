#pragma once
// The downloaded package files in the repository's temp folder: a listing that also tidies the
// folder (unknown files, older versions and superseded downloads are deleted), and the
// post-processing that turns a downloaded package into an installable .msi, by unpacking a
// packed full package (.msiz) or by rebuilding it from the installed previous version and a
// delta. Logs under "FileStorage". No lock: the listing may run on any thread.
//
// Every .msi produced is written under a temporary name (".msi.new", GetStagedMsiPath), checked
// against the package's signed .sign description in the sign folder (a rebuilt one also against
// the delta's target size and hash) and only then renamed to Temp\<target full name>.msi. A
// package whose .sign is missing or does not match gives no .msi. An unpacked package is hashed
// as it is written (package_unpacker.h), no longer than its description, and not read again.
//
// Names: the result keeps the package's description (a~x-2-from-1 gives Temp\a~x-2.msi and is
// checked against Sign\a~x-2.sign, the names the downloader uses); the installed source of such
// a delta is looked for as a~x-1.msi first, then as a-1.msi.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v2.h"
#include "update_engine/download/diff_restorer.h"
#include "update_engine/download/package_context.h"

namespace UpdateUtil {

class IPackageFilesStorage {
public:
    enum FileKind : uint32_t { KindMsiz = 1, KindDelta = 2, KindMsi = 3 };

    struct FileData {
        UpdateServerLib::V3::PackageParsedName packageName;  // from the file name without extensions
        std::wstring fileName;                               // as listed, extensions included, without the folder
        uint32_t kind = 0;
        uint32_t size = 0;     // low 32 bits of the listed size
        bool partial = false;  // the name ends in ".part"
    };

    // Plain package name -> its stored file.
    typedef std::map<std::string, FileData> FileMap;
    // Target full names (GetTargetFullName, narrow) of the packages a download wants.
    typedef std::map<std::string, UpdateServerLib::prepare_packet_descr> TargetFilter;

    // The useful package files; useless ones are deleted before it returns. A partial .msiz of a
    // package in a non-empty filter and a partial .delta of a package not in it are left alone.
    virtual std::shared_ptr<FileMap> GetStoredFiles(const std::shared_ptr<const TargetFilter>& filter) = 0;

protected:
    ~IPackageFilesStorage() = default;
};

// Where the result of target is written before it is checked: Temp\<target full name>.msi.new.
std::wstring GetStagedMsiPath(const UpdateServerLib::V3::PackageParsedName& target);

// One listed entry of the temp folder.
struct ListedFile {
    std::wstring name;
    uint64_t size = 0;
};

// ".part" cut first (partial), then ".msiz", ".delta" or ".msi"; the rest must parse as a
// package full name. False for anything else.
bool ClassifyFile(const ListedFile& file, IPackageFilesStorage::FileData& out);
// True and the text without the suffix when it ends with it.
bool CutSuffix(const std::wstring& suffix, const std::wstring& text, std::wstring& stem);

// The listing's choice over entries in the given order: the files kept, and in toDelete the
// names of those to delete (unknown files first logged as "Icorrect file type: " + name).
std::shared_ptr<IPackageFilesStorage::FileMap> SelectStoredFiles(
    const std::vector<ListedFile>& files, const std::shared_ptr<const IPackageFilesStorage::TargetFilter>& filter,
    std::vector<std::wstring>& toDelete);

class PackageFilesStorage final : public IPackageFilesStorage {
public:
    explicit PackageFilesStorage(IPackageContext* root) : root_(root) {}
    PackageFilesStorage(const PackageFilesStorage&) = delete;
    PackageFilesStorage& operator=(const PackageFilesStorage&) = delete;

    std::shared_ptr<FileMap> GetStoredFiles(const std::shared_ptr<const TargetFilter>& filter) override;

    // Delta names are rebuilt (ApplyDelta), others unpacked (UnpackPackage); true when the .msi
    // is in place. No std::exception leaves them; the downloaded file is deleted in both
    // outcomes. A failure is an ERROR "Can't apply delta: " or "Can't unpack: " and the full
    // name. unpacked, when given, says that the staged .msi already holds the package file
    // unpacked (while it was downloaded, UnpackingListener) with this size and hash: it is only
    // checked.
    bool ProcessPackage(const UpdateServerLib::V3::PackageParsedName& name,
                        const DiffLib::WrittenFile* unpacked = nullptr);
    bool ApplyDelta(const UpdateServerLib::V3::PackageParsedName& name);
    bool UnpackPackage(const UpdateServerLib::V3::PackageParsedName& name,
                       const DiffLib::WrittenFile* unpacked = nullptr);

private:
    // Writes the result of target under its staged name, checks it against its .sign and gives
    // it its final name; the staged file is deleted on any failure.
    void WriteChecked(const UpdateServerLib::V3::PackageParsedName& target,
                      const std::function<void(const std::wstring&)>& write);

    IPackageContext* root_;
};

}  // namespace UpdateUtil
