#include "update_engine/update_util_strings.h"

#include <gtest/gtest.h>

#include "platform/resources.h"

namespace {

TEST(UpdateUtilStrings, TextsComeFromTheEmbeddedDocument) {
    const auto& s = UpdateUtil::UpdateUtilStrings::Instance();
    EXPECT_EQ(s.GetNeedAuth(),
              L"Соединение с сервером обновления: неверный логин или пароль при соединение с прокси-сервером.");
    EXPECT_EQ(s.GetAuthFailDescr(), L"Неправильный пароль или логин.");
    EXPECT_EQ(s.GetConnectFailDescr(), L"Произошла ошибка при попытке установки соединения с сервером.");
    EXPECT_EQ(s.GetUpdatesDuringTitle(), L"Идёт проверка обновлений.");
    EXPECT_EQ(s.GetUpdatesAvailableBegin(), L"Доступно");
    EXPECT_EQ(s.GetUpdatesAvailableEnd1(), L"актуальное обновление.");
    EXPECT_EQ(s.GetUpdatesAvailableEnd2(), L"актуальных обновления.");
    EXPECT_EQ(s.GetUpdatesAvailableEnd11(), L"актуальных обновлений.");
    EXPECT_EQ(s.GetSynchronizeFail(), L"Ошибка соединения с сервером.");
    EXPECT_EQ(s.GetBalloonHead(), L"Доступны обновления:");
    EXPECT_EQ(s.GetBalloonTitle(), L"Обновления Квилбрэ");
    // The document is a resource of type 23 of the program.
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(ID_ORVO_UPDATE_UTIL_STRINGS_XML), MAKEINTRESOURCEW(23)),
              nullptr);
}

TEST(UpdateUtilStrings, Tooltips) {
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(0), L"");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(1), L"Доступно 1 актуальное обновление.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(3), L"Доступно 3 актуальных обновления.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(12), L"Доступно 12 актуальных обновлений.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(22), L"Доступно 22 актуальных обновления.");
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(0), L"Идёт проверка обновлений.");
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(1), L"Ошибка соединения с сервером.");
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(2), L"");
}

TEST(UpdateUtilStrings, BrokenDocumentsLeaveTextsEmpty) {
    EXPECT_EQ(UpdateUtil::UpdateUtilStrings::FromDocument("<strings><NEED_AUTH>x").NEED_AUTH, L"");
    EXPECT_EQ(UpdateUtil::UpdateUtilStrings::FromDocument("<other><NEED_AUTH>x</NEED_AUTH></other>").NEED_AUTH, L"");
    const auto partial = UpdateUtil::UpdateUtilStrings::FromDocument(
        "<strings>\n\t<AUTH_FAIL_DESCR>  a   b </AUTH_FAIL_DESCR>\n</strings>");
    EXPECT_EQ(partial.AUTH_FAIL_DESCR, L"a b");
    EXPECT_EQ(partial.NEED_AUTH, L"");
}

}  // namespace
