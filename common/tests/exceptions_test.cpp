/*
 * Checks the two exception types: unicore::exception carries narrow text as a std::runtime_error,
 * while tstd::tmsgexception holds wide text that message() returns unchanged and what() gives in
 * ANSI form to handlers of std::exception.
 */
#include "common/exceptions.h"

#include <string>

#include <gtest/gtest.h>

#include "common/strings.h"

TEST(Exceptions, UnicoreExceptionIsARuntimeErrorWithItsText) {
    try {
        throw unicore::exception("can't read");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("can't read", e.what());
    }
    unicore::exception a("first");
    unicore::exception b(a);
    EXPECT_STREQ("first", b.what());
}

TEST(Exceptions, TmsgexceptionGivesTheAnsiForm) {
    tstd::tmsgexception e(L"Ошибка чтения");
    EXPECT_STREQ(L"Ошибка чтения", e.message());
    EXPECT_EQ(WideToAnsi(L"Ошибка чтения"), std::string(e.what()));
    // Literal bytes keep this check independent of WideToAnsi: six letters take six bytes, where
    // UTF-8 would need twelve.
    EXPECT_EQ("\xCE\xF8\xE8\xE1\xEA\xE0", std::string(e.what()).substr(0, 6));
    // Caught as std::exception too.
    try {
        throw tstd::tmsgexception(L"Сбой");
    } catch (const std::exception& ex) {
        EXPECT_EQ(L"Сбой", AnsiToWide(ex.what()));
    }
}

TEST(Exceptions, CopiesKeepTheirText) {
    tstd::tmsgexception original(L"текст");
    (void)original.what();
    // what() has already run on original, so this copies an object that was in use.
    tstd::tmsgexception copy(original);
    EXPECT_STREQ(L"текст", copy.message());
    EXPECT_EQ(WideToAnsi(L"текст"), copy.what());
    tstd::tmsgexception assigned(L"other");
    assigned = original;
    EXPECT_EQ(WideToAnsi(L"текст"), assigned.what());
}

TEST(Exceptions, WhatIsStableUntilTheNextCall) {
    tstd::tmsgexception e(L"abc");
    const char* first = e.what();
    EXPECT_STREQ("abc", first);
    EXPECT_STREQ("abc", e.what());
}
