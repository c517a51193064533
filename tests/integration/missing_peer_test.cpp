// A missing peer skips its test on a developer's machine and fails it where peers are required
// (CI=true, ORVO_REQUIRE_PEERS=1), with the peer named; peers are looked up in PATH.
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/missing_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/squid.h"
#include "tests/support/tinyproxy.h"

namespace {

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, since a later setenv or unsetenv may
        // invalidate the pointer getenv returned. An unset variable leaves old_ empty.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An unset variable and one set to an empty text are restored differently: the first is
        // unset again, the second gets its empty value back.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not owned: the name must outlive the object, as the string literals passed below do.
    const char* name_;
    std::optional<std::string> old_;
};

// GoogleTest's skip and fatal-failure macros return from the function they stand in, so a function
// of its own lets the test body go on and inspect the result.
void RequireMissingSquid() { ORVO_REQUIRE_PEER(orvo_test::Squid::Missing()); }

struct Setting {
    const char* name;
    std::optional<std::string> ci;
    std::optional<std::string> require;
    // Expected both of PeersRequired() and of the result's type: true for a fatal failure, false
    // for a skip.
    bool fails;
};

// clang-format off
const Setting kSettings[] = {
    {"Developer",               std::nullopt, std::nullopt, false},
    {"CiFalse",                 "false",      std::nullopt, false},
    {"Ci",                      "true",       std::nullopt, true},
    {"CiUpperCase",             "TRUE",       std::nullopt, true},
    {"CiOne",                   "1",          std::nullopt, true},
    {"Required",                std::nullopt, "1",          true},
    {"CiButNotRequired",        "true",       "0",          false},
};
// clang-format on

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

class MissingPeer : public testing::TestWithParam<Setting> {};

TEST_P(MissingPeer, SkipsOrFailsNamingThePeer) {
    const Setting& s = GetParam();
    // Both variables are set or unset in each case, so the environment the tests run in cannot
    // decide the outcome.
    ScopedEnv ci("CI", s.ci);
    ScopedEnv require("ORVO_REQUIRE_PEERS", s.require);
    EXPECT_EQ(orvo_test::PeersRequired(), s.fails);
    testing::TestPartResultArray results;
    {
        // The inner scope ends the interception and restores PATH before the expectations below,
        // which must report to the real test.
        ScopedEnv path("PATH", std::string("/nonexistent"));
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        RequireMissingSquid();
    }
    // Fatal, because reading entry 0 of an empty result array would abort the program.
    ASSERT_EQ(results.size(), 1);
    const testing::TestPartResult& result = results.GetTestPartResult(0);
    EXPECT_EQ(result.type(), s.fails ? testing::TestPartResult::kFatalFailure : testing::TestPartResult::kSkip);
    EXPECT_THAT(result.message(), testing::HasSubstr("missing peer: squid (not found in PATH)"));
}

// The names become part of the test names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Settings, MissingPeer, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

TEST(PeerLookup, ProgramsAreFoundInPath) {
    ScopedEnv path("PATH", std::string("/nonexistent"));
    EXPECT_EQ(orvo_test::Squid::Missing(), "squid (not found in PATH)");
    EXPECT_EQ(orvo_test::NginxServer::Missing(), "nginx (not found in PATH)");
    EXPECT_EQ(orvo_test::TinyProxy::Missing(), "tinyproxy (not found in PATH)");
    orvo_test::NginxServer nginx;
    EXPECT_FALSE(nginx.Start());
    EXPECT_EQ(nginx.error(), "nginx (not found in PATH)");
}

}  // namespace
