#pragma once
// Package descriptions (the package_info XML of .info and .mark files, formats 1 and 2) and the
// tables of platforms, package kinds and format-1 category codes.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server_access/package_name.h"

namespace UpdateServerLib {
namespace V3 {

struct PackageRequirement {
    std::wstring name;
    std::wstring op = L"eq";
    bool forward = false;
};

// (id, name) pairs of categories and languages.
typedef std::pair<std::wstring, std::wstring> IdNamePair;

struct PackageInfo {
    std::string fullName;
    std::wstring fileName;
    std::wstring title;
    std::wstring issue;
    std::wstring issueDate;
    std::wstring author;
    std::vector<IdNamePair> categories;
    int32_t dataSize = 0;  // 0 until a data_size element is read
    std::wstring description;
    std::vector<std::wstring> features;
    std::vector<PackageRequirement> requirements;
    std::vector<std::wstring> platforms;
    std::vector<IdNamePair> languages;
    PackageParsedName parsedName;
};

enum PackagePlatform { PlatformWin32 = 0, PlatformLinuxWine = 1 };

enum PackageKind {
    KindHidden = 0,
    KindShell = 1,
    KindCity = 2,
    KindPlugin = 3,
    KindUpdateClient = 4,
    KindNone = 5,  // empty name
};

// The tables, filled before main and never changed.
const std::map<int, std::wstring>& PackagePlatformNames();
const std::map<int, std::wstring>& PackageKindNames();
// Format-1 category code -> kind.
const std::map<std::wstring, int>& KindCategoryCodes();

// "win32" for an unknown number.
std::wstring GetPlatformName(int platform);
// "" for an unknown number.
std::wstring GetPackageKindName(int kind);
bool HasCategory(const PackageInfo& info, const std::wstring& id);
bool IsPackageOfKind(const PackageInfo& info, int kind);

// Parses a description (UTF-8 XML). Returns the format: 1 for package_info version 2 (or none),
// 2 for version 3. Throws unicore::exception; a bad full name throws the name parser's error.
int ParsePackageInfo(const std::string& xml, PackageInfo& info, bool dataSizeOptional);

// Format 1: appends a (kind name, category name) pair for each category whose id is a code.
void AddKindCategories(PackageInfo& info);
// Format 1: platforms ["win32"], languages [("ru", "RU")].
void SetFormat1Defaults(PackageInfo& info);

}  // namespace V3
}  // namespace UpdateServerLib
