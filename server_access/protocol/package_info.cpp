/*
 * Turns package_info XML into a PackageInfo and answers questions about package kinds and
 * platforms from fixed tables. ParsePackageInfo drives the work: it parses the text, maps the
 * version attribute to a format, reads the elements both formats share, then calls the reader of
 * that format. Those readers get their lists through ReadItemList as PackageInfoItem records and
 * turn these into fields. For format 1, kind categories, platforms and languages are filled in
 * afterwards rather than read. Failures surface as exceptions, by which time the PackageInfo may
 * be partly filled.
 */
#include "server_access/protocol/package_info.h"

#include <climits>
#include <cstdlib>
#include <cwchar>

#include <tinyxml.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "common/xml_text.h"

namespace UpdateServerLib {
namespace V3 {

// An absent optional attribute gets no map entry, so callers can tell it from one that is present
// but empty. An empty value satisfies a required attribute, since only a null pointer counts as
// missing.
PackageInfoItem ReadItem(const TiXmlElement& item, const char* itemName, const std::vector<ItemAttribute>& attributes,
                         bool textRequired) {
    PackageInfoItem read;
    for (const ItemAttribute& spec : attributes) {
        const char* value = item.Attribute(spec.name);
        if (value) {
            read.attributes[spec.name] = Utf8ToWide(value);
        } else if (spec.required) {
            throw unicore::exception(WideToAnsi(L"Не найден обязательный аттрибут ") + spec.name + WideToAnsi(L" в ") +
                                     itemName);
        }
    }
    // TinyXML's GetText looks at the first child node only and gives null unless that is text, so
    // an element that opens with a child element counts as having no value.
    const char* text = item.GetText();
    if (!text && textRequired) {
        throw unicore::exception(WideToAnsi(L"В тэге ") + itemName + WideToAnsi(L" не найдено значение"));
    }
    if (text) read.text = Utf8ToWide(text);
    return read;
}

std::vector<PackageInfoItem> ReadItemList(const TiXmlElement& root, const char* list, const char* item,
                                          const std::vector<ItemAttribute>& attributes, bool textRequired) {
    std::vector<PackageInfoItem> items;
    const TiXmlElement* listElement = root.FirstChildElement(list);
    if (!listElement) return items;
    for (const TiXmlElement* e = listElement->FirstChildElement(item); e; e = e->NextSiblingElement(item)) {
        items.push_back(ReadItem(*e, item, attributes, textRequired));
    }
    return items;
}

std::wstring ReadRequiredText(const TiXmlElement& root, const char* name) {
    const TiXmlElement* e = root.FirstChildElement(name);
    if (!e) throw unicore::exception(WideToAnsi(L"В файле описания пакета не найдена секция: ") + name);
    const char* text = e->GetText();
    return text ? Utf8ToWide(text) : std::wstring();
}

std::wstring ReadOptionalText(const TiXmlElement& root, const char* name) {
    const TiXmlElement* e = root.FirstChildElement(name);
    const char* text = e ? e->GetText() : nullptr;
    return text ? Utf8ToWide(text) : std::wstring();
}

namespace {

[[noreturn]] void Fail(const std::string& message) { throw unicore::exception(message); }

// wcstol with base 10 (leading blanks and a sign, stops at the first other character, no digits
// gives 0), clamped to 32 bits as on the original platform.
int32_t ToLong32(const std::wstring& text) {
    // Where long has 64 bits, "3000000000" arrives whole and is clamped to 2147483647; where it
    // has 32, wcstol saturates by itself and the two checks change nothing.
    long value = std::wcstol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

// The package_info version attribute: 2 unless it begins with a number.
long ReadVersion(const TiXmlElement* root) {
    const char* text = root->Attribute("version");
    if (!text) return 2;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // strtol leaves end at text when it finds no digits, so "" and "beta" count as version 2,
    // while "3.1" stops at the dot and gives 3. A number such as "0" is returned as it is and
    // refused by ParsePackageInfo.
    if (end == text) return 2;
    if (value > INT32_MAX) value = INT32_MAX;  // a 32-bit long, as on the original platform
    if (value < INT32_MIN) value = INT32_MIN;
    return value;
}

std::wstring Attr(const PackageInfoItem& item, const char* name) {
    const auto found = item.attributes.find(name);
    return found == item.attributes.end() ? std::wstring() : found->second;
}

PackageRequirement MakeRequirement(const PackageInfoItem& item) {
    PackageRequirement r;
    r.name = item.text;
    const auto op = item.attributes.find("op");
    // The default applies only when op is absent; an empty op stays empty. Format 2 declares op as
    // required, so the default can take effect only in format 1.
    r.op = op == item.attributes.end() ? L"eq" : op->second;
    const auto fwd = item.attributes.find("fwd");
    r.forward = fwd != item.attributes.end() && fwd->second == L"true";
    return r;
}

// The order of the reads decides which missing element is reported first. Features, requirements
// and categories are appended, so pass a fresh PackageInfo, or entries of an earlier description
// stay in it.
void ReadCommonFields(const TiXmlElement* root, PackageInfo& info, bool dataSizeOptional) {
    info.fullName = WideToAnsi(ReadRequiredText(*root, "full_name"));
    info.parsedName = PackageParsedName::Parse(info.fullName);
    info.title = ReadRequiredText(*root, "title");
    info.issue = ReadRequiredText(*root, "issue");
    info.issueDate = ReadOptionalText(*root, "issue_date");
    info.author = ReadRequiredText(*root, "author");
    if (dataSizeOptional) {
        const std::wstring size = ReadOptionalText(*root, "data_size");
        // An absent or empty data_size leaves the field untouched. In the other branch a missing
        // element throws, while one without text gives 0 because ToLong32 finds no digits.
        if (!size.empty()) info.dataSize = ToLong32(size);
    } else {
        info.dataSize = ToLong32(ReadRequiredText(*root, "data_size"));
    }
    info.description = ReadRequiredText(*root, "description");
    for (const PackageInfoItem& item : ReadItemList(*root, "features", "feature", {}, false)) {
        if (!item.text.empty()) info.features.push_back(item.text);
    }
}

void ReadFormat1(const TiXmlElement* root, PackageInfo& info) {
    // Two passes over the same list put package requirements ahead of feature requirements,
    // whatever their order in the document. Entries without text are dropped here, whereas format
    // 2 throws for them.
    for (const char* kind : {"package", "feature"}) {
        for (const PackageInfoItem& item :
             ReadItemList(*root, "requirements", kind, {{"op", false}, {"fwd", false}}, false)) {
            if (!item.text.empty()) info.requirements.push_back(MakeRequirement(item));
        }
    }
    for (const PackageInfoItem& item : ReadItemList(*root, "categories", "category", {{"catid", true}}, false)) {
        info.categories.emplace_back(Attr(item, "catid"), item.text);
    }
    // A meta category's entry takes its metaid as id.
    for (const PackageInfoItem& item : ReadItemList(*root, "categories", "meta_category", {{"metaid", true}}, false)) {
        info.categories.emplace_back(Attr(item, "metaid"), item.text);
    }
    // Must follow both category loops, since it looks for codes among the entries they added.
    AddKindCategories(info);
    SetFormat1Defaults(info);
}

void ReadFormat2(const TiXmlElement* root, PackageInfo& info) {
    info.fileName = ReadRequiredText(*root, "file_name");
    for (const PackageInfoItem& item :
         ReadItemList(*root, "requirements", "requirement", {{"op", true}, {"fwd", false}}, true)) {
        info.requirements.push_back(MakeRequirement(item));
    }
    // Format 2 takes a category's name from the description attribute and ignores the element's
    // text, the reverse of format 1.
    for (const PackageInfoItem& item :
         ReadItemList(*root, "categories", "category", {{"id", true}, {"description", true}}, false)) {
        info.categories.emplace_back(Attr(item, "id"), Attr(item, "description"));
    }
    for (const PackageInfoItem& item :
         ReadItemList(*root, "package_platforms", "package_platform", {{"id", true}}, false)) {
        info.platforms.push_back(Attr(item, "id"));
    }
    for (const PackageInfoItem& item :
         ReadItemList(*root, "package_languages", "package_language", {{"id", true}}, true)) {
        info.languages.emplace_back(Attr(item, "id"), item.text);
    }
}

}  // namespace

const std::map<int, std::wstring>& PackagePlatformNames() {
    // A function-local static is built on the first call, so code running during static
    // initialisation finds the table filled whatever order the source files are initialised in.
    static const std::map<int, std::wstring> table = {{PlatformWin32, L"win32"}, {PlatformLinuxWine, L"linux_wine"}};
    return table;
}

const std::map<int, std::wstring>& PackageKindNames() {
    static const std::map<int, std::wstring> table = {
        {KindHidden, L"Hidden"},
        {KindShell, L"Shell"},
        {KindCity, L"City"},
        {KindPlugin, L"Plugin"},
        {KindUpdateClient, L"UpdateClient"},
        {KindNone, L""},
    };
    return table;
}

const std::map<std::wstring, int>& KindCategoryCodes() {
    static const std::map<std::wstring, int> table = {
        {L"000000Hidden", KindHidden},
        {L"003000Shell", KindShell},
        {L"002000DB", KindCity},
        {L"003000Plugins", KindPlugin},
        {L"700000UpdateClient", KindUpdateClient},
    };
    return table;
}

// Filled before main, as the tables are read without a lock afterwards.
namespace {
struct TablesInitialiser {
    TablesInitialiser() {
        PackagePlatformNames();
        PackageKindNames();
        KindCategoryCodes();
        PackageFileExtensions();
    }
} tablesInitialiser;
}  // namespace

std::wstring GetPlatformName(int platform) {
    const auto& table = PackagePlatformNames();
    const auto found = table.find(platform);
    return found == table.end() ? std::wstring(L"win32") : found->second;
}

std::wstring GetPackageKindName(int kind) {
    const auto& table = PackageKindNames();
    const auto found = table.find(kind);
    return found == table.end() ? std::wstring() : found->second;
}

bool HasCategory(const PackageInfo& info, const std::wstring& id) {
    for (const IdNamePair& category : info.categories) {
        if (category.first == id) return true;
    }
    return false;
}

// Compares category ids with the kind's name, L"Shell" for KindShell. Format 1 codes such as
// L"003000Shell" match through the pairs AddKindCategories appends. KindNone and unknown numbers
// give the empty name, which matches just a category with an empty id.
bool IsPackageOfKind(const PackageInfo& info, int kind) { return HasCategory(info, GetPackageKindName(kind)); }

void AddKindCategories(PackageInfo& info) {
    const auto& codes = KindCategoryCodes();
    // Collected apart because growing info.categories inside the loop would invalidate its
    // iterators. An entry (L"003000Shell", L"Tools") stays and yields (L"Shell", L"Tools") at the
    // end. A second call would append the pairs again, as the codes are still there.
    std::vector<IdNamePair> added;
    for (const IdNamePair& category : info.categories) {
        const auto found = codes.find(category.first);
        if (found != codes.end()) added.emplace_back(GetPackageKindName(found->second), category.second);
    }
    info.categories.insert(info.categories.end(), added.begin(), added.end());
}

void SetFormat1Defaults(PackageInfo& info) {
    info.platforms.assign(1, GetPlatformName(PlatformWin32));
    info.languages.assign(1, IdNamePair(L"ru", L"RU"));
}

int ParsePackageInfo(const std::string& xml, PackageInfo& info, bool dataSizeOptional) {
    TiXmlDocument document;
    // No row and column bookkeeping: nothing here reports them, and it is a good part of the
    // parse's cost.
    document.SetTabSize(0);
    OrvoCommon::ParseXmlText(document, xml);
    // Checked before any lookup: after a failed parse the tree may be incomplete, and a missing
    // section would be reported in place of the real cause.
    if (document.Error()) Fail(OrvoCommon::XmlParseErrorText(xml));

    const TiXmlElement* root = document.FirstChildElement("package_info");
    if (!root) Fail(WideToAnsi(L"В файле описания пакета не найдена секция package_info"));

    const long version = ReadVersion(root);
    int format = 0;
    if (version == 2) {
        format = 1;
    } else if (version == 3) {
        format = 2;
    } else {
        Fail(WideToAnsi(L"Не поддерживаемая версия info файла") + std::to_string(version));
    }

    // root points into document, which lives until the return. The readers copy texts into
    // strings, so nothing in info refers to the tree afterwards.
    ReadCommonFields(root, info, dataSizeOptional);
    if (format == 1) {
        ReadFormat1(root, info);
    } else {
        ReadFormat2(root, info);
    }
    return format;
}

}  // namespace V3
}  // namespace UpdateServerLib
