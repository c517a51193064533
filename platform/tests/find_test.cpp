#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/files/find.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"
#include "tests/support/last_error.h"

using orvo_test::TempDir;
using orvo_test::WriteFileBytes;

namespace {

struct Listing {
    std::vector<std::wstring> names;
    std::vector<DWORD> attributes;
    std::vector<DWORD> sizes;
    DWORD firstError = 0;  // of FindFirstFileW when it failed
    DWORD endError = 0;    // of the FindNextFileW that ended the listing
};

Listing List(const std::wstring& pattern) {
    Listing out;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        out.firstError = GetLastError();
        return out;
    }
    do {
        out.names.push_back(data.cFileName);
        out.attributes.push_back(data.dwFileAttributes);
        out.sizes.push_back(data.nFileSizeLow);
    } while (FindNextFileW(h, &data));
    out.endError = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return out;
}

std::vector<std::wstring> Names(std::initializer_list<const wchar_t*> names) {
    return std::vector<std::wstring>(names.begin(), names.end());
}

class FindTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"b.info", "A.INFO", "c.Info", "a.txt", "noext", "z.info.bak"}) {
            WriteFileBytes(dir.file(name), std::string(3, 'x'));
        }
        WriteFileBytes(dir.file("Sub/inner.info"), "12345");
    }
    std::wstring Pattern(const wchar_t* tail) { return dir.wpath() + L"\\" + tail; }
    TempDir dir;
};

}  // namespace

TEST_F(FindTest, WildcardsIgnoreCaseAndListSortedByName) {
    Listing l = List(Pattern(L"*.info"));
    EXPECT_EQ(l.names, Names({L"A.INFO", L"b.info", L"c.Info"}));
    EXPECT_EQ(l.endError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(List(Pattern(L"?.INFO")).names, Names({L"A.INFO", L"b.info", L"c.Info"}));
    EXPECT_EQ(List(Pattern(L"*.info*")).names, Names({L"A.INFO", L"b.info", L"c.Info", L"z.info.bak"}));
    EXPECT_EQ(List(Pattern(L"a*")).names, Names({L"A.INFO", L"a.txt"}));
}

TEST_F(FindTest, StarListsDotsFirstThenEverything) {
    Listing l = List(Pattern(L"*"));
    EXPECT_EQ(l.names,
              Names({L".", L"..", L"A.INFO", L"a.txt", L"b.info", L"c.Info", L"noext", L"Sub", L"z.info.bak"}));
    EXPECT_EQ(List(Pattern(L"*.*")).names, l.names);
    ASSERT_EQ(l.attributes.size(), 9u);
    EXPECT_EQ(l.attributes[0], static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(l.attributes[2], static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(l.sizes[2], 3u);
    EXPECT_EQ(l.attributes[7], static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(FindTest, DosExtensionRules) {
    // "name.*" also matches the name without an extension; "*." only names without one.
    EXPECT_EQ(List(Pattern(L"noext.*")).names, Names({L"noext"}));
    EXPECT_EQ(List(Pattern(L"*.")).names, Names({L".", L"..", L"noext", L"Sub"}));
}

TEST_F(FindTest, LiteralNamesAndForwardSlashes) {
    EXPECT_EQ(List(Pattern(L"b.INFO")).names, Names({L"b.info"}));
    EXPECT_EQ(List(dir.wpath() + L"/Sub/*.info").names, Names({L"inner.info"}));
    Listing sub = List(Pattern(L"sub\\inner.info"));  // folder names are case-sensitive here
    EXPECT_EQ(sub.firstError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FindTest, Failures) {
    EXPECT_EQ(List(Pattern(L"*.none")).firstError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(List(Pattern(L"missing\\*")).firstError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(List(Pattern(L"S*\\*")).firstError, static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(List(Pattern(L"")).firstError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    WIN32_FIND_DATAW data;
    EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

TEST_F(FindTest, ListingIsTakenAtTheStart) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(Pattern(L"*.txt").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteFileBytes(dir.file("b.txt"), "");
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_LAST_ERROR(ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
}

TEST_F(FindTest, AnsiNamesAreWindows1251) {
    WriteFileBytes(dir.file("\xD0\xB4\xD0\xB0.dat"), "");  // "да" in UTF-8
    WIN32_FIND_DATAA data;
    std::string pattern = platform::Utf16ToUtf8(dir.wpath()) + "\\*.dat";
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "\xE4\xE0.dat");
    FindClose(h);
}

TEST(WildcardMatch, Cases) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        bool match;
    } cases[] = {
        {L"*", L"anything", true},
        {L"*.*", L"noext", true},
        {L"a?c", L"ABC", true},
        {L"a?c", L"ac", false},
        {L"*b*", L"abc", true},
        {L"*.info", L"x.info.bak", false},
        {L"\x0424*", L"\x0444\x0430\x0439\x043B", true},  // Cyrillic case fold
        {L"\x0401", L"\x0451", true},
        {L"x.*", L"x", true},
        {L"x.*", L"xy", false},
        {L"**a", L"bba", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.match) << platform::Utf16ToUtf8(c.pattern);
    }
    EXPECT_LT(platform::CompareNames(L"a", L"B"), 0);
    EXPECT_NE(platform::CompareNames(L"A", L"a"), 0);
}
