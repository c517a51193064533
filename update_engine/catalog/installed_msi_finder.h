#pragma once
// Installed packages as .msi files anywhere below the repository's install folder (the folder
// is created when absent): the file of one exact package version, or the highest installed
// version of a package. Lookups read the folder only and keep no state. The names asked for
// pass the shared package-name check first (its unicore::exception).
#include <string>
#include <vector>

#include "server_access/protocol/package_name.h"

namespace UpdateUtil {

class IPackagesInfoStorage;

// Versions of one package in ascending order. Throws std::runtime_error when the two names
// or descriptions differ.
bool PackageVersionLess(const UpdateServerLib::V3::PackageParsedName& a,
                        const UpdateServerLib::V3::PackageParsedName& b);

class InstalledMsiFinder {
public:
    explicit InstalledMsiFinder(IPackagesInfoStorage* storage) : storage(storage) {}

    // The path of the first file named fullName + ".msi": in a folder's own files first, then
    // in its subfolders in listing order; "" when there is none.
    std::wstring FindInstalledMsi(const std::string& fullName) const;
    // The highest installed version of the package (files whose stem parses as a full name with
    // exactly that name part); false, out untouched, when none is installed. A matching stem
    // that is no full name throws the parser's unicore::exception, two descriptions of one name
    // the runtime error of PackageVersionLess.
    bool FindLatestInstalled(const std::string& packageName, UpdateServerLib::V3::PackageParsedName& out) const;

    // The installed package of that name whose version number equals version's (whatever its
    // suffix: a delta from 2.9 has the source 2.9~b), the one with the given description first;
    // false, out untouched, when none is installed. Throws as FindLatestInstalled.
    bool FindInstalledVersion(const std::string& packageName, const UpdateServerLib::V3::PackageVersion& version,
                              const std::string& description, UpdateServerLib::V3::PackageParsedName& out) const;

    // folder ends with a backslash; pattern is a file name pattern.
    static bool FindFileRecursive(const std::wstring& folder, const std::string& pattern, std::wstring& out);
    static void CollectInstalledMsi(const std::wstring& folder, const std::string& packageName,
                                    std::vector<UpdateServerLib::V3::PackageParsedName>& out);

private:
    IPackagesInfoStorage* storage;  // not owned; the lookups do not need it
};

}  // namespace UpdateUtil
