#pragma once
// Package descriptions (the package_info XML of .info and .mark files, formats 1 and 2) and the
// tables of platforms, package kinds and format-1 category codes.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server_access/protocol/package_name.h"

class TiXmlElement;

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

// The readers of the description's elements, all on the direct children of package_info.
struct ItemAttribute {
    const char* name;
    bool required;
};
// One item of a list: its present attributes (decoded from UTF-8) and its text ("" when none).
struct PackageInfoItem {
    std::map<std::string, std::wstring> attributes;
    std::wstring text;
};
// Reads the listed attributes in order, then the text. Throws "Не найден обязательный аттрибут
// <name> в <item>" for a missing required attribute and "В тэге <item> не найдено значение" for
// a missing required text.
PackageInfoItem ReadItem(const TiXmlElement& item, const char* itemName, const std::vector<ItemAttribute>& attributes,
                         bool textRequired);
// The items named item, in document order, of the first child of root named list; none when
// there is no such list.
std::vector<PackageInfoItem> ReadItemList(const TiXmlElement& root, const char* list, const char* item,
                                          const std::vector<ItemAttribute>& attributes, bool textRequired);
// The text of the first child named name; throws "В файле описания пакета не найдена секция: "
// + name when there is none. An element without text gives "".
std::wstring ReadRequiredText(const TiXmlElement& root, const char* name);
// The same, "" when the element is absent.
std::wstring ReadOptionalText(const TiXmlElement& root, const char* name);

// Format 1: appends a (kind name, category name) pair for each category whose id is a code.
void AddKindCategories(PackageInfo& info);
// Format 1: platforms ["win32"], languages [("ru", "RU")].
void SetFormat1Defaults(PackageInfo& info);

}  // namespace V3
}  // namespace UpdateServerLib
