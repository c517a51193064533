#pragma once
// Readable assertions on Win32 results: a failure prints the error's name and text from the
// platform's table, not a bare number.
//
//     EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);        // GetLastError() == ERROR_FILE_NOT_FOUND
//     EXPECT_WIN32_ERROR(ERROR_SUCCESS, RegOpenKeyExW(...));   // a returned error number
//     EXPECT_WIN32_OK(RegSetValueExW(...));            // a returned ERROR_SUCCESS
#include <string>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/files/replace_file.h"

namespace orvo_test {

// "ERROR_FILE_NOT_FOUND (2: The system cannot find the file specified.)", or the number alone.
std::string DescribeError(DWORD code);

// Passes when actual == expected; the message names both.
::testing::AssertionResult Win32ErrorIs(const char* expectedText, const char* actualText, DWORD expected, DWORD actual);

}  // namespace orvo_test

namespace platform {
// "kMoved", "kMovedNotFlushed" or "kNotMoved" in assertion messages.
void PrintTo(MoveResult result, std::ostream* os);
}  // namespace platform

// The thread's last error, read right after the call under test.
#define EXPECT_LAST_ERROR(expected) EXPECT_PRED_FORMAT2(::orvo_test::Win32ErrorIs, expected, ::GetLastError())
#define ASSERT_LAST_ERROR(expected) ASSERT_PRED_FORMAT2(::orvo_test::Win32ErrorIs, expected, ::GetLastError())
// An error number that a call returns (the registry calls, WSAGetLastError, ...).
#define EXPECT_WIN32_ERROR(expected, actual) \
    EXPECT_PRED_FORMAT2(::orvo_test::Win32ErrorIs, expected, static_cast<DWORD>(actual))
#define ASSERT_WIN32_ERROR(expected, actual) \
    ASSERT_PRED_FORMAT2(::orvo_test::Win32ErrorIs, expected, static_cast<DWORD>(actual))
#define EXPECT_WIN32_OK(actual) EXPECT_WIN32_ERROR(ERROR_SUCCESS, actual)
#define ASSERT_WIN32_OK(actual) ASSERT_WIN32_ERROR(ERROR_SUCCESS, actual)
