/*
 * Compares the update engine's user texts with a fixed table, first as the loaded record returns
 * them and then as they stand in the embedded document. The later tests feed the engine small
 * inputs and check the finished sentences: tooltips by count, failure reports sent through a fake
 * root, and the balloon that lists update titles. The balloon test depends on its own order,
 * because it marks package versions as notified step by step and each expectation builds on the
 * marks set before it.
 */
#include "update_engine/settings/update_util_strings.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/resources/resources.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/strings_xml.h"

namespace {

using UpdateServerLib::V3::PackageInfo;
using UpdateServerLib::V3::PackageParsedName;
using UpdateServerLib::V3::PackageVersion;

// Every text of the engine, by element name, in document order.
const std::pair<const char*, const wchar_t*> kTexts[] = {
    {"NEED_AUTH", L"Соединение с сервером обновления: неверный логин или пароль при соединение с прокси-сервером."},
    {"AUTH_FAIL_DESCR", L"Неправильный пароль или логин."},
    {"CONNECT_FAIL_DESCR", L"Произошла ошибка при попытке установки соединения с сервером."},
    {"ICON_TOOLTIP_UPDATES_DURING_TITLE", L"Идёт проверка обновлений."},
    {"ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN", L"Доступно"},
    {"ICON_TOOLTIP_UPDATES_AVAILABLE_END_1", L"актуальное обновление."},
    {"ICON_TOOLTIP_UPDATES_AVAILABLE_END_2", L"актуальных обновления."},
    {"ICON_TOOLTIP_UPDATES_AVAILABLE_END_11", L"актуальных обновлений."},
    {"ICON_TOOLTIP_SYNCHRONIZE_FAIL", L"Ошибка соединения с сервером."},
    {"TRAY_BALLOON_UPDATES_AVAILABLE_HEAD", L"Доступны обновления:"},
    {"TRAY_BALLOON_UPDATES_AVAILABLE_TITLE", L"Обновления Квилбрэ"},
};

// Each text is read through both of its accessors, and the pairs stand in the same order as
// kTexts, since the two arrays are matched by index alone. The second half of a pair is a
// reference, so what that accessor returns has to outlive the array.
TEST(UpdateUtilStrings, EveryTextOfTheEmbeddedDocument) {
    const auto& s = UpdateUtil::UpdateUtilStrings::Instance();
    const std::pair<std::wstring, const std::wstring&> fields[] = {
        {s.GetNeedAuth(), s.NeedAuth()},
        {s.GetAuthFailDescr(), s.AuthFailDescr()},
        {s.GetConnectFailDescr(), s.ConnectFailDescr()},
        {s.GetUpdatesDuringTitle(), s.UpdatesDuringTitle()},
        {s.GetUpdatesAvailableBegin(), s.UpdatesAvailableBegin()},
        {s.GetUpdatesAvailableEnd1(), s.UpdatesAvailableEnd1()},
        {s.GetUpdatesAvailableEnd2(), s.UpdatesAvailableEnd2()},
        {s.GetUpdatesAvailableEnd11(), s.UpdatesAvailableEnd11()},
        {s.GetSynchronizeFail(), s.SynchronizeFail()},
        {s.GetBalloonHead(), s.BalloonHead()},
        {s.GetBalloonTitle(), s.BalloonTitle()},
    };
    // Fatal on purpose: the loop below runs to the size of kTexts and would read past a shorter
    // fields array.
    ASSERT_EQ(std::size(fields), std::size(kTexts));
    for (size_t i = 0; i < std::size(kTexts); ++i) {
        EXPECT_EQ(fields[i].first, kTexts[i].second) << kTexts[i].first;
        EXPECT_EQ(fields[i].second, kTexts[i].second) << kTexts[i].first;
    }
    // Loaded once: the same record every time.
    EXPECT_EQ(&UpdateUtil::UpdateUtilStrings::Instance(), &s);
}

TEST(UpdateUtilStrings, TheDocumentIsAResourceOfTypeHtml) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(ID_ORVO_UPDATE_UTIL_STRINGS_XML), MAKEINTRESOURCEW(23));
    ASSERT_NE(found, nullptr);
    // Resource data carries no terminating zero, so the length has to come from SizeofResource.
    const std::string document(static_cast<const char*>(LockResource(LoadResource(nullptr, found))),
                               SizeofResource(nullptr, found));
    EXPECT_EQ(document, UpdateUtil::UpdateUtilStringsXml());
    // No declaration; the elements in order, one per line, indented by a tab.
    EXPECT_EQ(document.rfind("<strings>\n", 0), 0u);
    // The search position moves past each opening tag found, so an element that stands too early
    // in the document is not found and the order is checked along with the presence. The first
    // match may use the line break that ends the <strings> line.
    size_t at = 0;
    for (const auto& text : kTexts) {
        const std::string line = std::string("\n\t<") + text.first + ">";
        // This found is a text offset and hides the resource handle of the same name for the rest
        // of the loop body.
        const size_t found = document.find(line, at);
        ASSERT_NE(found, std::string::npos) << text.first;
        at = found + line.size();
    }
    // The document keeps a blank before the closing tag, while kTexts expects the loaded text
    // without it. Loading therefore trims the end, and the blank before the number in a tooltip
    // does not come from this element.
    EXPECT_NE(document.find("<ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN>Доступно </"), std::string::npos);
}

TEST(UpdateUtilStrings, Tooltips) {
    // Zero gives no tooltip at all, so it must be handled apart from the plural choice, where 0
    // would take the third form.
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(0), L"");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(1), L"Доступно 1 актуальное обновление.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(3), L"Доступно 3 актуальных обновления.");
    // The teens go against their last digit: 11 ends in 1 and 12 in 2, yet both take the third
    // form, while 21 and 22 follow the last digit again. 114 shows that the last two digits
    // decide, as 114 % 100 = 14.
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(11), L"Доступно 11 актуальных обновлений.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(12), L"Доступно 12 актуальных обновлений.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(21), L"Доступно 21 актуальное обновление.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(22), L"Доступно 22 актуальных обновления.");
    EXPECT_EQ(UpdateUtil::MakeUpdatesAvailableTooltip(114), L"Доступно 114 актуальных обновлений.");
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(0), L"Идёт проверка обновлений.");
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(1), L"Ошибка соединения с сервером.");
    // Values other than 0 and 1, negative ones included, yield an empty tooltip.
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(2), L"");
    EXPECT_EQ(UpdateUtil::MakeSynchronizeTooltip(-1), L"");
}

// An empty document, one cut off before its closing tags and one with a foreign root element all
// give empty texts instead of an error the caller would have to handle.
TEST(UpdateUtilStrings, BrokenDocumentsLeaveTextsEmpty) {
    EXPECT_EQ(UpdateUtil::UpdateUtilStrings::FromDocument("").NEED_AUTH, L"");
    EXPECT_EQ(UpdateUtil::UpdateUtilStrings::FromDocument("<strings><NEED_AUTH>x").NEED_AUTH, L"");
    EXPECT_EQ(UpdateUtil::UpdateUtilStrings::FromDocument("<other><NEED_AUTH>x</NEED_AUTH></other>").NEED_AUTH, L"");
    // White space is normalised on loading: both ends are trimmed and an inner run, line break
    // included, becomes one blank, so "  a \n  b " turns into "a b". A self-closed element and an
    // absent one look the same to the caller.
    const auto partial = UpdateUtil::UpdateUtilStrings::FromDocument(
        "<strings>\n\t<AUTH_FAIL_DESCR>  a \n  b </AUTH_FAIL_DESCR>\n\t<NEED_AUTH/>\n</strings>");
    EXPECT_EQ(partial.AUTH_FAIL_DESCR, L"a b");
    EXPECT_EQ(partial.NEED_AUTH, L"");
    EXPECT_EQ(partial.CONNECT_FAIL_DESCR, L"");
}

// A stand-in for the engine root and its callbacks wrapper.
struct Server {
    std::wstring url;
};
// Stores each report as its kind, the server address and the text in one string, so a single
// vector comparison checks the content, the number and the order of the calls.
struct RecordingCallbacks {
    std::vector<std::wstring> calls;
    void OnConnectFailed(const Server& server, const std::wstring& text) {
        calls.push_back(L"connect " + server.url + L" " + text);
    }
    void OnAuthFailed(const Server& server, const std::wstring& text) {
        calls.push_back(L"auth " + server.url + L" " + text);
    }
};
// Offers nothing but GetCallbacks(), which keeps the report functions from needing more of a root
// than that.
struct FakeRoot {
    RecordingCallbacks callbacks;
    RecordingCallbacks& GetCallbacks() { return callbacks; }
};

TEST(UpdateUtilStrings, FailureReportsGoToTheRootsCallbacks) {
    FakeRoot root;
    // The root is passed once by pointer and then by reference, as both forms have to compile. The
    // third report has no exception text and must end after the sentence, without the description
    // label or a trailing blank.
    UpdateUtil::ReportConnectError(&root, Server{L"http://a"}, L"timeout");
    UpdateUtil::ReportAuthError(root, Server{L"http://b"}, L"407");
    UpdateUtil::ReportConnectError(root, Server{L"http://c"}, L"");
    const std::vector<std::wstring> expected = {
        L"connect http://a Произошла ошибка при попытке установки соединения с сервером. Exception description:timeout",
        L"auth http://b Неправильный пароль или логин. Exception description:407",
        L"connect http://c Произошла ошибка при попытке установки соединения с сервером.",
    };
    EXPECT_EQ(root.callbacks.calls, expected);
    EXPECT_EQ(UpdateUtil::MakeAuthErrorText(L""), L"Неправильный пароль или логин.");
}

// Builds count packages keyed pkga, pkgb and so on, all at version 5, with titles ending in A, B
// and so on. The letters come from adding the index to 'a' and 'A', so count should stay within
// 26.
std::shared_ptr<UpdateUtil::UpdatesByName> Updates(int count) {
    auto updates = std::make_shared<UpdateUtil::UpdatesByName>();
    for (int i = 0; i < count; ++i) {
        PackageInfo info;
        info.parsedName = PackageParsedName(std::string("pkg") + char('a' + i), "", PackageVersion("5"));
        info.fullName = info.parsedName.GetFullName();
        info.title = std::wstring(L"Пакет ") + wchar_t(L'A' + i);
        (*updates)[info.parsedName.name] = info;
    }
    return updates;
}

TEST(UpdateUtilStrings, BalloonText) {
    // Both strings start as "x" to prove that the call overwrites them even when it returns false:
    // the title is filled in anyway and the text is cleared.
    std::wstring title = L"x", text = L"x";
    EXPECT_FALSE(UpdateUtil::MakeUpdatesBalloonText(nullptr, title, text));
    EXPECT_EQ(title, L"Обновления Квилбрэ");
    EXPECT_EQ(text, L"");
    EXPECT_FALSE(UpdateUtil::MakeUpdatesBalloonText(Updates(0), title, text));

    // Up to three titles are listed and closed with a full stop. From the fourth on, "..." stands
    // in place of the remaining titles and of the full stop. These checks need pkga to pkgd at
    // version 5 to be unmarked still.
    ASSERT_TRUE(UpdateUtil::MakeUpdatesBalloonText(Updates(2), title, text));
    EXPECT_EQ(title, L"Обновления Квилбрэ");
    EXPECT_EQ(text, L"Доступны обновления: Пакет A, Пакет B.");
    ASSERT_TRUE(UpdateUtil::MakeUpdatesBalloonText(Updates(3), title, text));
    EXPECT_EQ(text, L"Доступны обновления: Пакет A, Пакет B, Пакет C.");
    ASSERT_TRUE(UpdateUtil::MakeUpdatesBalloonText(Updates(4), title, text));
    EXPECT_EQ(text, L"Доступны обновления: Пакет A, Пакет B, Пакет C, ...");

    // Announced versions are left out; a newer version is announced again.
    const auto updates = Updates(4);
    // With A and C marked, two of the four titles remain, so the text ends with a full stop again
    // and the "..." is gone: the limit counts unannounced titles, not all updates.
    UpdateUtil::RegistryHelper::MarkUpdateNotified(updates->at("pkga").parsedName);
    UpdateUtil::RegistryHelper::MarkUpdateNotified(updates->at("pkgc").parsedName);
    EXPECT_EQ(*UpdateUtil::CollectUnnotifiedTitles(updates), (std::vector<std::wstring>{L"Пакет B", L"Пакет D"}));
    ASSERT_TRUE(UpdateUtil::MakeUpdatesBalloonText(updates, title, text));
    EXPECT_EQ(text, L"Доступны обновления: Пакет B, Пакет D.");
    UpdateUtil::RegistryHelper::MarkUpdateNotified(updates->at("pkgb").parsedName);
    UpdateUtil::RegistryHelper::MarkUpdateNotified(updates->at("pkgd").parsedName);
    // Filled again so that the empty text below can only come from the call itself.
    text = L"x";
    EXPECT_FALSE(UpdateUtil::MakeUpdatesBalloonText(updates, title, text));
    EXPECT_EQ(text, L"");
    (*updates)["pkga"].parsedName.version = PackageVersion("6");
    // Only the version in the parsed name was changed, under the same key and title. The title
    // coming back shows that a mark belongs to a version and not to the package as a whole.
    EXPECT_EQ(*UpdateUtil::CollectUnnotifiedTitles(updates), (std::vector<std::wstring>{L"Пакет A"}));
}

}  // namespace
