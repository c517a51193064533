/*
 * Checks that resources and strings registered in the process can be read back through the Win32
 * resource calls. Entries come from registrars at static initialisation and from calls inside the
 * tests, then are found by name and type or loaded by string id. Nothing here takes a registration
 * back, so the tests share what is registered and each keeps to ids and names of its own.
 */
#include "platform/resources/resources.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/errors.h"

namespace {

// Registered during static initialisation, as the resource files of the folders do.
const char kDoc[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><strings/>";
// The size leaves out the terminating zero, so the bytes read back equal the text exactly.
platform::ResourceRegistrar gDoc(MAKEINTRESOURCEW(501), L"XML", kDoc, sizeof(kDoc) - 1);
platform::ResourceRegistrar gStrings({{7001, L"Обновления"}, {7002, L"Updates"}});

// Takes the length from SizeofResource, since the bytes need not end in a zero. A resource that is
// not found gives a marker text that none of the registered ones holds.
std::string Load(LPCWSTR name, LPCWSTR type) {
    HRSRC res = FindResourceW(nullptr, name, type);
    if (!res) return "<missing>";
    HGLOBAL data = LoadResource(nullptr, res);
    const void* p = LockResource(data);
    return std::string(static_cast<const char*>(p), SizeofResource(nullptr, res));
}

}  // namespace

TEST(Resources, BinaryResourceRegisteredAtStartUp) {
    EXPECT_EQ(kDoc, Load(MAKEINTRESOURCEW(501), L"XML"));
    EXPECT_EQ(kDoc, Load(MAKEINTRESOURCEW(501), L"xml"));  // type names ignore ASCII case
    EXPECT_EQ(kDoc, Load(L"#501", L"Xml"));                // "#id" names the id
    EXPECT_EQ(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(502), L"XML"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(501), L"NOPE"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    // The id exists, but under another type: a resource is found by the pair of both.
    EXPECT_EQ(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(501), RT_RCDATA));
}

TEST(Resources, NamedResourcesAndReplacement) {
    const unsigned char bytes[] = {0, 1, 2, 255};
    platform::RegisterResource(L"Icon_Main", RT_RCDATA, bytes, sizeof(bytes));
    HRSRC first = FindResourceW(nullptr, L"ICON_MAIN", RT_RCDATA);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(4u, SizeofResource(nullptr, first));
    const void* oldData = LockResource(LoadResource(nullptr, first));
    EXPECT_EQ(0, std::memcmp(bytes, oldData, 4));

    // Differs from the first name only in case, so it replaces that entry instead of adding one.
    platform::RegisterResource(L"icon_main", RT_RCDATA, "xy", 2);
    EXPECT_EQ("xy", Load(L"Icon_Main", RT_RCDATA));
    // What was handed out before stays valid.
    EXPECT_EQ(0, std::memcmp(bytes, oldData, 4));
    EXPECT_EQ(4u, SizeofResource(nullptr, first));
}

TEST(Resources, LoadStringForms) {
    wchar_t buf[32];
    EXPECT_EQ(10, LoadStringW(nullptr, 7001, buf, 32));
    EXPECT_STREQ(L"Обновления", buf);
    // Truncated to bufferMax - 1 units and terminated.
    EXPECT_EQ(3, LoadStringW(nullptr, 7002, buf, 4));
    EXPECT_STREQ(L"Upd", buf);
    // bufferMax 0: a read-only pointer to the resource text.
    const wchar_t* p = nullptr;
    EXPECT_EQ(7, LoadStringW(nullptr, 7002, reinterpret_cast<LPWSTR>(&p), 0));
    EXPECT_EQ(std::wstring(L"Updates"), std::wstring(p, 7));
    // 7003 falls in the same block of sixteen as 7001 and 7002, so this is an empty slot in a
    // block that exists. The buffer is emptied too.
    EXPECT_EQ(0, LoadStringW(nullptr, 7003, buf, 32));
    EXPECT_STREQ(L"", buf);
}

TEST(Resources, StringBlocksHaveTheResourceLayout) {
    platform::RegisterString(33, L"ab");
    platform::RegisterString(35, L"c");
    // Strings lie in blocks of sixteen: 33 / 16 + 1 is block 3, which holds ids 32 to 47.
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(33 / 16 + 1), RT_STRING);
    ASSERT_NE(nullptr, res);
    const auto* units = static_cast<const wchar_t*>(LockResource(LoadResource(nullptr, res)));
    std::vector<wchar_t> got(units, units + SizeofResource(nullptr, res) / sizeof(wchar_t));
    // Each slot is a length followed by that many units, without a terminator. Slot 1 (id 33) is
    // 2, a, b and slot 3 (id 35) is 1, c; the other fourteen are a lone 0, which makes 19 units.
    std::vector<wchar_t> want = {0, 2, L'a', L'b', 0, 1, L'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(want, got);
}

TEST(Resources, ConcurrentRegistrationAndLookup) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread has its own range, 1000 apart, while its neighbouring ids share
                // blocks. The last id is 20000 + 3 * 1000 + 199 = 23199, read again after the
                // join.
                UINT id = static_cast<UINT>(20000 + t * 1000 + i);
                platform::RegisterString(id, std::to_wstring(id));
                wchar_t buf[16];
                EXPECT_GT(LoadStringW(nullptr, id, buf, 16), 0);
                EXPECT_EQ(std::to_wstring(id), buf);
            }
        });
    }
    for (auto& th : threads) th.join();
    wchar_t buf[16];
    EXPECT_EQ(5, LoadStringW(nullptr, 23199, buf, 16));
}
