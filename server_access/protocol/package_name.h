#pragma once
// Package full names: name[~description]-version[-from-fromversion], their versions, the
// download record and the package file names. Narrow texts are ANSI (Windows-1251) and
// case-sensitive.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace UpdateServerLib {

// The longest full name the check lets through, in bytes of its file-name form (UTF-8): the
// repository adds at most an extension and a suffix (".delta.payload", ".info.current", ...)
// to it, and a file name holds 255 bytes.
const size_t kMaxPackageFullNameBytes = 200;

// The one check for package names that come from outside the process (server answers, file
// names, descriptions) before they become part of a path or a URL. Refuses an empty text, an
// empty package name (a text that begins with "-" or "~"), a text longer than
// kMaxPackageFullNameBytes as a file name, path separators ("/", "\"), "..", ":", control
// characters and NUL, quotes (" and '), and the characters that change a URL or a request line
// (blank, "?", "#", "%"). Throws unicore::exception "Недопустимое имя пакета (<reason>): <name>",
// control bytes of the name shown as \xNN. Applies to a full name or any part of one.
void CheckPackageFullName(const std::string& text);
// The same check as a yes/no answer.
bool IsSafePackageFullName(const std::string& text);

// The check for the names one answer lists: a refused name is left out with one ERROR record of
// the category, "Недопустимое имя пакета (<reason>): <name>", however often the answer lists it.
// One filter per answer read, so a name is reported once in each synchronisation.
class ListedNameFilter {
public:
    // utf8: the names are UTF-8 (version 3) rather than ANSI (version 2), for the record.
    ListedNameFilter(const wchar_t* category, bool utf8) : category_(category), utf8_(utf8) {}
    bool Accept(const std::string& name);

private:
    const wchar_t* category_;
    bool utf8_;
    std::set<std::string> refused_;
};

namespace V3 {

// number[~suffix]; compared on the number only, in natural order.
class PackageVersion {
public:
    PackageVersion() = default;
    explicit PackageVersion(const std::string& text);

    std::string ToString() const;
    const std::string& GetNumber() const { return number; }
    const std::string& GetSuffix() const { return suffix; }
    bool IsEmpty() const { return number.empty() && suffix.empty(); }

    bool operator==(const PackageVersion& other) const;
    bool operator!=(const PackageVersion& other) const;
    bool operator<(const PackageVersion& other) const;
    bool operator<=(const PackageVersion& other) const;
    bool operator>(const PackageVersion& other) const;
    bool operator>=(const PackageVersion& other) const;

    std::string suffix;
    std::string number;

private:
    int Compare(const PackageVersion& other) const;
};

class PackageParsedName {
public:
    PackageParsedName() = default;
    // A full package.
    PackageParsedName(const std::string& name, const std::string& description, const PackageVersion& version);
    // A delta package from fromVersion to version.
    PackageParsedName(const std::string& name, const std::string& description, const PackageVersion& version,
                      const PackageVersion& fromVersion);

    // Throws unicore::exception "Невозможно разобрать полное имя пакета (<reason>): <full name>".
    static PackageParsedName Parse(const std::string& fullName);

    std::string GetNameWithDescription() const;
    std::string GetFullName() const;
    std::wstring GetFullNameW() const;

    const std::string& GetName() const { return name; }
    const std::string& GetDescription() const { return description; }
    const PackageVersion& GetVersion() const { return version; }
    const PackageVersion& GetFromVersion() const { return fromVersion; }
    bool IsDelta() const { return delta; }

    std::string name;
    std::string description;
    PackageVersion version;
    PackageVersion fromVersion;
    bool delta = false;
};

// Which file of a package.
enum PackageFileType : uint32_t {
    PackageFileInfo = 0,   // ".info"
    PackageFileSign = 1,   // ".sign"
    PackageFileMsiz = 2,   // ".msiz"
    PackageFileDelta = 3,  // ".delta"
};

// The extension of each file kind.
const std::map<uint32_t, std::wstring>& PackageFileExtensions();

struct PackageDownloadInfo {
    PackageDownloadInfo() = default;
    PackageDownloadInfo(const PackageParsedName& name, uint32_t kind) : parsedName(name), fileType(kind) {}

    PackageParsedName parsedName;
    std::vector<std::string> list;
    uint32_t fileType = PackageFileInfo;
};

// The delta package that turns source into target.
PackageParsedName MakeDeltaPackageName(const PackageParsedName& target, const PackageParsedName& source);

}  // namespace V3

// The package's file name: full name + extension of the kind ("shell~ru-3.0.1.info"). The full
// name passes CheckPackageFullName first; an unknown kind throws
// "MakePackageFileName() unknown package file type".
std::wstring MakePackageFileName(const V3::PackageDownloadInfo& info);

}  // namespace UpdateServerLib
