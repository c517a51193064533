/*
 * Keeps resources in process memory and serves them through the Win32 resource calls. Registration
 * copies the data into an entry and points the (type, name) index at it; FindResourceW looks the
 * pair up under the store's mutex, and the load, size and lock calls then read the entry without
 * that mutex, which works because its bytes stay as published. Strings share the same index: a
 * change rebuilds the block of sixteen around the id, and LoadStringW finds that block like any
 * other resource and walks it.
 */
#include "platform/resources/resources.h"

#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/errors.h"

// A resource entry; entries and their data are never freed or changed once published, so the
// pointers handed out stay valid for the life of the process.
struct HRSRC__ {
    std::vector<unsigned char> data;
};

namespace {

// A resource name or type: an integer id or an upper-cased name.
struct Key {
    bool isId = true;
    WORD id = 0;
    std::wstring name;
    // Ids sort before names, and only the field in use is compared.
    bool operator<(const Key& o) const {
        if (isId != o.isId) return isId;
        return isId ? id < o.id : name < o.name;
    }
};

// Brings the spellings of one key together: L"#16" gives the same id as MAKEINTRESOURCEW(16). "#"
// alone, "#1x" and "#70000" (above 0xFFFF) stay names. A null value counts as id 0.
Key MakeKey(LPCWSTR value) {
    Key key;
    if (IS_INTRESOURCE(value)) {
        key.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(value));
        return key;
    }
    std::wstring text = value ? value : L"";
    if (text.size() > 1 && text[0] == L'#') {
        bool digits = true;
        unsigned long n = 0;
        for (size_t i = 1; i < text.size(); ++i) {
            if (text[i] < L'0' || text[i] > L'9') {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<unsigned long>(text[i] - L'0');
            // Checked at each digit, so n cannot overflow however long the text is.
            if (n > 0xFFFF) {
                digits = false;
                break;
            }
        }
        if (digits) {
            key.id = static_cast<WORD>(n);
            return key;
        }
    }
    key.isId = false;
    for (auto& c : text) {
        // Folds ASCII letters only; names with other letters must match in case.
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 0x20);
    }
    key.name = text;
    return key;
}

struct Store {
    std::mutex mutex;
    // Source text of the blocks: a published block is not edited, so a change builds a new one
    // from here.
    std::map<UINT, std::wstring> strings;
    std::deque<std::unique_ptr<HRSRC__>> entries;   // owns every entry ever published
    std::map<std::pair<Key, Key>, HRSRC__*> index;  // (type, name) -> current entry
};

Store& TheStore() {
    // Made on first use, so registrations during static initialisation find it ready.
    static Store* store = new Store;  // never destroyed: usable until the process ends
    return *store;
}

// The caller holds the mutex. Publishing a pair again moves the index to the new entry; handles
// found earlier still read the old bytes.
void Publish(Store& s, const Key& type, const Key& name, std::vector<unsigned char> data) {
    s.entries.push_back(std::make_unique<HRSRC__>());
    s.entries.back()->data = std::move(data);
    s.index[{type, name}] = s.entries.back().get();
}

// Rebuilds the RT_STRING block holding id (caller holds the mutex).
void RebuildBlock(Store& s, UINT id) {
    // For id 37 the block starts at 32, covers 32 to 47 and is named 37 / 16 + 1 = 3.
    UINT first = id & ~15u;
    std::vector<wchar_t> units;
    for (UINT i = first; i < first + 16; ++i) {
        auto it = s.strings.find(i);
        if (it == s.strings.end()) {
            // A missing id still takes a zero length unit, otherwise the strings after it would
            // shift to wrong ids.
            units.push_back(0);
            continue;
        }
        size_t n = it->second.size() > 0xFFFF ? 0xFFFF : it->second.size();
        units.push_back(static_cast<wchar_t>(n));
        units.insert(units.end(), it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<unsigned char> bytes(units.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), units.data(), bytes.size());
    Key type;
    // Must equal the id of RT_STRING, under which LoadStringW looks the block up.
    type.id = 6;
    Key name;
    name.id = static_cast<WORD>(id / 16 + 1);
    Publish(s, type, name, std::move(bytes));
}

void AddString(Store& s, UINT id, const std::wstring& text) {
    // Larger ids are dropped without an error.
    if (id > 0xFFFF) return;
    s.strings[id] = text;
    RebuildBlock(s, id);
}

}  // namespace

HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type) {
    Key t = MakeKey(type);
    Key n = MakeKey(name);
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.index.find({t, n});
    if (it != s.index.end()) {
        SetLastError(ERROR_SUCCESS);
        return it->second;
    }
    bool typeKnown = false;
    for (const auto& entry : s.index) {
        // Neither key less than the other means equal types; the scan only picks which error to
        // report.
        if (!(entry.first.first < t) && !(t < entry.first.first)) {
            typeKnown = true;
            break;
        }
    }
    SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// Takes type before name, the reverse of FindResourceW; the language is ignored.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD) { return FindResourceW(module, name, type); }

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return resource;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(resource->data.size());
}

LPVOID LockResource(HGLOBAL data) {
    if (!data) return nullptr;
    auto* entry = static_cast<HRSRC__*>(data);
    // An empty resource still gets a valid (never dereferenced) address.
    static unsigned char empty = 0;
    return entry->data.empty() ? &empty : entry->data.data();
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
    if (!buffer || bufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HRSRC res = FindResourceW(instance, MAKEINTRESOURCEW(id / 16 + 1), RT_STRING);
    const wchar_t* p = nullptr;
    size_t length = 0;
    if (res) {
        const auto* units = static_cast<const wchar_t*>(LockResource(LoadResource(instance, res)));
        size_t count = SizeofResource(instance, res) / sizeof(wchar_t);
        size_t pos = 0;
        // Each string takes one length unit plus its text, so "ab" is stepped over by 3 units. Id
        // 37 skips 37 & 15 = 5 strings.
        for (UINT i = 0; i < (id & 15) && pos < count; ++i) pos += 1 + static_cast<size_t>(units[pos]);
        if (pos < count) {
            length = static_cast<size_t>(units[pos]);
            p = units + pos + 1;
            // RT_STRING data can also come from RegisterResource, so a length running past the
            // block is cut to what is there.
            if (pos + 1 + length > count) length = count - pos - 1;
        }
    }
    // An empty string is stored like a missing one, so both fail here.
    if (!p || length == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (bufferMax > 0) buffer[0] = 0;
        return 0;
    }
    // With size 0, buffer is the address of a pointer, which receives the text inside the entry.
    // That text has no terminator; the returned length bounds it.
    if (bufferMax == 0) {
        *reinterpret_cast<const wchar_t**>(buffer) = p;
        return static_cast<int>(length);
    }
    // Leaves room for the terminator: 6 characters into a buffer of 5 copy 4 and return 4.
    size_t n = length < static_cast<size_t>(bufferMax - 1) ? length : static_cast<size_t>(bufferMax - 1);
    std::wmemcpy(buffer, p, n);
    buffer[n] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(n);
}

namespace platform {

void RegisterString(UINT id, const std::wstring& text) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    AddString(s, id, text);
}

void RegisterStrings(std::initializer_list<std::pair<UINT, const wchar_t*>> table) {
    Store& s = TheStore();
    // Held over the whole table, so readers see all of its rows or none.
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& row : table) AddString(s, row.first, row.second ? row.second : L"");
}

void RegisterResource(LPCWSTR name, LPCWSTR type, const void* data, size_t size) {
    std::vector<unsigned char> bytes(size);
    // Copied before the lock is taken, so the caller may release its buffer afterwards; data may
    // be null only when size is 0.
    if (size) std::memcpy(bytes.data(), data, size);
    Key t = MakeKey(type);
    Key n = MakeKey(name);
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    Publish(s, t, n, std::move(bytes));
}

ResourceRegistrar::ResourceRegistrar(std::initializer_list<std::pair<UINT, const wchar_t*>> table) {
    RegisterStrings(table);
}

ResourceRegistrar::ResourceRegistrar(LPCWSTR name, LPCWSTR type, const void* data, size_t size) {
    RegisterResource(name, type, data, size);
}

}  // namespace platform
