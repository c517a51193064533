/*
 * Builds an in-memory index of installed packages by walking a folder tree and verifying each
 * .mark description found there. Construction runs a full scan, and a rescan starts again from an
 * empty index. Lookups read only the index, so changes on disk stay unseen until the next rescan.
 */
#include "server_access/protocol/existing_repository.h"

#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/strings.h"

namespace UpdateServerLib {
namespace V3 {

namespace {

const wchar_t kCategory[] = L"ExistingRepository";

// An empty folder stays empty, so the scan patterns remain relative; adding a backslash would
// point them at the drive's root.
std::wstring WithSeparator(const std::wstring& folder) {
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder;
    return folder + L"\\";
}

}  // namespace

ExistingRepository::ExistingRepository(const std::wstring& folder_, const SignUtility::CSignVerifier* verifier_)
    : verifier(verifier_), folder(WithSeparator(folder_)) {
    Rescan();
}

// Clearing comes first because Scan only ever raises a version: a package downgraded on disk from
// 2 to 1 would otherwise stay at 2.
void ExistingRepository::Rescan() {
    index.clear();
    Scan(folder);
}

// dir must be empty or end with a separator, since patterns and paths are formed by plain
// concatenation.
void ExistingRepository::Scan(const std::wstring& dir) {
    for (const auto& entry : EnumFiles::EnumSubFiles(dir + L"*.mark", EnumFiles::FilesOnly)) {
        const std::wstring path = dir + entry.name;
        // The record names the file and the cause (the size bound, the signature, the format).
        try {
            if (!verifier) throw unicore::exception("no signature verifier");
            // Read once; what is parsed is what was verified.
            auto mark = std::make_shared<InfoFile>(ReadWholeFile(path), *verifier, true);
            const std::string& name = mark->GetParsedName().name;
            const PackageVersion& version = mark->GetParsedName().version;
            const auto found = index.find(name);
            if (found == index.end()) {
                index.emplace(name, mark);
            } else {
                const PackageVersion& kept = found->second->GetParsedName().version;
                // An equal version matches neither branch, so the first mark found stays without a
                // log line.
                if (version > kept) {
                    found->second = mark;
                } else if (version < kept) {
                    OrvoLog::Log<2>(kCategory) << WideToAnsi(L"Mark < оставлен") << name << " " << kept.ToString()
                                               << WideToAnsi(L", игнорируется ") << version.ToString() << " : " << path;
                }
            }
        } catch (const std::exception& e) {
            // Caught per file, so one bad mark doesn't end the scan.
            OrvoLog::Log<2>(kCategory) << WideToAnsi(L"Mark x ошибка обработки ") << dir << entry.name << L" ("
                                       << e.what() << L")";
        }
    }
    for (const auto& entry : EnumFiles::EnumSubFiles(dir + L"*", EnumFiles::DirectoriesOnly)) {
        Scan(dir + entry.name + L"\\");
    }
}

std::pair<PackageVersion, PackageVersion> ExistingRepository::Find(const std::string& fullName) const {
    // Parsed before the lookup, so a bad name throws even when the index is empty.
    const PackageParsedName parsed = PackageParsedName::Parse(fullName);
    const auto found = index.find(parsed.name);
    if (found == index.end()) return std::make_pair(PackageVersion(), PackageVersion());
    return std::make_pair(parsed.version, found->second->GetParsedName().version);
}

}  // namespace V3
}  // namespace UpdateServerLib
