/*
 * Supplies the statistics GUID, creating and storing one when the registry has none that can be
 * used. GetStatUid opens the key, tries ReadUidValue and falls back to a new GUID, which
 * WriteUidValue stores. The registry keeps the braced form, while callers get the text from
 * RpcText.
 */
#include "statistics/stat_uid.h"

#include <vector>

#include "platform/base/errors.h"
#include "platform/base/scoped_handle.h"
#include "platform/com/guid.h"
#include "platform/registry/registry.h"

namespace Stat {

namespace {

const wchar_t kKey[] = L"Software\\Quillbrae\\OrvoUpdateCenter\\AddTag";
const wchar_t kValue[] = L"uid";

platform::ScopedHKey OpenUidKey() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        platform::ScopedHKey key;
        if (RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr) ==
            ERROR_SUCCESS) {
            return key;
        }
    }
    return platform::ScopedHKey();
}

std::wstring RpcText(const GUID& uid) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&uid, &text) != RPC_S_OK) return std::wstring();
    std::wstring out(text);
    RpcStringFreeW(&text);
    return out;
}

}  // namespace

bool ReadUidValue(HKEY key, GUID* uid) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size < sizeof(wchar_t) || size > 1024) {
        return false;
    }
    // Registry strings may lack a terminator, so one zero character is added: 78 bytes give room
    // for 40 characters.
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, 0);
    if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS) {
        return false;
    }
    return text[0] == L'{' && CLSIDFromString(text.data(), uid) == NOERROR;
}

bool WriteUidValue(HKEY key, const GUID& uid) {
    // 38 characters of braced GUID and the terminator, which length counts too, so it is stored
    // with the value.
    wchar_t text[39];
    const int length = StringFromGUID2(uid, text, 39);
    return length > 0 && RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                        static_cast<DWORD>(length * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring GetStatUid() {
    GUID uid;
    const platform::ScopedHKey key = OpenUidKey();
    if (key) {
        if (!ReadUidValue(key.Get(), &uid)) {
            UuidCreate(&uid);
            // A failed write is ignored: this call still returns its GUID, and the next one tries
            // again.
            WriteUidValue(key.Get(), uid);
        }
    } else {
        UuidCreate(&uid);
    }
    return RpcText(uid);
}

}  // namespace Stat
