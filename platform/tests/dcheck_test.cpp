// Debug invariant checks: in the checked builds a broken invariant aborts with its condition and
// place; otherwise the condition is not even evaluated.
#include "platform/base/dcheck.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON

// The threadsafe style runs each death test in a freshly started process instead of a bare fork,
// which matters because these tests start threads.
class DcheckDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DcheckDeath, AFalseConditionAbortsNamingIt) {
    int held = 1;
    ORVO_DCHECK(held == 1);
    // The message quotes the condition as written in the source, so the pattern contains the
    // expression and not its value.
    EXPECT_DEATH(ORVO_DCHECK(held == 2), "DCHECK failed: held == 2 at .*dcheck_test.cpp:[0-9]+");
}

TEST_F(DcheckDeath, ThreadCheckerRefusesAnotherThread) {
    platform::ThreadChecker checker;
    EXPECT_TRUE(checker.CalledOnValidThread());
    // Starts as true, so the later false can only have come from the other thread's call.
    bool elsewhere = true;
    std::thread([&] { elsewhere = checker.CalledOnValidThread(); }).join();
    EXPECT_FALSE(elsewhere);
    // The abort on the second thread ends the whole child process. The parentheses are escaped
    // because the expected text is a regular expression.
    EXPECT_DEATH(std::thread([&] { ORVO_DCHECK_CALLED_ON_VALID_THREAD(checker); }).join(),
                 "DCHECK failed: \\(checker\\).CalledOnValidThread\\(\\)");
}

// After detaching, the first thread that asks becomes the owner, so the thread that created the
// checker is then refused.
TEST_F(DcheckDeath, DetachedThreadCheckerBindsToItsNextThread) {
    platform::ThreadChecker checker;
    checker.DetachFromThread();
    bool there = false;
    std::thread([&] { there = checker.CalledOnValidThread(); }).join();
    EXPECT_TRUE(there);
    EXPECT_FALSE(checker.CalledOnValidThread());
}

TEST_F(DcheckDeath, ExclusiveSectionNestsOnOneThreadAndRefusesASecond) {
    platform::ExclusiveSection section;
    {
        platform::ExclusiveSection::Scope outer(section);
        platform::ExclusiveSection::Scope nested(section);
    }
    // Left by its thread, the section may be entered by another.
    std::thread([&] { platform::ExclusiveSection::Scope inside(section); }).join();
    // The outer scope is still held while its thread waits in join, so the second thread is
    // certain to meet an occupied section.
    EXPECT_DEATH(
        {
            platform::ExclusiveSection::Scope outer(section);
            std::thread([&] { platform::ExclusiveSection::Scope second(section); }).join();
        },
        "DCHECK failed");
}

#else

// The increment inside the condition would show any evaluation. The thread checker says yes on
// every thread in this build.
TEST(Dcheck, OffCostsNothingAndEvaluatesNothing) {
    int evaluated = 0;
    ORVO_DCHECK(++evaluated == 100);
    EXPECT_EQ(evaluated, 0);
    platform::ThreadChecker checker;
    // Starts as false, so true proves that the other thread really asked.
    bool elsewhere = false;
    std::thread([&] { elsewhere = checker.CalledOnValidThread(); }).join();
    EXPECT_TRUE(elsewhere);
}

#endif

}  // namespace
