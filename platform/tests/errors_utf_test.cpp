/*
 * Pins down the base layer with literal expected values: the last error of each thread, its
 * mapping from errno, the system message texts, the conversions between UTF-16 and UTF-8, and the
 * assertions other tests use to report errors. The tests do not build on one another. Within a
 * test the last error is state shared between calls, so it has to be read before another call
 * replaces it.
 */
#include <cerrno>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/kernel/sync.h"  // ERROR_NOT_OWNER
#include "platform/base/utf.h"
#include "tests/support/last_error.h"

// A new thread has to start at ERROR_SUCCESS, and the error it sets must not reach the caller. The
// join also makes the write to other visible before it is compared.
TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 0;
    std::thread([&] {
        other = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMapping) {
    EXPECT_EQ(platform::Win32ErrorFromErrno(ENOENT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::Win32ErrorFromErrno(ENOTDIR), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(platform::Win32ErrorFromErrno(EACCES), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(platform::Win32ErrorFromErrno(EEXIST), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(platform::Win32ErrorFromErrno(ENAMETOOLONG), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(platform::WsaErrorFromErrno(ECONNREFUSED), static_cast<DWORD>(WSAECONNREFUSED));
    // Winsock reports a non-blocking connect that is still under way as WSAEWOULDBLOCK, so
    // EINPROGRESS does not map to the constant of similar name.
    EXPECT_EQ(platform::WsaErrorFromErrno(EINPROGRESS), static_cast<DWORD>(WSAEWOULDBLOCK));
}

TEST(FormatMessage, SystemTextsEndWithLineBreak) {
    wchar_t buf[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buf, 256, nullptr);
    EXPECT_EQ(std::wstring(buf, n), L"The system cannot find the file specified.\r\n");
    wchar_t* allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast. The caller owns the result and releases it with LocalFree.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0,
                       reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::wstring(allocated, n), L"Access is denied.\r\n");
    LocalFree(allocated);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, buf, 256, nullptr), 0u);
    // The text has 19 characters with its line break, so a buffer of 5 yields 0 and an error, not
    // a cut text.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 5, nullptr), 0u);
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
}

TEST(Utf, Rfc3629Examples) {
    // "A<NOT IDENTICAL TO><ALPHA>." and the Korean and Japanese examples of RFC 3629.
    EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0x41, 0x2262, 0x391, 0x2E}), "\x41\xE2\x89\xA2\xCE\x91\x2E");
    EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0xD55C, 0xAD6D, 0xC5B4}), "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4");
    EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0x65E5, 0x672C, 0x8A9E}), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
    // U+233B4 as a surrogate pair.
    EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0xFEFF, 0xD84C, 0xDFB4}), "\xEF\xBB\xBF\xF0\xA3\x8E\xB4");
    EXPECT_EQ(platform::Utf8ToUtf16(std::string("\xEF\xBB\xBF\xF0\xA3\x8E\xB4")),
              (std::wstring{0xFEFF, 0xD84C, 0xDFB4}));
}

TEST(Utf, InvalidInputIsReplacedAndReported) {
    struct Case {
        const char* bytes;
        std::wstring expected;
    } cases[] = {
        {"\xC0\xAF", std::wstring{0xFFFD}},          // overlong "/"
        {"\xED\xA0\x80", std::wstring{0xFFFD}},      // encoded surrogate
        {"\xF4\x90\x80\x80", std::wstring{0xFFFD}},  // beyond U+10FFFF
        {"a\xE2\x82", std::wstring{L'a', 0xFFFD}},   // truncated
        {"\xFF", std::wstring{0xFFFD}},
    };
    for (const auto& c : cases) {
        bool ok = true;
        // A whole malformed sequence gives one U+FFFD, not one for each byte: the four bytes
        // beyond U+10FFFF become a single character. Since ok starts as true, the call itself must
        // clear it.
        EXPECT_EQ(platform::Utf8ToUtf16(std::string(c.bytes), &ok), c.expected) << c.bytes;
        EXPECT_FALSE(ok);
    }
    // A high surrogate without its partner becomes U+FFFD (EF BF BD), and the unit after it is
    // kept.
    EXPECT_EQ(platform::Utf16ToUtf8(std::wstring{0xD800, L'x'}), "\xEF\xBF\xBDx");
}

TEST(Utf, OsPathMapsBackslashes) { EXPECT_EQ(platform::OsPath(L"C:\\data/Nubo\\x"), "C:/data/Nubo/x"); }

namespace {

// A failed error assertion names both errors from the platform's table.
TEST(LastErrorAssertions, FailuresNameTheErrors) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_NONFATAL_FAILURE(EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND),
                            "GetLastError() is ERROR_ACCESS_DENIED (5: Access is denied.), expected "
                            "ERROR_FILE_NOT_FOUND (2: The system cannot find the file specified.)");
    // The expected text has the bare number 288, so an error can be reported without a name.
    EXPECT_NONFATAL_FAILURE(EXPECT_WIN32_OK(ERROR_NOT_OWNER), "is 288, expected ERROR_SUCCESS (0: ");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(orvo_test::DescribeError(WSAECONNRESET).rfind("WSAECONNRESET (10054: ", 0), 0u);
    EXPECT_STREQ(platform::ErrorName(ERROR_SUCCESS), "ERROR_SUCCESS");
    EXPECT_STREQ(platform::ErrorName(123456), "");
}

}  // namespace
