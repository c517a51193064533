/*
 * Checks GetStatUid against what it leaves in the registry. The function returns a lower-case GUID
 * without braces, while the stored value is upper-case with braces, so Braced converts one to the
 * other for comparison with Stored. The tests cover the machine hive, a malformed stored value,
 * and the user hive when the machine hive is read-only.
 */
#include "statistics/stat_uid.h"

#include <cstdlib>
#include <cwctype>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/com/guid.h"
#include "platform/registry/registry.h"

using Stat::GetStatUid;

namespace {

const wchar_t kKey[] = L"Software\\Quillbrae\\OrvoUpdateCenter\\AddTag";

std::wstring Stored(HKEY root) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"";
    wchar_t text[64] = {};
    // Holding back one character keeps the text terminated even if the stored value is not. A
    // missing value leaves it empty.
    DWORD size = sizeof text - sizeof(wchar_t), type = 0;
    RegQueryValueExW(key, L"uid", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(key);
    return text;
}

// "{" + upper-case of the brace-less form + "}".
std::wstring Braced(const std::wstring& uid) {
    std::wstring out = L"{";
    for (wchar_t c : uid) out += static_cast<wchar_t>(std::towupper(c));
    return out + L"}";
}

bool IsLowerRpcForm(const std::wstring& uid) {
    GUID g;
    // 32 hex digits and four hyphens make 36. UuidFromStringW accepts capitals too, hence the
    // separate scan below.
    if (uid.size() != 36 || UuidFromStringW(const_cast<wchar_t*>(uid.c_str()), &g) != RPC_S_OK) return false;
    for (wchar_t c : uid) {
        if (c >= L'A' && c <= L'Z') return false;
    }
    return true;
}

}  // namespace

TEST(StatUidTest, CreatedOnceInTheMachineHive) {
    const std::wstring uid = GetStatUid();
    EXPECT_TRUE(IsLowerRpcForm(uid));
    EXPECT_EQ(GetStatUid(), uid);
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE), Braced(uid));
    EXPECT_NE(Stored(HKEY_CURRENT_USER), Braced(uid));
}

TEST(StatUidTest, AValueThatIsNoBracedGuidIsReplaced) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A valid GUID but for the braces: it must be replaced, not completed.
    const wchar_t bad[] = L"00112233-4455-6677-8899-AABBCCDDEEFF";
    RegSetValueExW(key, L"uid", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad), sizeof bad);
    RegCloseKey(key);
    const std::wstring uid = GetStatUid();
    // Compared in lower case, the form in which a kept value would be returned.
    EXPECT_NE(uid, L"00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE), Braced(uid));
}

TEST(StatUidTest, AReadOnlyMachineHiveKeepsItForTheUser) {
    platform::SetRegistryMachineReadOnly(true);
    const std::wstring uid = GetStatUid();
    EXPECT_EQ(GetStatUid(), uid);
    // Restored before the checks, so that later tests find the machine hive writable.
    platform::SetRegistryMachineReadOnly(false);
    EXPECT_EQ(Stored(HKEY_CURRENT_USER), Braced(uid));
    EXPECT_NE(Stored(HKEY_LOCAL_MACHINE), Braced(uid));
}
