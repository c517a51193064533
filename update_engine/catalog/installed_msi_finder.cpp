/*
 * Looks up installed packages by walking the install folder tree and reading name, version and
 * description from the .msi file names. The exact lookup stops at the first match, while the two
 * version lookups first gather every candidate of the package from the whole tree and then choose
 * among them. Names are checked before they become part of a search pattern. Folder paths carry a
 * trailing backslash throughout, since patterns and subfolder names are appended directly.
 */
#include "update_engine/catalog/installed_msi_finder.h"

#include <algorithm>
#include <stdexcept>

#include "common/fs_helpers.h"
#include "common/strings.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

namespace {

using UpdateServerLib::V3::PackageParsedName;

std::vector<std::wstring> Subfolders(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::DirectoriesOnly)) {
        names.push_back(folder + entry.name + L"\\");
    }
    return names;
}

}  // namespace

// Both checks run before the versions are compared, so a sort over mixed descriptions can end in
// an exception instead of an order.
bool PackageVersionLess(const PackageParsedName& a, const PackageParsedName& b) {
    if (a.GetName() != b.GetName()) {
        throw std::runtime_error(WideToAnsi(L"Запрошено имя дельта-пакета для разных пакетов"));
    }
    if (a.GetDescription() != b.GetDescription()) {
        throw std::runtime_error(WideToAnsi(L"Запрошено имя дельта-пакета для разных пакетов(отличается описание)"));
    }
    return a.GetVersion() < b.GetVersion();
}

bool InstalledMsiFinder::FindFileRecursive(const std::wstring& folder, const std::string& pattern, std::wstring& out) {
    const std::string narrowFolder = WideToAnsi(folder);
    const auto files = EnumFiles::EnumSubFiles(narrowFolder + pattern, EnumFiles::FilesOnly);
    if (!files.empty()) {
        // Written only on a match, so a failed search through all subfolders leaves out as it was.
        out = folder + AnsiToWide(files.front().name);
        return true;
    }
    for (const std::wstring& sub : Subfolders(folder)) {
        if (FindFileRecursive(sub, pattern, out)) return true;
    }
    return false;
}

void InstalledMsiFinder::CollectInstalledMsi(const std::wstring& folder, const std::string& packageName,
                                             std::vector<PackageParsedName>& out) {
    const std::string narrowFolder = WideToAnsi(folder);
    for (const auto& file : EnumFiles::EnumSubFiles(narrowFolder + packageName + "*.msi", EnumFiles::FilesOnly)) {
        PackageParsedName parsed = PackageParsedName::Parse(GetFileNameOfPath(std::string(file.name)));
        // The wildcard is wider than the name: asking for "Foo" also lists "FooBar" files, which
        // are dropped here, though only after their names have been parsed.
        if (parsed.GetName() == packageName) out.push_back(parsed);
    }
    for (const std::wstring& sub : Subfolders(folder)) CollectInstalledMsi(sub, packageName, out);
}

std::wstring InstalledMsiFinder::FindInstalledMsi(const std::string& fullName) const {
    UpdateServerLib::CheckPackageFullName(fullName);
    std::wstring path;
    return FindFileRecursive(GetInstallDir(), fullName + ".msi", path) ? path : std::wstring();
}

bool InstalledMsiFinder::FindLatestInstalled(const std::string& packageName, PackageParsedName& out) const {
    UpdateServerLib::CheckPackageFullName(packageName);
    std::vector<PackageParsedName> found;
    CollectInstalledMsi(GetInstallDir(), packageName, found);
    if (found.empty()) return false;
    // With a single candidate nothing is compared; with more, ascending order puts the highest
    // version last.
    std::sort(found.begin(), found.end(), PackageVersionLess);
    out = found.back();
    return true;
}

bool InstalledMsiFinder::FindInstalledVersion(const std::string& packageName,
                                              const UpdateServerLib::V3::PackageVersion& version,
                                              const std::string& description, PackageParsedName& out) const {
    UpdateServerLib::CheckPackageFullName(packageName);
    std::vector<PackageParsedName> found;
    CollectInstalledMsi(GetInstallDir(), packageName, found);
    const PackageParsedName* chosen = nullptr;
    for (const PackageParsedName& one : found) {
        if (!(one.GetVersion() == version)) continue;
        if (one.GetDescription() == description) {
            chosen = &one;
            break;
        }
        // Keeps the first file of the right version as a fallback while the loop goes on looking
        // for the exact description. The pointer stays valid because found no longer grows.
        if (!chosen) chosen = &one;
    }
    if (!chosen) return false;
    out = *chosen;
    return true;
}

}  // namespace UpdateUtil
