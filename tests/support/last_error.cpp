/*
 * Turns Win32 error numbers and file-move results into readable text for failed assertions.
 * Win32ErrorIs compares the bare numbers and calls DescribeError only on a mismatch, once for each
 * side.
 */
#include "tests/support/last_error.h"

#include "platform/base/utf.h"

namespace orvo_test {

std::string DescribeError(DWORD code) {
    const std::string number = std::to_string(code);
    const std::string name = platform::ErrorName(code);
    const std::string text = platform::Utf16ToUtf8(platform::ErrorText(code));
    // Without a name the number stands alone, even if a text was found; with a name but no text,
    // code 2 gives "ERROR_FILE_NOT_FOUND (2)".
    if (name.empty()) return number;
    return name + " (" + number + (text.empty() ? "" : ": " + text) + ")";
}

::testing::AssertionResult Win32ErrorIs(const char* expectedText, const char* actualText, DWORD expected,
                                        DWORD actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    // The expected side is named from the table: its text is a macro's expansion ("2L").
    static_cast<void>(expectedText);
    return ::testing::AssertionFailure() << actualText << " is " << DescribeError(actual) << ", expected "
                                         << DescribeError(expected);
}

}  // namespace orvo_test

namespace platform {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MoveResult.
void PrintTo(MoveResult result, std::ostream* os) {
    switch (result) {
    case MoveResult::kNotMoved: *os << "kNotMoved"; return;
    case MoveResult::kMovedNotFlushed: *os << "kMovedNotFlushed"; return;
    case MoveResult::kMoved: *os << "kMoved"; return;
    }
    *os << "MoveResult(" << static_cast<int>(result) << ")";
}

}  // namespace platform
