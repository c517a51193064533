// The fallback helper: the contract's exception becomes the default without a record, a
// boundary lets nothing through and records an ERROR (a silent one records nothing, a stop is no
// failure), anything else passes.
#include "common/fallback.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"

namespace {

using OrvoCommon::AnyException;
using OrvoCommon::AnyExceptionSilently;
using OrvoCommon::Attempt;
using OrvoCommon::OrFallback;

TEST(Fallback, ABodyThatSucceedsGivesItsResult) {
    EXPECT_EQ(OrFallback(L"Test", L"read", 1, [] { return 7; }), 7);
    bool ran = false;
    // Attempt serves bodies without a result: true means the body ended normally, false stands
    // where OrFallback would give its fallback.
    EXPECT_TRUE(Attempt(L"Test", L"write", [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(Fallback, TheContractsExceptionGivesTheFallback) {
    // A lambda that only throws would be deduced as returning void, so the return type is written
    // out to match the fallback.
    EXPECT_EQ(OrFallback(L"Test", L"read", std::wstring(L"default"),
                         []() -> std::wstring { throw std::runtime_error("no registry key"); }),
              L"default");
    // unicore::exception is a std::runtime_error, as the registry readers throw.
    EXPECT_FALSE(Attempt(L"Test", L"write", [] { throw unicore::exception("registry value is absent"); }));
    // The template argument replaces the default contract of std::runtime_error. std::out_of_range
    // is a std::logic_error, so without the argument it would pass through.
    EXPECT_EQ(OrFallback<std::out_of_range>(L"Test", L"date", 3, []() -> int { throw std::out_of_range("day"); }), 3);
}

TEST(Fallback, OtherExceptionsPassThrough) {
    EXPECT_THROW(OrFallback(L"Test", L"read", 1, []() -> int { throw std::logic_error("bug"); }), std::logic_error);
    // Naming a type does not add to the default: std::runtime_error now passes.
    EXPECT_THROW(Attempt<std::out_of_range>(L"Test", L"write", [] { throw std::runtime_error("other"); }),
                 std::runtime_error);
}

TEST(Fallback, ABoundaryLetsNothingThrough) {
    EXPECT_FALSE(Attempt<AnyException>(L"Test", L"entry", [] { throw std::logic_error("bug"); }));
    // An int has no what() and is no std::exception, so AnyException must cover thrown values of
    // any type.
    EXPECT_FALSE(Attempt<AnyException>(L"Test", L"entry", [] { throw 42; }));
    EXPECT_EQ(OrFallback<AnyException>(L"Test", L"entry", 5, []() -> int { throw "text"; }), 5);
    EXPECT_FALSE(Attempt<AnyException>(L"Test", L"entry", [] { throw boost::thread_interrupted(); }));
    for (auto body : std::vector<std::function<void()>>{[] { throw std::logic_error("bug"); }, [] { throw 42; },
                                                        [] { throw boost::thread_interrupted(); }}) {
        EXPECT_FALSE(Attempt<AnyExceptionSilently>(L"Test", L"entry", body));
    }
    EXPECT_TRUE(Attempt<AnyExceptionSilently>(L"Test", L"entry", [] {}));
    // The interruption is no standard exception: a narrower boundary passes it on.
    EXPECT_THROW(Attempt<std::exception>(L"Test", L"step", [] { throw boost::thread_interrupted(); }),
                 boost::thread_interrupted);
}

TEST(Fallback, OnlyAFailedBoundaryLeavesARecord) {
    // The records are read back from disk, so the test can only run when the logger writes into a
    // folder.
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    // Only the Worker call below may leave a record. The first argument appears in brackets in the
    // log, so a stray line would show which call wrote it.
    OrFallback(L"Settings", L"read auto_check", false, []() -> bool { throw std::runtime_error("no registry key"); });
    Attempt(L"Settings", L"write auto_check", [] { throw unicore::exception("registry value is absent"); });
    Attempt<AnyException>(L"Worker", L"the work function", [] { throw 42; });
    Attempt<AnyException>(L"Stopped", L"the download", [] { throw boost::thread_interrupted(); });
    Attempt<AnyExceptionSilently>(L"Posted", L"a posted function", [] { throw std::runtime_error("empty"); });
    Attempt(L"Quiet", L"nothing wrong", [] {});
    const std::wstring log = orvo_test::ReadLogFiles();
    // One line: the boundary's.
    const std::wstring line = L") ERROR [Worker] the work function failed (an exception of an unknown type)\r\n";
    // Must come first: with a shorter log the subtraction below would wrap, and compare would
    // throw std::out_of_range.
    ASSERT_GE(log.size(), line.size()) << platform::Utf16ToUtf8(log);
    EXPECT_EQ(log.compare(log.size() - line.size(), line.size(), line), 0) << platform::Utf16ToUtf8(log);
    // The first line break is also the end of the log, so there is exactly one line.
    EXPECT_EQ(log.find(L"\r\n"), log.size() - 2) << platform::Utf16ToUtf8(log);
}

}  // namespace
