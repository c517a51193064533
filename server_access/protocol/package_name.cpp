/*
 * Checks package names, splits them into parts and builds names and file names back from those
 * parts. RefusalReason holds the rules once; CheckPackageFullName throws on its answer,
 * IsSafePackageFullName returns it as a yes or no, and ListedNameFilter logs it.
 * PackageParsedName::Parse looks at structure only and does not apply those rules, so a caller
 * that needs both must ask for both. MakePackageFileName goes the other way, composing the full
 * name, checking it and adding the extension.
 */
#include "server_access/protocol/package_name.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/exceptions.h"
#include "common/log.h"
#include "common/strings.h"

namespace UpdateServerLib {

namespace {

// Makes control bytes visible so that a refused name cannot break up the message that quotes it: a
// line feed becomes \x0A. The loop variable is unsigned because, as a signed char, a Cyrillic byte
// would be negative and pass for a control character.
std::string Shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The reason a text is refused, or "" when it is acceptable.
std::string RefusalReason(const std::string& text) {
    // The tests run in a fixed order and the first that fails gives the reason. This one also has
    // to precede the look at text[0].
    if (text.empty()) return WideToAnsi(L"пустое имя");
    // The package name is the text before the first "-" or "~" of a full name.
    if (text[0] == '-' || text[0] == '~') return WideToAnsi(L"пустое имя пакета");
    // An ASCII name is as long in UTF-8; another is measured there.
    const bool ascii = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
    // The ANSI length is tested first, so the conversion runs only for non-ASCII names within the
    // limit. 150 Cyrillic letters are 150 bytes in ANSI but 300 in UTF-8 and are refused; exactly
    // 200 bytes pass.
    if (text.size() > kMaxPackageFullNameBytes ||
        (!ascii && WideToUtf8(AnsiToWide(text)).size() > kMaxPackageFullNameBytes)) {
        return WideToAnsi(L"длиннее ") + std::to_string(kMaxPackageFullNameBytes) + WideToAnsi(L" байт в имени файла");
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "0x%02X", c);
            return WideToAnsi(L"управляющий символ ") + buffer;
        }
        switch (c) {
        case '/':
        case '\\':
        case ':':
        case '"':
        case '\'':
        case ' ':
        case '?':
        case '#':
        case '%': return WideToAnsi(L"недопустимый символ '") + static_cast<char>(c) + "'";
        default: break;
        }
    }
    // Single dots are needed by version numbers, so "3.0.1" passes and only adjacent dots, as in
    // "3..1", are refused.
    if (text.find("..") != std::string::npos) return WideToAnsi(L"недопустимая последовательность '..'");
    return std::string();
}

// What a refusal says before the name.
std::string RefusalPrefix(const std::string& reason) {
    return WideToAnsi(L"Недопустимое имя пакета (") + reason + "): ";
}

}  // namespace

void CheckPackageFullName(const std::string& text) {
    const std::string reason = RefusalReason(text);
    if (!reason.empty()) throw unicore::exception(RefusalPrefix(reason) + Shown(text));
}

bool IsSafePackageFullName(const std::string& text) { return RefusalReason(text).empty(); }

bool ListedNameFilter::Accept(const std::string& name) {
    const std::string reason = RefusalReason(name);
    if (reason.empty()) return true;
    // insert reports whether the name is new to the set, which limits the record to the first
    // refusal; later ones still return false.
    if (refused_.insert(name).second) {
        // The reason is ANSI; the name keeps the answer's encoding.
        OrvoLog::Log<2>(category_) << AnsiToWide(RefusalPrefix(reason))
                                   << (utf8_ ? Utf8ToWide(Shown(name)) : AnsiToWide(Shown(name)));
    }
    return false;
}

namespace V3 {

// --- PackageVersion ---

PackageVersion::PackageVersion(const std::string& text) {
    // Splits at the first "~", so "3.0.1~rc~2" gives number "3.0.1" and suffix "rc~2".
    const size_t tilde = text.find('~');
    if (tilde == std::string::npos) {
        number = text;
    } else {
        number = text.substr(0, tilde);
        suffix = text.substr(tilde + 1);
    }
}

std::string PackageVersion::ToString() const { return suffix.empty() ? number : number + "~" + suffix; }

// The suffix takes no part, so "3.0~a" == "3.0~b" holds. The six operators rest on this, and an
// ordered container keyed by PackageVersion would treat the two as one key. Compare ToString()
// results where the suffix matters.
int PackageVersion::Compare(const PackageVersion& other) const {
    return NaturalCompare(AnsiToWide(number), AnsiToWide(other.number));
}

bool PackageVersion::operator>=(const PackageVersion& other) const { return Compare(other) >= 0; }
bool PackageVersion::operator<=(const PackageVersion& other) const { return Compare(other) <= 0; }
bool PackageVersion::operator==(const PackageVersion& other) const { return Compare(other) == 0; }
bool PackageVersion::operator<(const PackageVersion& other) const { return !(*this >= other); }
bool PackageVersion::operator>(const PackageVersion& other) const { return !(*this <= other); }
bool PackageVersion::operator!=(const PackageVersion& other) const { return !(*this == other); }

// --- PackageParsedName ---

PackageParsedName::PackageParsedName(const std::string& name_, const std::string& description_,
                                     const PackageVersion& version_)
    : name(name_), description(description_), version(version_), delta(false) {}

// The choice of constructor sets delta, not the content of fromVersion, so an empty source version
// still makes a delta package.
PackageParsedName::PackageParsedName(const std::string& name_, const std::string& description_,
                                     const PackageVersion& version_, const PackageVersion& fromVersion_)
    : name(name_), description(description_), version(version_), fromVersion(fromVersion_), delta(true) {}

PackageParsedName PackageParsedName::Parse(const std::string& fullName) {
    try {
        // The first "-" ends the name part, so neither name nor description can contain one.
        // "shell~ru-3.0.2-from-3.0.1" splits into "shell~ru" and "3.0.2-from-3.0.1"; the former
        // gives name "shell" and description "ru", the latter version "3.0.2" and rest
        // "from-3.0.1". Empty parts are not refused: "shell-" parses with an empty version.
        const size_t dash = fullName.find('-');
        if (dash == std::string::npos) throw unicore::exception(WideToAnsi(L"нет знака '-'"));
        const std::string namePart = fullName.substr(0, dash);
        const std::string versionPart = fullName.substr(dash + 1);

        std::string name = namePart;
        std::string description;
        const size_t tilde = namePart.find('~');
        if (tilde != std::string::npos) {
            name = namePart.substr(0, tilde);
            description = namePart.substr(tilde + 1);
        }

        const size_t versionDash = versionPart.find('-');
        if (versionDash == std::string::npos) {
            return PackageParsedName(name, description, PackageVersion(versionPart));
        }
        const std::string versionText = versionPart.substr(0, versionDash);
        const std::string rest = versionPart.substr(versionDash + 1);
        const size_t fromDash = rest.find('-');
        if (fromDash == std::string::npos) {
            throw unicore::exception(WideToAnsi(L"нет второго знака '-' в версии дельта-пакета"));
        }
        // The comparison covers the whole word between the two dashes, so "fro" and "fromx" are
        // refused as well.
        if (rest.compare(0, fromDash, "from") != 0 || fromDash != 4) {
            throw unicore::exception(WideToAnsi(L"нет слова from в версии дельта-пакета"));
        }
        return PackageParsedName(name, description, PackageVersion(versionText),
                                 PackageVersion(rest.substr(fromDash + 1)));
    } catch (const std::exception& e) {
        // The throws above carry just the reason; the full name is added here, once for each of
        // them.
        throw unicore::exception(WideToAnsi(L"Невозможно разобрать полное имя пакета (") + e.what() + "): " + fullName);
    }
}

std::string PackageParsedName::GetNameWithDescription() const {
    return description.empty() ? name : name + "~" + description;
}

// Reverses Parse, except that a "~" with nothing after it is not written back: "shell~-1" comes
// out as "shell-1".
std::string PackageParsedName::GetFullName() const {
    std::string out = GetNameWithDescription() + "-" + version.ToString();
    if (delta) out += "-from-" + fromVersion.ToString();
    return out;
}

std::wstring PackageParsedName::GetFullNameW() const { return AnsiToWide(GetFullName()); }

// --- file kinds ---

const std::map<uint32_t, std::wstring>& PackageFileExtensions() {
    static const std::map<uint32_t, std::wstring> extensions = {
        {PackageFileInfo, L".info"},
        {PackageFileSign, L".sign"},
        {PackageFileMsiz, L".msiz"},
        {PackageFileDelta, L".delta"},
    };
    return extensions;
}

PackageParsedName MakeDeltaPackageName(const PackageParsedName& target, const PackageParsedName& source) {
    if (target.name != source.name) {
        throw unicore::exception(WideToAnsi(L"Запрошено имя дельта-пакета для разных пакетов"));
    }
    if (target.description != source.description) {
        throw unicore::exception(WideToAnsi(L"Запрошено имя дельта-пакета для разных пакетов(отличается описание)"));
    }
    // A full name has room for one source version, so a delta cannot serve as either end. The
    // versions are not compared; target "3.0.2" with source "3.0.1" gives "-3.0.2-from-3.0.1", and
    // the caller is responsible for the direction.
    if (target.delta || source.delta) {
        throw unicore::exception(WideToAnsi(L"Запрошено имя дельта-пакета для неполных пакетов"));
    }
    return PackageParsedName(target.name, target.description, target.version, source.version);
}

}  // namespace V3

std::wstring MakePackageFileName(const V3::PackageDownloadInfo& info) {
    const auto& extensions = V3::PackageFileExtensions();
    const auto found = extensions.find(info.fileType);
    if (found == extensions.end()) throw unicore::exception("MakePackageFileName() unknown package file type");
    // The fields of parsedName are public and may not have come from Parse, so the check is made
    // on the composed name. The length limit applies before the extension is added.
    CheckPackageFullName(info.parsedName.GetFullName());
    return info.parsedName.GetFullNameW() + found->second;
}

}  // namespace UpdateServerLib
