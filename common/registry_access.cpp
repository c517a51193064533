/*
 * Wraps registry handles in objects and turns status codes into exceptions, which some callers
 * replace with defaults. RegistryRead opens a key, queries it and closes it on destruction;
 * RegistryWrite creates the key first and hands the handle to that same base, so closing is
 * shared. Searches run through QueryFilter, with the two string filters decoding raw data before a
 * predicate sees it. The functions at the end build on these classes to open the settings keys and
 * look up registered paths, while the security attributes stand apart.
 */
#include "common/registry_access.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/fallback.h"
#include "common/fs_path.h"
#include "common/log.h"
#include "platform/base/errors.h"

namespace OrvoCommon {

const wchar_t kOrvoComClassId[] = L"{A7822101-6726-439D-BD18-6E93D29CCBC3}";
const wchar_t kOrvoCommonKey[] = L"Software\\Quillbrae\\Orvo\\Common";

namespace {

const wchar_t kCategory[] = L"Registry";
const char kNoKey[] = "no registry key";
const char kCantCreate[] = "can't create registry key";
const char kAbsent[] = "registry value is absent";

// The text of string data: whole wide units (a trailing part unit padded with zero bytes), up to
// the first NUL. Nothing beyond size bytes is read.
std::wstring TextOfData(const BYTE* data, DWORD size) {
    if (!data || size == 0) return std::wstring();
    // The size is rounded up to whole units. With a 2-byte wchar_t, 5 bytes give (5 + 1) / 2 = 3
    // units, the last half filled from the data and half zero. Copying into the vector also spares
    // the loop from reading wide characters at an unaligned address.
    std::vector<wchar_t> units((size + sizeof(wchar_t) - 1) / sizeof(wchar_t), L'\0');
    std::memcpy(units.data(), data, size);
    size_t length = 0;
    while (length < units.size() && units[length] != L'\0') ++length;
    return std::wstring(units.data(), length);
}

// A hive that is corrupt or cannot be read is worth an ERROR record with its reason, once for
// each reading of it that found it so: every read of it falls back.
void LogHiveProblem(HKEY root) {
    bool corrupt = false;
    std::string problem;
    if (!platform::TakeRegistryHiveReport(root, &corrupt, &problem)) return;
    OrvoLog::Log<2>(kCategory) << (corrupt ? L"Corrupt registry hive " : L"Unreadable registry hive ")
                               << platform::RegistryHivePath(root) << L": " << problem;
}

}  // namespace

RegistryRead::RegistryRead(HKEY root, const std::wstring& subkey) : key(nullptr) {
    const LSTATUS status = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) return;
    // Logged before the throw, because the exception carries only a fixed text and a caller that
    // falls back to a default would lose the reason.
    LogHiveProblem(root);
    throw std::runtime_error(kNoKey);
}

RegistryRead::~RegistryRead() {
    if (key) RegCloseKey(key);
}

DWORD RegistryRead::QueryDWORD(const std::wstring& name) const {
    // value starts at 0 so that data shorter than 4 bytes leaves the remaining bytes zero. Longer
    // data does not fit in size, the query fails, and the value counts as absent.
    DWORD value = 0, type = 0, size = sizeof(value);
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        throw std::runtime_error(kAbsent);
    }
    return value;
}

std::wstring RegistryRead::QueryString(const std::wstring& name) const {
    // The first query passes no buffer and only learns the type and the size in bytes.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size == 0) {
        throw std::runtime_error(kAbsent);
    }
    std::vector<wchar_t> buffer((size + sizeof(wchar_t) - 1) / sizeof(wchar_t), L'\0');
    DWORD read = size;
    // The value may change between the two queries, so type and size are checked again. One that
    // has outgrown the buffer fails here and counts as absent.
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read) !=
            ERROR_SUCCESS ||
        type != REG_SZ || read == 0) {
        throw std::runtime_error(kAbsent);
    }
    // With a 2-byte wchar_t, "ab" stored with its NUL reads as 6 bytes: 3 units, the last one NUL,
    // and 2 characters are returned. Stored without it, 4 bytes give 2 units ending in 'b', and
    // the value is refused.
    const size_t units = (read + sizeof(wchar_t) - 1) / sizeof(wchar_t);
    if (buffer[units - 1] != L'\0') throw std::runtime_error(kAbsent);
    return std::wstring(buffer.data(), units - 1);
}

std::wstring RegistryRead::QueryString(const std::wstring& name, const std::wstring& default_value) const {
    return OrFallback(kCategory, L"read a string value", default_value, [&] { return QueryString(name); });
}

bool RegistryRead::QueryFilter(const Filter& filter) const {
    DWORD values = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName, &longestData,
                         nullptr, nullptr) != ERROR_SUCCESS ||
        values == 0) {
        return false;
    }
    // The reported longest name leaves out the terminating NUL, hence the extra unit.
    std::vector<wchar_t> name(longestName + 1, L'\0');
    // Room for the longest data and a terminating wide NUL after it.
    std::vector<BYTE> data(longestData + 2 * sizeof(wchar_t), 0);
    // The last unit is kept out of the capacity given to the API, so a zero unit follows the data
    // even when the capacity is used up. With a 2-byte wchar_t and a longest value of 10 bytes,
    // the buffer has 14 bytes and the capacity is 12.
    const DWORD dataCapacity = static_cast<DWORD>(data.size() - sizeof(wchar_t));
    for (DWORD index = 0;; ++index) {
        // Both sizes go in as capacities and come back as actual lengths, so they are set afresh
        // for each index; otherwise a short value would shrink the room for the next one.
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD dataSize = dataCapacity;
        DWORD type = 0;
        LSTATUS status = RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) return false;
        if (status == ERROR_MORE_DATA) continue;    // the value grew since the count was taken
        if (status != ERROR_SUCCESS) return false;  // the key is gone: no index will succeed
        // Clear what an earlier, longer value left behind the data.
        std::fill(data.begin() + dataSize, data.end(), 0);
        if (filter(name.data(), type, data.data(), dataSize)) return true;
    }
}

bool RegistryRead::QueryFilterString::operator()(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) const {
    // False here means "go on": the enumeration moves to the next value without asking the
    // predicate.
    if (type != REG_SZ) return false;
    return predicate_(name ? std::wstring(name) : std::wstring(), TextOfData(data, size));
}

bool RegistryRead::QueryFilterStringExtended::operator()(const wchar_t* name, DWORD type, const BYTE* data,
                                                         DWORD size) const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    return predicate_(name ? std::wstring(name) : std::wstring(), TextOfData(data, size));
}

bool RegistryRead::FindString(const StringPredicate& predicate) const {
    return QueryFilter(QueryFilterString(predicate));
}

bool RegistryRead::FindStringExtended(const StringPredicate& predicate) const {
    return QueryFilter(QueryFilterStringExtended(predicate));
}

namespace {

HKEY CreateKey(HKEY root, const std::wstring& subkey) {
    HKEY key = nullptr;
    const LSTATUS status = RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        LogHiveProblem(root);
        throw std::runtime_error(kCantCreate);
    }
    return key;
}

}  // namespace

// The base constructor used here only stores the handle, so the key has to be open before it runs.
// If CreateKey throws, no base object exists yet and no destructor closes a handle that was never
// opened.
RegistryWrite::RegistryWrite(HKEY root, const std::wstring& subkey) : RegistryRead(CreateKey(root, subkey)) {}

void RegistryWrite::SetDWORD(const std::wstring& name, DWORD value) {
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

void RegistryWrite::SetString(const std::wstring& name, const std::wstring& text) {
    // The size is in bytes and counts the NUL: "ab" with a 2-byte wchar_t is (2 + 1) * 2 = 6.
    // QueryString refuses a value stored without that NUL.
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void RegistryWrite::DeleteValue(const std::wstring& name) { RegDeleteValueW(key, name.c_str()); }

std::shared_ptr<RegistryRead> CreateRegKeyOrvoCommonCurrentUser() {
    return std::make_shared<RegistryRead>(HKEY_CURRENT_USER, kOrvoCommonKey);
}

std::shared_ptr<RegistryWrite> CreateRegKeyOrvoCommonCurrentUserWrite() {
    return std::make_shared<RegistryWrite>(HKEY_CURRENT_USER, kOrvoCommonKey);
}

std::shared_ptr<RegistryRead> CreateRegKeyOrvoCommonLocalMachine() {
    std::shared_ptr<RegistryRead> key;
    // Opening for reading comes first, so an account that may not write to the machine's hive
    // still gets a key that already exists.
    if (Attempt(kCategory, L"open the machine's common key",
                [&] { key = std::make_shared<RegistryRead>(HKEY_LOCAL_MACHINE, kOrvoCommonKey); })) {
        return key;
    }
    try {
        // Needed only for its effect: the writable handle is closed at the end of this block,
        // before the key is opened again for reading.
        RegistryWrite created(HKEY_LOCAL_MACHINE, kOrvoCommonKey);
    } catch (const std::exception& e) {
        OrvoLog::Log<2>(L"CreateRegKeyOrvoCommonLocalMachine") << L"Create failed: " << e.what();
    }
    // A failed creation does not decide the outcome; this second open does, and its exception
    // reaches the caller.
    return std::make_shared<RegistryRead>(HKEY_LOCAL_MACHINE, kOrvoCommonKey);
}

bool QueryExistingPath(const std::wstring& subkey, std::wstring& path) {
    std::wstring text;
    // The empty name selects the key's default value. When it cannot be read, path keeps its old
    // content.
    if (!Attempt(kCategory, L"read a registered path",
                 [&] { text = RegistryRead(HKEY_CLASSES_ROOT, subkey).QueryString(L""); })) {
        return false;
    }
    if (!text.empty() && text.front() == L'"') text.erase(0, 1);
    // Emptiness is tested again because a text of a single quote has nothing left after the step
    // above.
    if (!text.empty() && text.back() == L'"') text.pop_back();
    // Stored before the file is looked for, so path also receives a text that names no existing
    // file, together with the result false.
    path = text;
    // A text that is no valid path (filesystem_error) names no existing file either.
    return !text.empty() && OrFallback<std::exception>(kCategory, L"check a registered path", false,
                                                       [&] { return unicore::fs::exists(text); });
}

bool GetOrvoComServerPath(std::wstring* path) {
    // QueryExistingPath may fill its output even when it returns false; the local keeps *path
    // unchanged in that case.
    std::wstring found;
    const bool ok = QueryExistingPath(std::wstring(L"CLSID\\") + kOrvoComClassId + L"\\LocalServer32", found);
    if (ok && path) *path = found;
    return ok;
}

// The attributes are filled in only after both descriptor calls have succeeded, so on false they
// still hold what the caller had in them.
bool MakeNullDaclSecurityAttributes(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor) {
    std::memset(&descriptor, 0, sizeof(descriptor));
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) return false;
    attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return true;
}

}  // namespace OrvoCommon
