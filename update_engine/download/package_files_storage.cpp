/*
 * Lists and tidies the package files of the temp folder, and turns a downloaded package file into
 * a checked .msi. For the listing, ClassifyFile reads kind and package from the file name,
 * SelectStoredFiles picks at most one file for each package name, and GetStoredFiles deletes the
 * rejected ones. For the processing, ApplyDelta or UnpackPackage produces the .msi under its
 * staged name, compares it with the signed description and then renames it. The target's .sign
 * must therefore be in the sign folder before ProcessPackage is called.
 */
#include "update_engine/download/package_files_storage.h"

#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/files/files.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/catalog/installed_msi_finder.h"
#include "update_engine/download/delta_file.h"
#include "update_engine/download/package_unpacker.h"
#include "update_engine/files/scoped_delete_files.h"
#include "update_engine/files/sign_file.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"FileStorage";
// A file with this ending matches none of the known extensions, so one left behind by a broken run
// is deleted by the next listing as unknown.
const wchar_t kStagedSuffix[] = L".new";

using UpdateServerLib::V3::PackageParsedName;
typedef IPackageFilesStorage::FileData FileData;

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Renames the checked result to its final name.
void Publish(const std::wstring& staged, const std::wstring& final) {
    // The staged file lies in the same folder as the final one, so this is a plain rename; an .msi
    // already there under the final name is replaced.
    if (!MoveFileExW(staged.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw unicore::exception(WideToAnsi(L"Не могу переименовать файл: " + staged));
    }
}

// Turns a delta's name into that of one of its two ends: a~x-2-from-1 with its own description
// gives a~x-1 when fromVersion is true and a~x-2 when it is false.
PackageParsedName Plain(const PackageParsedName& name, const std::string& description, bool fromVersion) {
    return PackageParsedName(name.GetName(), description, fromVersion ? name.GetFromVersion() : name.GetVersion());
}

}  // namespace

// The comparison is exact, case included. On false, stem is left as it was; ClassifyFile relies on
// this for names without ".part". A text equal to the suffix gives true and an empty stem.
bool CutSuffix(const std::wstring& suffix, const std::wstring& text, std::wstring& stem) {
    try {
        if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return false;
        }
        stem = text.substr(0, text.size() - suffix.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ClassifyFile(const ListedFile& file, FileData& out) {
    FileData data;
    std::wstring stem = file.name;
    // For a~x-2-from-1.delta.part this sets partial and leaves a~x-2-from-1.delta in stem; the
    // next cuts then give KindDelta and a~x-2-from-1 as the name to parse.
    data.partial = CutSuffix(GetPartExtension(), file.name, stem);
    std::wstring rest;
    if (CutSuffix(GetMsizExtension(), stem, rest)) {
        data.kind = IPackageFilesStorage::KindMsiz;
    } else if (CutSuffix(GetDeltaExtension(), stem, rest)) {
        data.kind = IPackageFilesStorage::KindDelta;
    } else if (CutSuffix(GetMsiExtension(), stem, rest)) {
        data.kind = IPackageFilesStorage::KindMsi;
    } else {
        return false;
    }
    if (!OrvoCommon::Attempt<std::exception>(kCategory, L"parse a stored package's name",
                                             [&] { data.packageName = PackageParsedName::Parse(WideToAnsi(rest)); })) {
        return false;
    }
    data.fileName = file.name;
    data.size = static_cast<uint32_t>(file.size);
    // Assigned only at the end, so out is untouched when the result is false.
    out = data;
    return true;
}

std::shared_ptr<IPackageFilesStorage::FileMap> SelectStoredFiles(
    const std::vector<ListedFile>& files, const std::shared_ptr<const IPackageFilesStorage::TargetFilter>& filter,
    std::vector<std::wstring>& toDelete) {
    auto result = std::make_shared<IPackageFilesStorage::FileMap>();
    for (const ListedFile& file : files) {
        FileData data;
        if (!ClassifyFile(file, data)) {
            OrvoLog::Log<2>(kCategory) << L"Icorrect file type: " << file.name;
            toDelete.push_back(file.name);
            continue;
        }
        // Empty files are neither kept nor deleted.
        if (data.size == 0) continue;
        // The files skipped here also stay out of the comparison below, so they neither displace
        // another file of the package nor get deleted for it. With a null or empty filter, partial
        // files compete like the others.
        if (filter && !filter->empty() && data.partial) {
            const bool wanted = filter->count(WideToAnsi(GetTargetFullName(data.packageName))) != 0;
            if (wanted && data.kind == IPackageFilesStorage::KindMsiz) continue;
            if (!wanted && data.kind == IPackageFilesStorage::KindDelta) continue;
        }
        // The key has neither version nor description, so a-1.msi, a-2.msiz and a~x-2.msi all
        // compete for the one entry "a".
        const std::string key = data.packageName.GetName();
        const auto found = result->find(key);
        if (found == result->end()) {
            result->emplace(key, data);
            continue;
        }
        FileData& existing = found->second;
        if (existing.packageName.GetVersion() == data.packageName.GetVersion()) {
            if (existing.partial && data.partial) {
                result->erase(found);
            } else if (data.kind == IPackageFilesStorage::KindMsi || existing.partial) {
                toDelete.push_back(existing.fileName);
                existing = data;
            } else {
                toDelete.push_back(data.fileName);
            }
        } else if (existing.packageName.GetVersion() < data.packageName.GetVersion()) {
            toDelete.push_back(existing.fileName);
            existing = data;
        } else {
            toDelete.push_back(data.fileName);
        }
    }
    return result;
}

std::shared_ptr<IPackageFilesStorage::FileMap> PackageFilesStorage::GetStoredFiles(
    const std::shared_ptr<const TargetFilter>& filter) {
    // The folder must end in a separator, since the search mask and the paths to delete are made
    // by plain concatenation.
    const std::wstring folder = GetTempDir();
    std::vector<ListedFile> files;
    for (const _wfinddata64i32_t& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::FilesOnly)) {
        files.push_back(ListedFile{entry.name, static_cast<uint64_t>(entry.size)});
    }
    // Deletes the added files when it goes out of scope, after the choice has been made over the
    // whole listing.
    ScopedDeleteFiles deleter;
    std::vector<std::wstring> toDelete;
    std::shared_ptr<FileMap> result = SelectStoredFiles(files, filter, toDelete);
    for (const std::wstring& name : toDelete) deleter.AddFile(folder + name);
    return result;
}

std::wstring GetStagedMsiPath(const PackageParsedName& target) { return GetTempMsiPath(target) + kStagedSuffix; }

void PackageFilesStorage::WriteChecked(const PackageParsedName& target,
                                       const std::function<void(const std::wstring&)>& write) {
    const std::wstring staged = GetStagedMsiPath(target);
    ScopedDeleteFiles onFailure;
    // Added before the write, so that a half-written file is removed too.
    onFailure.AddFile(staged);
    write(staged);
    // Throws on a mismatch, which skips the rename below.
    UpdateServerLib::RequireSignMatch(GetSignPath(target), root_->GetSignVerifier(), staged);
    Publish(staged, GetTempMsiPath(target));
    onFailure.Release();
}

bool PackageFilesStorage::ProcessPackage(const PackageParsedName& name, const DiffLib::WrittenFile* unpacked) {
    // The size and hash in unpacked matter to full packages only; for a delta they are ignored.
    return name.IsDelta() ? ApplyDelta(name) : UnpackPackage(name, unpacked);
}

bool PackageFilesStorage::ApplyDelta(const PackageParsedName& name) {
    // Declared outside the attempt, so the downloaded delta is deleted on success and on failure,
    // after the delta object is gone.
    ScopedDeleteFiles always;
    // The record names the package only; the reason is traced before it.
    const bool done = OrvoCommon::Attempt<std::exception>(kCategory, L"apply a delta", [&] {
        const std::wstring deltaPath = GetTempPackagePath(name);
        always.AddFile(deltaPath);
        const UpdateServerLib::CDeltaFile delta(deltaPath, root_->GetSignVerifier());

        // The source as named with the delta's description, else without one, else any installed
        // version with the from-version's number (a version-2 delta names the number only).
        const InstalledMsiFinder finder(root_->GetPackagesInfoStorage());
        PackageParsedName source = Plain(name, name.GetDescription(), true);
        std::wstring sourceMsi = finder.FindInstalledMsi(source.GetFullName());
        if (sourceMsi.empty() && !name.GetDescription().empty()) {
            source = Plain(name, std::string(), true);
            sourceMsi = finder.FindInstalledMsi(source.GetFullName());
        }
        PackageParsedName installed;
        if (sourceMsi.empty() &&
            finder.FindInstalledVersion(name.GetName(), name.GetFromVersion(), name.GetDescription(), installed)) {
            // The source takes the name actually found, so that the .sign looked up below belongs
            // to the .msi being read.
            source = installed;
            sourceMsi = finder.FindInstalledMsi(source.GetFullName());
        }
        if (sourceMsi.empty()) {
            throw unicore::exception(WideToAnsi(L"Не найден установленный пакет: ") + source.GetFullName());
        }
        const std::wstring sourceSign = GetSignPath(source);
        // The source is checked before it is used: against its own .sign when there is one,
        // otherwise against what the delta records about its source.
        if (Exists(sourceSign)) {
            UpdateServerLib::RequireSignMatch(sourceSign, root_->GetSignVerifier(), sourceMsi);
        } else {
            delta.CheckSourceFile(sourceMsi);
        }

        // The target drops the from-version but keeps the description, so a~x-2-from-1 is staged,
        // checked and published as a~x-2.
        WriteChecked(Plain(name, name.GetDescription(), false),
                     [&](const std::wstring& staged) { delta.Restore(sourceMsi, staged); });
    });
    if (!done) OrvoLog::Log<2>(kCategory) << L"Can't apply delta: " << name.GetFullNameW();
    return done;
}

bool PackageFilesStorage::UnpackPackage(const PackageParsedName& name, const DiffLib::WrittenFile* unpacked) {
    ScopedDeleteFiles always;
    const bool done = OrvoCommon::Attempt<std::exception>(kCategory, L"unpack a package", [&] {
        const std::wstring packed = GetTempPackagePath(name);
        always.AddFile(packed);
        const std::wstring staged = GetStagedMsiPath(name);
        ScopedDeleteFiles onFailure;
        // Added before the .sign is read, so that an .msi unpacked during the download is also
        // removed when the .sign is missing or bad.
        onFailure.AddFile(staged);
        // The description bounds the unpacking; its hash is compared with the one taken while the
        // output was written.
        const UpdateServerLib::CSignFile sign(GetSignPath(name), root_->GetSignVerifier());
        const UpdateServerLib::data_file_descr& described = sign.GetDescription();
        const DiffLib::WrittenFile written = unpacked ? *unpacked : UnpackPackageFile(packed, staged, described.size);
        // The hash name is compared first because written holds a SHA-256 only; a description with
        // another kind of hash is refused, even if the size fits.
        if (described.hash != SignUtility::kHashName || written.size != described.size ||
            written.sha256Hex != described.hash_value) {
            throw unicore::exception(WideToAnsi(L"Файл не совпадает со своим описанием: " + staged));
        }
        Publish(staged, GetTempMsiPath(name));
        // From here on the staged name is no longer this call's to delete.
        onFailure.Release();
    });
    if (!done) OrvoLog::Log<2>(kCategory) << L"Can't unpack: " << name.GetFullNameW();
    return done;
}

}  // namespace UpdateUtil
