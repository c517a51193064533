/*
 * Builds a version record for the program's own module in memory and answers the Windows
 * version-information calls from it. GetFileVersionInfoSizeW and GetFileVersionInfoW both go
 * through RecordFor, which matches the path, reads the shared state under its mutex and serialises
 * a new record with BuildRecord. VerQueryValueW works on the caller's copy of those bytes, without
 * the shared state, and returns pointers into that copy. Callers ask for the size, copy, then
 * query. The testing functions change the shared state, so a change between the first two calls
 * can alter the record's length.
 */
#include "platform/resources/version.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/errors.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"

#ifndef ORVO_VERSION_MAJOR
// Fallbacks for a build that passes no version. Only MAJOR is tested, so a build that defines it
// must define the other three as well.
#define ORVO_VERSION_MAJOR 0
#define ORVO_VERSION_MINOR 0
#define ORVO_VERSION_PATCH 0
#define ORVO_VERSION_TWEAK 0
#endif

namespace {

// Layout of a record (every field 4-byte aligned):
//   DWORD magic, DWORD total size, VS_FIXEDFILEINFO,
//   DWORD translation count, count x (WORD language, WORD code page),
//   DWORD string count, count x (DWORD key units, DWORD value units, key, value),
// keys being "<lang><codepage>\<name>" and both texts NUL-terminated wchar_t.
constexpr DWORD kMagic = 0x5352564Fu;
// This pair is also spelled out in BuildRecord's key prefix "041904b0" (0x04b0 is 1200); change
// them together.
constexpr WORD kLanguage = 0x0419;
constexpr WORD kCodePage = 1200;

// What the next record is built from; the mutex guards the other fields.
struct VersionState {
    std::mutex mutex;
    bool present = true;
    bool fixed_info = true;  // false: the fixed block is left empty (no signature)
    platform::ModuleVersion version = platform::BuildVersion();
    std::vector<std::pair<WORD, WORD>> translations{{kLanguage, kCodePage}};
};

// Left alive until the process ends, so that a query made from a static destructor still finds a
// usable mutex.
VersionState& State() {
    static VersionState* state = new VersionState;  // never destroyed
    return *state;
}

// Writes in the machine's own byte order, which VerQueryValueW reads back the same way.
void PutDword(std::vector<unsigned char>& out, DWORD v) {
    size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(&out[at], &v, 4);
}

// Writes text.size() + 1 units, taking the NUL from c_str(); BuildRecord stores the same count
// ahead of the text.
void PutWide(std::vector<unsigned char>& out, const std::wstring& text) {
    size_t at = out.size();
    out.resize(at + (text.size() + 1) * sizeof(wchar_t), 0);
    std::memcpy(&out[at], text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// Appends the fields in exactly the order in which VerQueryValueW walks them, so a change of
// layout must be made in both.
std::vector<unsigned char> BuildRecord(const platform::ModuleVersion& v, bool withFixedInfo,
                                       const std::vector<std::pair<WORD, WORD>>& translations,
                                       const std::wstring& fileName) {
    std::vector<unsigned char> out;
    PutDword(out, kMagic);
    PutDword(out, 0);  // total size, patched below
    VS_FIXEDFILEINFO fixed;
    std::memset(&fixed, 0, sizeof(fixed));
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = static_cast<DWORD>(v.major) << 16 | v.minor;
    fixed.dwFileVersionLS = static_cast<DWORD>(v.patch) << 16 | v.build;
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_APP;
    // The block is zeroed but keeps its space, so later offsets do not move; VerQueryValueW
    // notices the missing signature.
    if (!withFixedInfo) std::memset(&fixed, 0, sizeof(fixed));
    size_t at = out.size();
    out.resize(at + sizeof(fixed));
    std::memcpy(&out[at], &fixed, sizeof(fixed));
    PutDword(out, static_cast<DWORD>(translations.size()));
    // Language in the low half, code page in the high half: 0x0419 and 1200 make 0x04B00419.
    for (const auto& t : translations) PutDword(out, static_cast<DWORD>(t.first) | static_cast<DWORD>(t.second) << 16);

    std::wstring versionText = std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L"." +
                               std::to_wstring(v.patch) + L"." + std::to_wstring(v.build);
    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", L"Quillbrae"},    {L"FileDescription", L"Orvo update notifier"},
        {L"FileVersion", versionText},     {L"InternalName", fileName},
        {L"LegalCopyright", L"Quillbrae"}, {L"OriginalFilename", fileName},
        {L"ProductName", L"Orvo"},         {L"ProductVersion", versionText},
    };
    PutDword(out, static_cast<DWORD>(sizeof(strings) / sizeof(strings[0])));
    for (const auto& s : strings) {
        // The prefix is fixed, so string keys stay the same when a test replaces the translation
        // table.
        std::wstring key = std::wstring(L"041904b0\\") + s.first;
        // Both counts include the NUL and so are at least 1; VerQueryValueW rejects a count of 0.
        PutDword(out, static_cast<DWORD>(key.size() + 1));
        PutDword(out, static_cast<DWORD>(s.second.size() + 1));
        PutWide(out, key);
        PutWide(out, s.second);
    }
    // The size is known only now; it replaces the placeholder at offset 4.
    DWORD total = static_cast<DWORD>(out.size());
    std::memcpy(&out[4], &total, 4);
    return out;
}

// The program's record for this path, or nothing (with the last error set).
std::optional<std::vector<unsigned char>> RecordFor(LPCWSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    std::wstring path(fileName);
    std::wstring own = platform::ModulePath();
    // The comparison is exact: another spelling of the same file, by case or by a relative path,
    // counts as a different file.
    if (own.empty() || path != own) {
        struct stat st;
        // The file is looked up just to choose between the two error codes.
        SetLastError(stat(platform::OsPath(path).c_str(), &st) == 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                                    : ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    VersionState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.present) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return std::nullopt;
    }
    // Without a separator the whole path serves as the file name.
    size_t slash = own.find_last_of(L"\\/");
    return BuildRecord(s.version, s.fixed_info, s.translations,
                       slash == std::wstring::npos ? own : own.substr(slash + 1));
}

}  // namespace

namespace platform {

ModuleVersion BuildVersion() {
    return ModuleVersion{ORVO_VERSION_MAJOR, ORVO_VERSION_MINOR, ORVO_VERSION_PATCH, ORVO_VERSION_TWEAK};
}

// Also brings back a record dropped by RemoveModuleVersionForTesting.
void SetModuleVersionForTesting(const ModuleVersion& version) {
    VersionState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.present = true;
    s.version = version;
}

void RemoveModuleVersionForTesting() {
    VersionState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.present = false;
}

void SetModuleFixedInfoForTesting(bool present) {
    VersionState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fixed_info = present;
}

void SetModuleTranslationsForTesting(const std::vector<std::pair<WORD, WORD>>& translations) {
    VersionState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.translations = translations;
}

// Each step takes the mutex itself, and std::mutex is not recursive, so this must not be called
// with it held.
void RestoreModuleVersionForTesting() {
    SetModuleVersionForTesting(BuildVersion());
    SetModuleFixedInfoForTesting(true);
    SetModuleTranslationsForTesting({{kLanguage, kCodePage}});
}

}  // namespace platform

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    // Cleared before the lookup, so it is 0 on failure too.
    if (handle) *handle = 0;
    auto record = RecordFor(fileName);
    if (!record) return 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(record->size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD len, LPVOID data) {
    if (!data || len == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto record = RecordFor(fileName);
    if (!record) return FALSE;
    size_t n = record->size() < len ? record->size() : len;
    std::memcpy(data, record->data(), n);
    // The shortened copy gets its own length at bytes 4 to 7, so VerQueryValueW stops at its end:
    // with len 200, a longer record's copy says 200.
    if (n < record->size() && n >= 8) {
        DWORD total = static_cast<DWORD>(n);  // the copy knows where it ends
        std::memcpy(static_cast<unsigned char*>(data) + 4, &total, 4);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// No block size is passed in, so bounds are checked against the total stored in the record.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT len) {
    if (!block || !subBlock || !buffer) return FALSE;
    const auto* base = static_cast<const unsigned char*>(block);
    DWORD magic, total;
    std::memcpy(&magic, base, 4);
    std::memcpy(&total, base + 4, 4);
    // The smallest record is 68 bytes: 8 of header, 52 of fixed information and two 4-byte counts.
    if (magic != kMagic || total < 8 + sizeof(VS_FIXEDFILEINFO) + 8) return FALSE;
    size_t pos = 8;
    const size_t fixedAt = pos;
    pos += sizeof(VS_FIXEDFILEINFO);

    std::wstring query(subBlock);
    for (auto& c : query) {
        if (c == L'/') c = L'\\';
    }
    if (query.empty() || query == L"\\") {
        // A record without the fixed block (no signature) has no root value.
        DWORD signature;
        std::memcpy(&signature, base + fixedAt, 4);
        if (signature != VS_FFI_SIGNATURE) {
            if (len) *len = 0;
            return FALSE;
        }
        *buffer = const_cast<unsigned char*>(base + fixedAt);
        if (len) *len = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    DWORD translations;
    std::memcpy(&translations, base + pos, 4);
    pos += 4;
    // The last 4 bytes are the string count read further down. With one translation pos is 64, so
    // total must reach 72.
    if (pos + static_cast<size_t>(translations) * 4 + 4 > total) return FALSE;
    if (platform::AsciiEqualNoCase(query, L"\\VarFileInfo\\Translation")) {
        if (translations == 0) return FALSE;
        *buffer = const_cast<unsigned char*>(base + pos);
        if (len) *len = translations * 4;
        return TRUE;
    }
    pos += static_cast<size_t>(translations) * 4;
    static const std::wstring kPrefix = L"\\StringFileInfo\\";
    if (query.size() <= kPrefix.size() || !platform::AsciiEqualNoCase(query.substr(0, kPrefix.size()), kPrefix))
        return FALSE;
    // Language, code page and name stay together, as in the stored keys, e.g.
    // "041904b0\ProductName".
    std::wstring key = query.substr(kPrefix.size());
    DWORD strings;
    std::memcpy(&strings, base + pos, 4);
    pos += 4;
    for (DWORD i = 0; i < strings; ++i) {
        if (pos + 8 > total) return FALSE;
        DWORD keyUnits, valueUnits;
        std::memcpy(&keyUnits, base + pos, 4);
        std::memcpy(&valueUnits, base + pos + 4, 4);
        pos += 8;
        // Widened before the sum, so that two large counts do not wrap at 32 bits where size_t is
        // wider.
        size_t bytes = (static_cast<size_t>(keyUnits) + valueUnits) * sizeof(wchar_t);
        // A key count of 0 would make keyUnits - 1 wrap below.
        if (keyUnits == 0 || valueUnits == 0 || pos + bytes > total) return FALSE;
        const auto* k = reinterpret_cast<const wchar_t*>(base + pos);
        const auto* v = reinterpret_cast<const wchar_t*>(base + pos + keyUnits * sizeof(wchar_t));
        if (platform::AsciiEqualNoCase(std::wstring(k, keyUnits - 1), key)) {
            *buffer = const_cast<wchar_t*>(v);
            if (len) *len = valueUnits;
            return TRUE;
        }
        pos += bytes;
    }
    return FALSE;
}

LANGID GetUserDefaultLangID() { return 0x0419; }
