// Protocol version 2: answer lines and records, request bodies byte for byte, the prepare
// statuses, the filtered-list bundle, the upload paths and the requests against a scripted server.
#include "server_access/protocol/protocol_v2.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/compressed_int.h"
#include "common/fs_helpers.h"
#include "common/sign_verifier.h"
#include "common/strings.h"
#include "server_access/http/http_errors.h"
#include "platform/kernel/sync.h"
#include "platform/files/find.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/heap_peak.h"
#include "tests/support/log_files.h"
#include "server_access/tests/protocol_v2_bundles.h"
#include "server_access/tests/scripted_requests.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

using namespace UpdateServerLib;
using orvo_test::HttpRequestRecord;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;
using namespace orvo_protocol_tests;

namespace {

class ProtocolV2Signed : public ::testing::Test {
protected:
    void SetUp() override { orvo_test::UseTestKey(); }
    SignUtility::CSignVerifier verifier{orvo_test::TestPublicKeyHex()};
};

// The signed descriptions of the packages p0-1, p1-1, ... (count of them).
std::vector<std::string> SignedPackages(int count) {
    std::vector<std::string> blocks;
    for (int i = 0; i < count; ++i)
        blocks.push_back(orvo_test::SignWithTestKey(Description("p" + std::to_string(i) + "-1")));
    return blocks;
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> FolderFiles(const orvo_test::TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        files[name] = orvo_test::ReadFileBytes(dir.file(name));
    }
    return files;
}

// The two forms of the bundle reader, each into a folder of its own: the error it ends with ("" for
// none), the descriptions accepted and the files written.
struct BundleOutcome {
    std::string error;
    size_t accepted = 0;
    std::map<std::string, std::string> files;
};

BundleOutcome ReadKeeping(const std::string& bundle, const SignUtility::CSignVerifier* verifier) {
    orvo_test::TempDir dir;
    BundleOutcome outcome;
    outcome.error = ErrorOf([&] {
        outcome.accepted =
            V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), verifier, dir.wpath() + L"/").size();
    });
    outcome.files = FolderFiles(dir);
    return outcome;
}

BundleOutcome ReadSaving(const std::string& bundle, const SignUtility::CSignVerifier* verifier) {
    orvo_test::TempDir dir;
    BundleOutcome outcome;
    outcome.error = ErrorOf([&] {
        outcome.accepted = V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), verifier, dir.wpath() + L"/");
    });
    outcome.files = FolderFiles(dir);
    return outcome;
}

void ExpectSameOutcome(const BundleOutcome& keeping, const BundleOutcome& saving) {
    EXPECT_EQ(keeping.error, saving.error);
    EXPECT_EQ(keeping.accepted, saving.accepted);
    EXPECT_TRUE(keeping.files == saving.files) << keeping.files.size() << " files beside " << saving.files.size();
}

}  // namespace

TEST(ProtocolV2Lines, SplitAtLineFeeds) {
    struct Case {
        std::string answer;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"no line feed", {}},
        {"\n", {""}},
        {"a\n\n", {"a", ""}},
        {"a\r\n\r\n", {"a\r", "\r"}},
        {"a\nb\ntail", {"a", "b"}},
        {"\n\n\n", {"", "", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.lines, SplitAnswerLines(c.answer)) << c.answer;
}

TEST(ProtocolV2Lines, RecordAnswerChecks) {
    for (const std::string request : {"/infolist", "/querydeltalist", "/prepare"}) {
        const std::string empty = A(L"Пустой ответ на запрос ") + request;
        const std::string unterminated = A(L"Ответ на запрос ") + request + A(L" не завершается пустой строкой");
        EXPECT_EQ(empty, ErrorOf([&] { ReadRecordAnswer("", request, "rv_il"); }));
        EXPECT_EQ(empty, ErrorOf([&] { ReadRecordAnswer("<rv_il full_name=\"a-1\"/>", request, "rv_il"); }));
        EXPECT_EQ(unterminated, ErrorOf([&] { ReadRecordAnswer("<rv_il full_name=\"a-1\"/>\n", request, "rv_il"); }));
        EXPECT_EQ(unterminated,
                  ErrorOf([&] { ReadRecordAnswer("<rv_il full_name=\"a-1\"/>\r\n\r\n", request, "rv_il"); }));
    }
    EXPECT_EQ(A(L"Пустой ответ на запрос /infolist"), ErrorOf([] { V2::ParseInfoListAnswer(""); }));
    EXPECT_EQ(A(L"Ответ на запрос /infolist не завершается пустой строкой"),
              ErrorOf([] { V2::ParseInfoListAnswer("<rv_il full_name=\"a-1\"/>\n"); }));
    const std::string wrong = "<rv_deltadesc pkg=\"a-1\"/>";
    EXPECT_EQ(A(L"Неправильный тэг начала инфо-строки: ") + "rv_il" + A(L"; в строке: ") + wrong,
              ErrorOf([&] { V2::ParseInfoListAnswer(wrong + "\n\n"); }));
}

TEST(ProtocolV2Answers, InfoList) {
    const bool logging = orvo_test::EnableLogFolder();
    EXPECT_TRUE(V2::ParseInfoListAnswer("\n").empty());
    EXPECT_EQ(
        (std::vector<std::string>{"a-1", "b~x-2.0", "a-1"}),
        V2::ParseInfoListAnswer("<rv_il full_name=\"a-1\"/>\n<rv_il full_name=\"b~x-2.0\">\n"
                                "<rv_il full_name=\"a-1\" extra=\"1\"/>\n\n<rv_il full_name=\"ignored-1\"/>\n\n"));
    // Missing or unsafe names are left out, an unsafe one with its reason in the log.
    EXPECT_EQ((std::vector<std::string>{"ok-1"}),
              V2::ParseInfoListAnswer("<rv_il other=\"x\"/>\n<rv_il full_name=\"..\\evil-1\"/>\n"
                                      "<rv_il full_name=\"ok-1\"/>\n<rv_il full_name=\"x/y-1\"/>\n\n"));
    if (logging) {
        EXPECT_NE(orvo_test::ReadLogFiles().find(
                      L"ERROR [ServerProtocolV2] Недопустимое имя пакета (недопустимый символ '/'): x/y-1\r\n"),
                  std::wstring::npos);
    }
}

TEST(ProtocolV2Answers, DeltaList) {
    const auto deltas = V2::ParseQueryDeltaAnswer(
        "<rv_deltadesc pkg=\"city-12\" src_ver=\"11\" delta_size=\"345\"/>\n"
        "<rv_deltadesc pkg=\"city-13\" src_ver=\"11\" delta_size=\"abc\"/>\n"
        "<rv_deltadesc pkg=\"city-14\" delta_size=\" -5x\"/>\n"
        "<rv_deltadesc pkg=\"city-15\" src_ver=\"11\" delta_size=\"99999999999\"/>\n"
        "<rv_deltadesc pkg=\"../city-16\" src_ver=\"11\" delta_size=\"1\"/>\n"
        "<rv_deltadesc pkg=\"city-17\" src_ver=\"1/1\" delta_size=\"1\"/>\n\n");
    ASSERT_EQ(4u, deltas.size());
    EXPECT_EQ("city-12", deltas[0].pkg);
    EXPECT_EQ("11", deltas[0].src_ver);
    EXPECT_EQ(345, deltas[0].delta_size);
    EXPECT_EQ(0, deltas[1].delta_size);
    EXPECT_EQ("", deltas[2].src_ver);
    EXPECT_EQ(-5, deltas[2].delta_size);
    EXPECT_EQ(INT32_MAX, deltas[3].delta_size);
    EXPECT_EQ(A(L"Пустой ответ на запрос /querydeltalist"), ErrorOf([] { V2::ParseQueryDeltaAnswer("x"); }));
}

TEST(ProtocolV2Answers, PrepareStatuses) {
    const std::vector<std::pair<std::string, PrepareStatus>> statuses = {
        {"ready", PrepareReady}, {"download", PrepareDownload}, {"prepare", PreparePrepare}, {"fault", PrepareFault}};
    for (const auto& s : statuses) EXPECT_EQ(s.second, ParsePrepareStatus(s.first));
    for (const std::string bad : {"Ready", "", "READY", "ready ", "done"}) {
        EXPECT_EQ(A(L"Некорректный статус пакета: ") + bad, ErrorOf([&] { ParsePrepareStatus(bad); }));
    }
    const auto prepared = V2::ParsePrepareAnswer(
        "<rv_prepare pkg=\"a-2\" src_ver=\"1\" status=\"ready\" size=\"77\" msg=\"\"/>\n"
        "<rv_prepare pkg=\"b-3\" status=\"fault\" size=\"\" msg=\"no such package\"/>\n\n");
    ASSERT_EQ(2u, prepared.size());
    EXPECT_EQ("a-2", prepared[0].pkg);
    EXPECT_EQ("1", prepared[0].src_ver);
    EXPECT_EQ(PrepareReady, prepared[0].status);
    EXPECT_EQ(77, prepared[0].size);
    EXPECT_EQ(PrepareFault, prepared[1].status);
    EXPECT_EQ(0, prepared[1].size);
    EXPECT_EQ("no such package", prepared[1].msg);
    EXPECT_EQ(A(L"Некорректный статус пакета: ") + "Ready",
              ErrorOf([] { V2::ParsePrepareAnswer("<rv_prepare pkg=\"a-2\" status=\"Ready\"/>\n\n"); }));
    EXPECT_EQ(A(L"Ответ на запрос /prepare не завершается пустой строкой"),
              ErrorOf([] { V2::ParsePrepareAnswer("<rv_prepare pkg=\"a-2\" status=\"ready\"/>\n"); }));
}

TEST(ProtocolV2Answers, AnUnknownStatusIsQuotedOnlyInPart) {
    // A status of a megabyte from the server: its error quotes the first 256 bytes and "...".
    const std::string huge = std::string(1 << 20, 'x');
    const std::string quoted = std::string(256, 'x') + "...";
    EXPECT_EQ(A(L"Некорректный статус пакета: ") + quoted, ErrorOf([&] { ParsePrepareStatus(huge); }));
    EXPECT_EQ(A(L"Некорректный статус пакета: ") + quoted,
              ErrorOf([&] { V2::ParsePrepareAnswer("<rv_prepare pkg=\"a-2\" status=\"" + huge + "\"/>\n\n"); }));
    // Up to 256 bytes it stands whole.
    const std::string longest(256, 'y');
    EXPECT_EQ(A(L"Некорректный статус пакета: ") + longest, ErrorOf([&] { ParsePrepareStatus(longest); }));
}

TEST(ProtocolV2Bodies, ByteForByte) {
    EXPECT_EQ("<req_pkginfo name=\"maps\" />\n<req_pkginfo name=\"shell~ru\" />\n\n",
              V2::MakeFilteredInfoListBody({"maps", "shell~ru"}));

    packet_to_query_descr query{"city-11", 1234, "sha256", "ABCDEF"};
    EXPECT_EQ("<req_deltadesc src_pkg=\"city-11\" src_size=\"1234\" hash=\"sha256\" src_hash_value=\"ABCDEF\" />\n\n",
              V2::MakeQueryDeltaBody({query}));

    packet_to_prepare_descr fresh{"city-12", "", 5, "sha256", "00"};
    packet_to_prepare_descr fromOld{"city-12", "11", 4096, "sha256", "FF00"};
    EXPECT_EQ(
        "<req_prepare pkg=\"city-12\" />\n"
        "<req_prepare pkg=\"city-12\" src_ver=\"11\" src_size=\"4096\" hash=\"sha256\" src_hash_value=\"FF00\" />\n"
        "\n",
        V2::MakePrepareBody({fresh, fromOld}));

    EXPECT_EQ(A(L"Пустой список пакетов в запросе /filteredinfolist"),
              ErrorOf([] { V2::MakeFilteredInfoListBody({}); }));
    EXPECT_EQ(A(L"Пустой список пакетов в запросе /querydeltalist"), ErrorOf([] { V2::MakeQueryDeltaBody({}); }));
    EXPECT_EQ(A(L"Пустой список пакетов в запросе /prepare"), ErrorOf([] { V2::MakePrepareBody({}); }));
}

TEST(ProtocolV2Bodies, NamesThatWouldBreakTheBodyAreRefused) {
    EXPECT_NE("", ErrorOf([] { V2::MakeFilteredInfoListBody({"maps\" evil=\"1"}); }));
    EXPECT_NE("", ErrorOf([] { V2::MakeQueryDeltaBody({packet_to_query_descr{"a-1\n<x", 1, "sha256", "0"}}); }));
    EXPECT_NE("", ErrorOf([] { V2::MakePrepareBody({packet_to_prepare_descr{"a-2", "1\"", 1, "sha256", "0"}}); }));
}

TEST(ProtocolV2Upload, PathPerStatisticsKind) {
    const std::vector<std::pair<int, std::string>> kinds = {
        {0, "/upload/ustat?stat_1.bin"}, {1, "/upload/ucstat?stat_1.bin"}, {2, "/upload/sdlstat?stat_1.bin"}};
    for (const auto& k : kinds) {
        ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(200, ""); }));
        const std::string body("\x00\x01\x02", 3);
        UploadStat(ServerOf(server), k.first, L"stat_1.bin", body.data(), 3, nullptr);
        const auto requests = server.Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("POST", requests[0].method);
        EXPECT_EQ(k.second, requests[0].target);
        EXPECT_EQ(body, requests[0].body);
    }
    EXPECT_EQ(A(L"Недопустимый тип статистики в вызове UpdateServerLib::UploadStat"),
              ErrorOf([] { UploadStat(AtlHttpClient::up_server_descr(), 3, L"x", "", 0, nullptr); }));
}

TEST(ProtocolV2Requests, PathsAndBodies) {
    ScriptedServer server(Serve([](const HttpRequestRecord& r) {
        if (r.target == "/infolist") return HttpResponseText(200, "<rv_il full_name=\"a-1\"/>\n\n");
        if (r.target == "/querydeltalist") {
            return HttpResponseText(200, "<rv_deltadesc pkg=\"a-2\" src_ver=\"1\" delta_size=\"9\"/>\n\n");
        }
        if (r.target == "/prepare") {
            return HttpResponseText(200, "<rv_prepare pkg=\"a-2\" src_ver=\"1\" status=\"prepare\" size=\"0\"/>\n\n");
        }
        return HttpResponseText(404, "");
    }));
    const auto descr = ServerOf(server);
    EXPECT_EQ(std::vector<std::string>{"a-1"}, V2::GetInfoList(descr, nullptr));
    const auto deltas = V2::QueryDeltaList(descr, {packet_to_query_descr{"a-1", 10, "sha256", "AA"}}, nullptr);
    ASSERT_EQ(1u, deltas.size());
    EXPECT_EQ(9, deltas[0].delta_size);
    const auto prepared = V2::Prepare(descr, {packet_to_prepare_descr{"a-2", "1", 10, "sha256", "AA"}}, nullptr);
    ASSERT_EQ(1u, prepared.size());
    EXPECT_EQ(PreparePrepare, prepared[0].status);

    const auto requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/infolist", requests[0].target);
    EXPECT_FALSE(requests[0].Has("Range"));
    EXPECT_EQ("POST", requests[1].method);
    EXPECT_EQ("<req_deltadesc src_pkg=\"a-1\" src_size=\"10\" hash=\"sha256\" src_hash_value=\"AA\" />\n\n",
              requests[1].body);
    EXPECT_EQ("text/plain", requests[1].Header("Content-Type"));
    EXPECT_EQ("<req_prepare pkg=\"a-2\" src_ver=\"1\" src_size=\"10\" hash=\"sha256\" src_hash_value=\"AA\" />\n\n",
              requests[2].body);
    // 404 on a version-2 GET is a plain failure.
    ScriptedServer missing(Serve([](const HttpRequestRecord&) { return HttpResponseText(404, ""); }));
    EXPECT_EQ(A(L"Невозможно запросить URL"), ErrorOf([&] { V2::GetInfoList(ServerOf(missing), nullptr); }));
}

TEST(ProtocolV2Requests, EmptyListsSendNothing) {
    ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(200, "\n"); }));
    EXPECT_THROW(V2::QueryDeltaList(ServerOf(server), {}, nullptr), unicore::exception);
    EXPECT_THROW(V2::Prepare(ServerOf(server), {}, nullptr), unicore::exception);
    EXPECT_THROW(V2::GetFilteredInfoList(ServerOf(server), {}, nullptr, L"", nullptr), unicore::exception);
    EXPECT_EQ(0u, server.Requests().size());
}

TEST(ProtocolV2Download, PathResumeAndRefusedNames) {
    const std::string content(3000, 'd');
    ScriptedServer server(Serve([&](const HttpRequestRecord& r) {
        if (r.Header("Range") == "bytes=1000-") {
            return HttpResponseText(206, content.substr(1000), "Content-Range: bytes 1000-2999/3000\r\n");
        }
        if (r.Has("Range")) return HttpResponseText(416, "", "Content-Range: bytes */3000\r\n");
        return HttpResponseText(200, content);
    }));
    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/city-12.msiz";
    V2::DownloadFile(ServerOf(server), "city-12.msiz", target, nullptr, nullptr);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("city-12.msiz")));
    orvo_test::WriteFileBytes(dir.file("city-12.msiz"), content.substr(0, 1000));
    V2::DownloadFile(ServerOf(server), "city-12.msiz", target, nullptr, nullptr);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("city-12.msiz")));
    // A complete file: 416, discarded, fetched again.
    V2::DownloadFile(ServerOf(server), "city-12.msiz", target, nullptr, nullptr);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("city-12.msiz")));
    const auto requests = server.Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("/download/city-12.msiz", requests[0].target);
    EXPECT_FALSE(requests[0].Has("Range"));
    EXPECT_FALSE(requests[0].Has("Connection"));  // the version-2 GET adds no Connection header
    EXPECT_EQ("bytes=1000-", requests[1].Header("Range"));
    EXPECT_EQ("bytes=3000-", requests[2].Header("Range"));
    EXPECT_FALSE(requests[3].Has("Range"));

    EXPECT_THROW(V2::DownloadFile(ServerOf(server), "../etc/passwd", target, nullptr, nullptr), unicore::exception);
    EXPECT_EQ(4u, server.Requests().size());
}

TEST_F(ProtocolV2Signed, FilteredBundleReturnsAndSavesTheDescriptions) {
    orvo_test::TempDir dir;
    const std::string first = orvo_test::SignWithTestKey(Description("maps-2.0"));
    const std::string second = orvo_test::SignWithTestKey(Description("shell~ru-3.0.1"));
    const std::string bundle = Bundle({first, second});
    const std::wstring folder = dir.wpath() + L"/";
    const auto infos = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder);
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ("maps-2.0", infos[0].fullName);
    EXPECT_EQ("shell~ru-3.0.1", infos[1].fullName);
    EXPECT_EQ(first, orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));
    EXPECT_EQ(second, orvo_test::ReadFileBytes(dir.file("shell~ru-3.0.1.info")));
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("maps-2.0.info.temp")));
    // Without a folder the descriptions are only returned.
    EXPECT_EQ(2u, V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L"").size());
}

TEST_F(ProtocolV2Signed, SavingReplacesAnOldFileAndAFailedSaveKeepsTheDescription) {
    orvo_test::TempDir dir;
    const std::string description = orvo_test::SignWithTestKey(Description("maps-2.0"));
    const std::string bundle = Bundle({description});
    // An older file of the same name is replaced.
    orvo_test::WriteFileBytes(dir.file("maps-2.0.info"), "old");
    auto infos = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/");
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ(description, orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));
    // A folder that does not exist: nothing is written, the description is still returned.
    infos = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/missing/");
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("maps-2.0", infos[0].fullName);
}

// The save goes through the durable replace: a link planted at its temporary name is not written
// through, and the description already saved stays whole.
TEST_F(ProtocolV2Signed, SavingNeverWritesThroughALinkAtTheTemporaryName) {
    orvo_test::TempDir dir;
    const std::string description = orvo_test::SignWithTestKey(Description("maps-2.0"));
    const std::string bundle = Bundle({description});
    orvo_test::WriteFileBytes(dir.file("maps-2.0.info"), "old");
    orvo_test::WriteFileBytes(dir.file("victim"), "victim's own");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("maps-2.0.info.temp").c_str()), 0);
    const auto infos = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/");
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("victim's own", orvo_test::ReadFileBytes(dir.file("victim")));
    EXPECT_EQ("old", orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));
    // Once the name is free again the description is saved.
    ASSERT_EQ(unlink(dir.file("maps-2.0.info.temp").c_str()), 0);
    V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/");
    EXPECT_EQ(description, orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));
}

TEST_F(ProtocolV2Signed, BadDescriptionsAreSkipped) {
    orvo_test::TempDir dir;
    const std::string good = orvo_test::SignWithTestKey(Description("maps-2.0"));
    std::string forged = orvo_test::SignWithTestKey(Description("city-5"));
    forged[forged.size() - 20] ^= 1;  // payload changed after signing
    const std::string foreign = orvo_test::SignText(Description("plug-1"), orvo_test::OtherPrivateKeyPem());
    const std::string notXml = orvo_test::SignWithTestKey("not a description");
    const std::string unsafe = orvo_test::SignWithTestKey(Description("..-1"));
    const std::string bundle = Bundle({forged, good, foreign, notXml, unsafe});
    const auto infos = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/");
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("maps-2.0", infos[0].fullName);
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("city-5.info")));
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("..-1.info")));
    // No verifier: nothing can be accepted.
    EXPECT_TRUE(V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), nullptr, L"").empty());
}

TEST_F(ProtocolV2Signed, ShortDescriptionFailsAfterTheEarlierOnes) {
    orvo_test::TempDir dir;
    const std::string good = orvo_test::SignWithTestKey(Description("maps-2.0"));
    // Two descriptions announced, the second one cut short.
    std::string bundle = CompressedInt(2) + CompressedInt(static_cast<uint32_t>(good.size())) +
                         CompressedInt(static_cast<uint32_t>(good.size())) + good + good.substr(0, good.size() / 2);
    EXPECT_EQ(A(L"Неправильный формат файла информационных пакетов"), ErrorOf([&] {
                  V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/");
              }));
    EXPECT_EQ(good, orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));  // the first was processed
}

TEST_F(ProtocolV2Signed, TheSavingFormWritesWhatTheKeepingFormWrites) {
    // One of each thing the reader skips, replaces or ends on: a payload changed after signing, a
    // full name that cannot be a file name, two descriptions of one name (the later one's file
    // stays) and, in one case, a last description cut short.
    const std::string maps = orvo_test::SignWithTestKey(Description("maps-2.0"));
    std::string forged = orvo_test::SignWithTestKey(Description("city-5"));
    forged[forged.size() - 20] ^= 1;
    const std::string unsafe = orvo_test::SignWithTestKey(Description("..-1"));
    std::string older = Description("shell~ru-3.0.1"), newer = older;
    older.replace(older.find("<title>T"), 8, "<title>1");
    newer.replace(newer.find("<title>T"), 8, "<title>2");
    older = orvo_test::SignWithTestKey(older);
    newer = orvo_test::SignWithTestKey(newer);
    const std::string plug = orvo_test::SignWithTestKey(Description("plug-1"));
    const std::string whole = Bundle({maps, forged, older, unsafe, newer, plug});
    // The same announced, the last one cut in half.
    const std::string cut = whole.substr(0, whole.size() - plug.size() / 2);
    const std::map<std::string, std::string> saved = {
        {"maps-2.0.info", maps}, {"shell~ru-3.0.1.info", newer}, {"plug-1.info", plug}};
    std::map<std::string, std::string> savedBeforeTheCut = saved;
    savedBeforeTheCut.erase("plug-1.info");

    struct Case {
        const char* name;
        const std::string& bundle;
        const SignUtility::CSignVerifier* verifier;
        std::string error;
        size_t accepted;
        std::map<std::string, std::string> files;
    };
    const std::vector<Case> cases = {
        {"whole", whole, &verifier, "", 4, saved},
        {"cut short", cut, &verifier, A(L"Неправильный формат файла информационных пакетов"), 0, savedBeforeTheCut},
        {"no verifier", whole, nullptr, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleOutcome keeping = ReadKeeping(c.bundle, c.verifier);
        EXPECT_EQ(c.error, keeping.error);
        EXPECT_EQ(c.accepted, keeping.accepted);
        EXPECT_TRUE(c.files == keeping.files);
        ExpectSameOutcome(keeping, ReadSaving(c.bundle, c.verifier));
    }
    // Without a folder the saving form only counts.
    EXPECT_EQ(4u, V2::SaveFilteredInfoListAnswer(whole.data(), whole.size(), &verifier, L""));
}

// Collects what the saving form hands over.
struct SavedSink : V2::ISavedDescriptionSink {
    void DescriptionSaved(UpdateServerLib::V3::InfoFile&& file, const FILETIME& written) override {
        WIN32_FIND_DATAW data{};
        const HANDLE find = FindFirstFileW(AnsiToWide(file.GetPath()).c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
        EXPECT_EQ(written.dwLowDateTime, data.ftLastWriteTime.dwLowDateTime) << file.GetPath();
        EXPECT_EQ(written.dwHighDateTime, data.ftLastWriteTime.dwHighDateTime) << file.GetPath();
        saved.push_back(file.GetPackageInfo().fullName + " " + std::to_string(file.GetSize()) + " " +
                        WideToAnsi(file.GetPackageInfo().title));
        paths.push_back(file.GetPath());
    }
    std::vector<std::string> saved;
    std::vector<std::string> paths;
};

TEST_F(ProtocolV2Signed, ARegisteredSinkTakesEachSavedDescriptionInAnswerOrder) {
    orvo_test::TempDir dir;
    const std::string maps = orvo_test::SignWithTestKey(Description("maps-2.0"));
    std::string forged = orvo_test::SignWithTestKey(Description("city-5"));
    forged[forged.size() - 20] ^= 1;
    std::string older = Description("shell-3"), newer = older;
    older.replace(older.find("<title>T"), 8, "<title>1");
    newer.replace(newer.find("<title>T"), 8, "<title>2");
    older = orvo_test::SignWithTestKey(older);
    newer = orvo_test::SignWithTestKey(newer);
    const std::string bundle = Bundle({maps, forged, older, newer});
    const std::wstring folder = dir.wpath() + L"/";
    SavedSink sink;
    {
        const V2::ScopedSavedDescriptionSink registered(folder, sink);
        // Another folder's reading hands nothing to it.
        orvo_test::TempDir other;
        EXPECT_EQ(3u, V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, other.wpath() + L"/"));
        EXPECT_TRUE(sink.saved.empty());
        EXPECT_EQ(3u, V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder));
    }
    EXPECT_EQ(sink.saved, (std::vector<std::string>{"maps-2.0 " + std::to_string(maps.size()) + " T",
                                                    "shell-3 " + std::to_string(older.size()) + " 1",
                                                    "shell-3 " + std::to_string(newer.size()) + " 2"}));
    EXPECT_EQ(sink.paths[0], WideToAnsi(folder + L"maps-2.0.info"));
    // Unregistered: nothing more.
    EXPECT_EQ(3u, V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder));
    EXPECT_EQ(sink.saved.size(), 3u);
}

TEST_F(ProtocolV2Signed, BothFormsLeaveTheSameRecords) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    std::string forged = orvo_test::SignWithTestKey(Description("city-5"));
    forged[forged.size() - 20] ^= 1;
    const std::string bundle = Bundle({forged, orvo_test::SignWithTestKey("not a description")});
    // What a form adds to the log: its lines of the protocol's category, without time stamps.
    auto recordsOf = [&](const std::function<void()>& read) {
        const size_t before = orvo_test::ReadLogFiles().size();
        read();
        std::vector<std::wstring> records;
        std::wistringstream added(orvo_test::ReadLogFiles().substr(before));
        for (std::wstring line; std::getline(added, line);) {
            const size_t at = line.find(L"[ServerProtocolV2]");
            if (at != std::wstring::npos) records.push_back(line.substr(at));
        }
        return records;
    };
    const auto keeping =
        recordsOf([&] { V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L""); });
    const auto saving =
        recordsOf([&] { V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L""); });
    // The refused descriptions are skipped without a record, in both forms.
    EXPECT_EQ(keeping, std::vector<std::wstring>());
    EXPECT_EQ(keeping, saving);
}

TEST_F(ProtocolV2Signed, LargeBundleKeepsTheAnswerOrder) {
    // Enough descriptions to be read on several threads: good ones, bad ones between them, and
    // two of one name, the later of which must be the one saved.
    std::vector<std::string> distinct;
    for (int i = 0; i < 10; ++i)
        distinct.push_back(orvo_test::SignWithTestKey(Description("pkg" + std::to_string(i) + "-1.0")));
    std::string forged = orvo_test::SignWithTestKey(Description("city-5"));
    forged[forged.size() - 20] ^= 1;
    distinct.push_back(forged);
    distinct.push_back(orvo_test::SignWithTestKey("not a description"));
    distinct.push_back(orvo_test::SignWithTestKey(Description("..-1")));
    std::string first = Description("maps-2.0"), second = first;
    first.replace(first.find("<title>T"), 8, "<title>1");
    second.replace(second.find("<title>T"), 8, "<title>2");
    std::vector<std::string> blocks;
    for (int i = 0; i < 400; ++i) blocks.push_back(distinct[(i * 7) % distinct.size()]);
    blocks[100] = orvo_test::SignWithTestKey(first);
    blocks[350] = orvo_test::SignWithTestKey(second);

    orvo_test::TempDir dir;
    const std::string bundle = Bundle(blocks);
    const auto infos = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, dir.wpath() + L"/");
    // What each description gives alone, in answer order.
    std::vector<V3::PackageInfo> expected;
    for (const std::string& block : blocks) {
        const std::string one = Bundle({block});
        for (auto& info : V2::ParseFilteredInfoListAnswer(one.data(), one.size(), &verifier, L"")) {
            expected.push_back(std::move(info));
        }
    }
    ASSERT_EQ(309u, expected.size());  // 91 of the 400 are bad
    ASSERT_EQ(expected.size(), infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        EXPECT_EQ(expected[i].fullName, infos[i].fullName) << i;
        EXPECT_EQ(expected[i].title, infos[i].title) << i;
        EXPECT_EQ(expected[i].fileName, infos[i].fileName) << i;
    }
    EXPECT_EQ(blocks[350], orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));
    EXPECT_EQ(distinct[0], orvo_test::ReadFileBytes(dir.file("pkg0-1.0.info")));
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("city-5.info")));
    // Read on several threads too, the saving form writes the same files.
    const BundleOutcome keeping = ReadKeeping(bundle, &verifier);
    EXPECT_EQ(309u, keeping.accepted);
    EXPECT_EQ(FolderFiles(dir), keeping.files);
    ExpectSameOutcome(keeping, ReadSaving(bundle, &verifier));
}

// Enough descriptions for every verifying thread and well beyond what is on its way at once,
// with empty and too short ones between them: each good one is taken once, in answer order.
TEST_F(ProtocolV2Signed, EveryDescriptionIsTakenOnceInAnswerOrder) {
    std::vector<std::string> distinct;
    for (int i = 0; i < 8; ++i)
        distinct.push_back(orvo_test::SignWithTestKey(Description("pkg" + std::to_string(i) + "-1")));
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        if (i % 5 == 3) {
            blocks.push_back(i % 2 ? std::string() : std::string(40, '<'));
            continue;
        }
        blocks.push_back(distinct[(i * 3) % distinct.size()]);
        expected.push_back("pkg" + std::to_string((i * 3) % distinct.size()) + "-1");
    }
    const std::string bundle = Bundle(blocks);
    std::vector<std::string> taken;
    for (const auto& info : V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L"")) {
        taken.push_back(info.fullName);
    }
    EXPECT_EQ(expected, taken);
    EXPECT_EQ(expected.size(), V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L""));
}

namespace {

// The most heap a reading of the bundle may take, from the bytes it has read: the size bytes as
// they came (a string grown by doubling holds up to three times as many while it grows), and a
// fixed part for the verifying threads, the window's bookkeeping and the request's buffers.
size_t HeapBoundOfReading(size_t bytesRead) { return 3 * bytesRead + (1u << 20); }

}  // namespace

TEST(ProtocolV2Bundle, CountsAndSizesAreCheckedBeforeAllocating) {
    const std::string tableText = A(L"Неправильный формат файла информационных пакетов");
    // The compressed-integer reader's errors are plain standard exceptions.
    const std::string beyond = "other exception: read beyond EOF";
    struct Case {
        std::string bundle;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", beyond},
        {std::string("\x00", 1), ""},                                       // no descriptions
        {CompressedInt(0x0FFFFFFF) + "abc", beyond},                        // count beyond the rest
        {CompressedInt(0xFFFFFFFF), beyond},                                // the largest count, nothing behind
        {CompressedInt(2) + CompressedInt(5), beyond},                      // a size missing
        {CompressedInt(1) + std::string("\xC0", 1), beyond},                // a size cut inside
        {CompressedInt(1) + CompressedInt(0xFFFFFFFF) + "xyz", tableText},  // a size beyond the rest
        {CompressedInt(2) + CompressedInt(100) + CompressedInt(100) + std::string(150, 'x'), tableText},
        {std::string("\xFC", 1), "other exception: invalid compressed integral format"},
        {std::string("\xF8\x00\x00\x00\x00\x00\x00", 7), "other exception: integer overflow"},
    };
    const std::string* served = nullptr;
    ScriptedServer server(Serve([&](const HttpRequestRecord&) { return HttpResponseText(200, *served); }));
    // Each form ends with the case's error, holding no more than what it read calls for.
    const auto expectRead = [&](const Case& c, const char* form, const std::function<void()>& read) {
        std::string error;
        const size_t peak = orvo_test::HeapPeakDuring([&] { error = ErrorOf(read); });
        EXPECT_EQ(c.error, error) << form << ", " << c.bundle.size() << " bytes";
        EXPECT_LT(peak, HeapBoundOfReading(c.bundle.size())) << form << ", " << c.bundle.size() << " bytes";
    };
    for (const Case& c : cases) {
        expectRead(c, "keeping",
                   [&] { V2::ParseFilteredInfoListAnswer(c.bundle.data(), c.bundle.size(), nullptr, L""); });
        expectRead(c, "saving",
                   [&] { V2::SaveFilteredInfoListAnswer(c.bundle.data(), c.bundle.size(), nullptr, L""); });
        // Read as it arrives, the answer fails with the same error (not the request's).
        served = &c.bundle;
        expectRead(c, "saving request",
                   [&] { V2::SaveFilteredInfoList(ServerOf(server), {"a"}, nullptr, L"", nullptr); });
        expectRead(c, "keeping request",
                   [&] { V2::GetFilteredInfoList(ServerOf(server), {"a"}, nullptr, L"", nullptr); });
    }
}

// A count of about four million and as many empty descriptions (4 MB), the last one good: the
// reading holds no state for what the answer only announces (no more than a few bytes for each
// byte it has read), passes over each empty description without reading it as one, and keeps
// and saves the good one, in both forms.
TEST_F(ProtocolV2Signed, AHostileCountTakesNoMemoryForWhatIsOnlyAnnounced) {
    const std::string good = orvo_test::SignWithTestKey(Description("maps-2.0"));
    constexpr uint32_t kCount = (4u << 20) - 4;  // a four-byte count
    std::string bundle = CompressedInt(kCount);
    bundle.resize(bundle.size() + kCount - 1, '\0');
    bundle += CompressedInt(static_cast<uint32_t>(good.size())) + good;
    const size_t bound = HeapBoundOfReading(bundle.size());

    orvo_test::TempDir saving;
    size_t saved = 0;
    EXPECT_LT(orvo_test::HeapPeakDuring([&] {
                  saved =
                      V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, saving.wpath() + L"/");
              }),
              bound);
    EXPECT_EQ(1u, saved);
    EXPECT_EQ(good, orvo_test::ReadFileBytes(saving.file("maps-2.0.info")));

    std::vector<V3::PackageInfo> kept;
    EXPECT_LT(orvo_test::HeapPeakDuring(
                  [&] { kept = V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L""); }),
              bound);
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ("maps-2.0", kept[0].fullName);

    // The same answer read as it arrives from a server.
    const std::string answer = HttpResponseText(200, bundle);
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        c.Send(answer);
        c.Close();
    });
    orvo_test::TempDir streamed;
    EXPECT_LT(orvo_test::HeapPeakDuring([&] {
                  saved =
                      V2::SaveFilteredInfoList(ServerOf(server), {"maps"}, &verifier, streamed.wpath() + L"/", nullptr);
              }),
              bound);
    EXPECT_EQ(1u, saved);
    EXPECT_EQ(good, orvo_test::ReadFileBytes(streamed.file("maps-2.0.info")));
    EXPECT_LT(orvo_test::HeapPeakDuring(
                  [&] { kept = V2::GetFilteredInfoList(ServerOf(server), {"maps"}, &verifier, L"", nullptr); }),
              bound);
    ASSERT_EQ(1u, kept.size());
}

// A bundle far larger than the descriptions on their way at once: read as it arrives, the
// request never holds it whole.
TEST_F(ProtocolV2Signed, ARequestHoldsNoWholeBundle) {
    std::string fat = Description("fat-1");
    fat.replace(fat.find("<description>D"), 14, "<description>" + std::string(64 << 10, 'd'));
    const std::string block = orvo_test::SignWithTestKey(fat);
    const std::string answer = HttpResponseText(200, Bundle(std::vector<std::string>(600, block)));
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        c.Send(answer);
        c.Close();
    });
    size_t accepted = 0;
    const size_t peak = orvo_test::HeapPeakDuring(
        [&] { accepted = V2::SaveFilteredInfoList(ServerOf(server), {"fat"}, &verifier, L"", nullptr); });
    EXPECT_EQ(600u, accepted);
    EXPECT_LT(peak, answer.size() / 2);
}

namespace {

// A signed description of the package exactly size bytes long, its description text padded.
std::string SignedOfSize(const std::string& fullName, size_t size) {
    return orvo_test::SignWithTestKeyToSize(
        [&](size_t pad) {
            std::string xml = Description(fullName);
            return xml.replace(xml.find("<description>D"), 14, "<description>D" + std::string(pad, 'd'));
        },
        size);
}

// An answer whose middle is only announced: anonymous memory of the whole size, the given
// pieces written at their offsets, the rest never touched (so not in memory until it is read).
class SparseAnswer {
public:
    explicit SparseAnswer(size_t size) : size_(size) {
        data_ = static_cast<char*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (data_ == MAP_FAILED) data_ = nullptr;
    }
    ~SparseAnswer() {
        if (data_) munmap(data_, size_);
    }
    SparseAnswer(const SparseAnswer&) = delete;
    SparseAnswer& operator=(const SparseAnswer&) = delete;

    void Put(size_t offset, const std::string& piece) { std::memcpy(data_ + offset, piece.data(), piece.size()); }
    const char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

// Good descriptions around one at the bound of a description file, one just over it and one that
// announces 400 MB: the ones over the bound are passed over unread, as one too short is, and the
// rest is read on, in every form; the reading holds no more than its window of descriptions on
// their way and what reading one description at the bound takes.
TEST_F(ProtocolV2Signed, ADescriptionOverTheBoundIsPassedOverUnread) {
    const std::string first = orvo_test::SignWithTestKey(Description("maps-2.0"));
    const std::string atBound = SignedOfSize("full-1", kMaxSmallFileSize);
    const std::string overBound = SignedOfSize("over-1", kMaxSmallFileSize + 1);
    constexpr uint32_t kAnnounced = 400u << 20;
    const std::string last = orvo_test::SignWithTestKey(Description("shell-3.0"));
    const std::string head = CompressedInt(5) + CompressedInt(uint32_t(first.size())) +
                             CompressedInt(uint32_t(atBound.size())) + CompressedInt(uint32_t(overBound.size())) +
                             CompressedInt(kAnnounced) + CompressedInt(uint32_t(last.size())) + first + atBound +
                             overBound;
    SparseAnswer bundle(head.size() + kAnnounced + last.size());
    ASSERT_TRUE(bundle.data()) << "no room for the answer";
    bundle.Put(0, head);
    bundle.Put(head.size() + kAnnounced, last);
    // The window of descriptions on their way (8 MiB), the one being read and its parse.
    const size_t parsing = orvo_test::HeapPeakDuring([&] { V3::InfoFile parsed(atBound, verifier, false); });
    const size_t bound = (8u << 20) + 2 * size_t(kMaxSmallFileSize) + parsing;

    const std::map<std::string, std::string> expectedFiles = {
        {"maps-2.0.info", first}, {"full-1.info", atBound}, {"shell-3.0.info", last}};
    for (const bool keeping : {true, false}) {
        SCOPED_TRACE(keeping ? "keeping" : "saving");
        orvo_test::TempDir dir;
        const std::wstring folder = dir.wpath() + L"/";
        std::vector<std::string> names;
        EXPECT_LT(orvo_test::HeapPeakDuring([&] {
                      if (!keeping) {
                          names.resize(V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder));
                          return;
                      }
                      for (const auto& info :
                           V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder)) {
                          names.push_back(info.fullName);
                      }
                  }),
                  bound);
        if (keeping) {
            EXPECT_EQ((std::vector<std::string>{"maps-2.0", "full-1", "shell-3.0"}), names);
        }
        EXPECT_EQ(3u, names.size());
        EXPECT_TRUE(expectedFiles == FolderFiles(dir)) << FolderFiles(dir).size() << " files";
    }

    // Read as it arrives from a server, into a sink's folder: the 400 MB are received and passed over.
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        const std::string block(1u << 20, '\0');
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle.size()) + "\r\n\r\n" + head);
        for (uint32_t sent = 0; sent < kAnnounced; sent += uint32_t(block.size())) c.Send(block);
        c.Send(last);
        c.Close();
    });
    struct Names : V2::ISavedDescriptionSink {
        void DescriptionSaved(UpdateServerLib::V3::InfoFile&& file, const FILETIME&) override {
            taken.push_back(file.GetPackageInfo().fullName);
        }
        std::vector<std::string> taken;
    } sink;
    orvo_test::TempDir staging;
    const std::wstring folder = staging.wpath() + L"/";
    const V2::ScopedSavedDescriptionSink registered(folder, sink);
    size_t saved = 0;
    EXPECT_LT(orvo_test::HeapPeakDuring(
                  [&] { saved = V2::SaveFilteredInfoList(ServerOf(server), {"maps"}, &verifier, folder, nullptr); }),
              bound);
    EXPECT_EQ(3u, saved);
    EXPECT_EQ((std::vector<std::string>{"maps-2.0", "full-1", "shell-3.0"}), sink.taken);
    EXPECT_TRUE(expectedFiles == FolderFiles(staging)) << FolderFiles(staging).size() << " files";
}

namespace {

// Stops the reading once the first description is saved.
struct StopAtFirstSaved : V2::ISavedDescriptionSink {
    explicit StopAtFirstSaved(HANDLE stop) : stop(stop) {}
    void DescriptionSaved(UpdateServerLib::V3::InfoFile&& file, const FILETIME&) override {
        saved.push_back(file.GetPackageInfo().fullName);
        SetEvent(stop);
    }
    HANDLE stop;
    std::vector<std::string> saved;
};

}  // namespace

TEST_F(ProtocolV2Signed, AStopEndsTheReading) {
    const std::string stopped = "Stopped while reading the filtered info-list answer";
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(stop, nullptr);
    // Set before: the hostile answer is not read through in either form.
    constexpr uint32_t kCount = (4u << 20) - 4;
    std::string hostile = CompressedInt(kCount);
    hostile.resize(hostile.size() + kCount, '\0');
    orvo_test::TempDir dir;
    EXPECT_EQ(stopped, ErrorOf([&] {
                  V2::SaveFilteredInfoListAnswer(hostile.data(), hostile.size(), &verifier, dir.wpath() + L"/", stop);
              }));
    EXPECT_EQ(stopped,
              ErrorOf([&] { V2::ParseFilteredInfoListAnswer(hostile.data(), hostile.size(), &verifier, L"", stop); }));

    // Set while the request's answer is saved: nothing after that description is saved.
    ResetEvent(stop);
    const std::vector<std::string> blocks = {orvo_test::SignWithTestKey(Description("a-1")),
                                             orvo_test::SignWithTestKey(Description("b-1")),
                                             orvo_test::SignWithTestKey(Description("c-1"))};
    const std::string bundle = Bundle(blocks);
    ScriptedServer server(Serve([&](const HttpRequestRecord&) { return HttpResponseText(200, bundle); }));
    const std::wstring folder = dir.wpath() + L"/";
    StopAtFirstSaved sink(stop);
    {
        const V2::ScopedSavedDescriptionSink registered(folder, sink);
        EXPECT_EQ(stopped,
                  ErrorOf([&] { V2::SaveFilteredInfoList(ServerOf(server), {"a"}, &verifier, folder, stop); }));
    }
    EXPECT_EQ(sink.saved, std::vector<std::string>{"a-1"});
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("b-1.info")));

    // Set while the rest of the answer is awaited (the receive ends on it): the same stop.
    ResetEvent(stop);
    const std::string answer = HttpResponseText(200, bundle);
    const size_t firstEnd = answer.size() - blocks[2].size() - blocks[1].size() / 2;  // inside the second
    ScriptedServer paused([&](ScriptedServer::Connection& c) {
        HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        c.Send(answer.substr(0, firstEnd));
        c.WaitPeerClose(10000);
    });
    StopAtFirstSaved pausedSink(stop);
    orvo_test::TempDir other;
    const std::wstring otherFolder = other.wpath() + L"/";
    {
        const V2::ScopedSavedDescriptionSink registered(otherFolder, pausedSink);
        EXPECT_EQ(stopped,
                  ErrorOf([&] { V2::SaveFilteredInfoList(ServerOf(paused), {"a"}, &verifier, otherFolder, stop); }));
    }
    EXPECT_EQ(pausedSink.saved, std::vector<std::string>{"a-1"});
    CloseHandle(stop);
}

// A save into a sink's folder that fails for want of room ends the reading with a local failure
// (the sink's owner must not take the description for one the server left out); without a sink
// the description stays in the result unsaved and the reading goes on.
TEST_F(ProtocolV2Signed, ASaveThatFailsEndsTheReadingOfASinksFolder) {
    orvo_test::TempDir dir;
    orvo_test::ScopedTmpfs disk(dir.file("full"), 3 * 4096);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs: " << disk.Error();
    std::vector<std::string> blocks = SignedPackages(6);
    const std::string bundle = Bundle(blocks);
    const std::wstring folder = AnsiToWide(dir.file("full")) + L"/";

    EXPECT_EQ(6u, V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder));
    EXPECT_EQ(6u, V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder).size());
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("full"))) std::filesystem::remove(entry);

    SavedSink sink;
    {
        const V2::ScopedSavedDescriptionSink registered(folder, sink);
        try {
            V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder);
            ADD_FAILURE() << "no failure";
        } catch (const AtlHttpClient::local_failure_exception& e) {
            EXPECT_NE(std::string(e.what()).find("Can't save a fetched info file: "), std::string::npos) << e.what();
        }
    }
    ASSERT_LT(sink.saved.size(), 6u);
    // What was handed over is what stands in the folder, and nothing after it.
    for (size_t i = 0; i < sink.saved.size(); ++i) {
        EXPECT_EQ(blocks[i], orvo_test::ReadFileBytes(dir.file("full/p" + std::to_string(i) + "-1.info")));
    }
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("full/p5-1.info")));

    // Read as the request's answer arrives, the failure ends the request as it is.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("full"))) std::filesystem::remove(entry);
    ScriptedServer server(Serve([&](const HttpRequestRecord&) { return HttpResponseText(200, bundle); }));
    SavedSink requestSink;
    {
        const V2::ScopedSavedDescriptionSink registered(folder, requestSink);
        try {
            V2::SaveFilteredInfoList(ServerOf(server), {"p"}, &verifier, folder, nullptr);
            ADD_FAILURE() << "no failure";
        } catch (const AtlHttpClient::local_failure_exception& e) {
            EXPECT_NE(std::string(e.what()).find("Can't save a fetched info file: "), std::string::npos) << e.what();
        }
    }
    EXPECT_LT(requestSink.saved.size(), 6u);
    EXPECT_EQ("", orvo_test::ReadFileBytes(dir.file("full/p5-1.info")));
}

namespace {

// Takes what the saving form hands over with the bytes its file holds then; sets the stop event
// or throws at the handing over of the one at stopAt or throwAt.
struct InTurnSink : V2::ISavedDescriptionSink {
    void DescriptionSaved(UpdateServerLib::V3::InfoFile&& file, const FILETIME&) override {
        if (saved.size() == throwAt) throw std::runtime_error("the sink is full");
        saved.push_back({file.GetPackageInfo().fullName, orvo_test::ReadFileBytes(file.GetPath())});
        if (saved.size() == stopAt) SetEvent(stop);
    }
    HANDLE stop = nullptr;
    size_t stopAt = SIZE_MAX, throwAt = SIZE_MAX;
    std::vector<std::pair<std::string, std::string>> saved;  // full name, the file's bytes
};

// The files of a folder's descriptions as the saves in turn of these leave them.
std::map<std::string, std::string> FilesOf(const std::vector<std::pair<std::string, std::string>>& saved) {
    std::map<std::string, std::string> files;
    for (const auto& one : saved) files[one.first + ".info"] = one.second;
    return files;
}

}  // namespace

// With enough descriptions to be verified on several threads: what a sink is handed, what each
// file holds at that time and what the folder holds at the end are what saving each in turn
// gives. Among the descriptions: five of one
// name (three of them next to each other), one of a name whose file stands in the folder already,
// bad ones; and the reading ended by a stop, by the sink's exception or by a full disk.
TEST_F(ProtocolV2Signed, ReadingOnSeveralThreadsLeavesWhatSavingEachInTurnLeaves) {
    std::vector<std::string> blocks = SignedPackages(300);
    std::string forged = orvo_test::SignWithTestKey(Description("city-5"));
    forged[forged.size() - 20] ^= 1;
    for (int at : {7, 130, 260}) blocks.insert(blocks.begin() + at, forged);
    int title = 0;
    for (int at : {20, 21, 22, 200, 290}) {
        std::string twin = Description("twin-2");
        twin.replace(twin.find("<title>T"), 8, "<title>" + std::to_string(title++));
        blocks.insert(blocks.begin() + at, orvo_test::SignWithTestKey(twin));
    }
    blocks.insert(blocks.begin() + 50, orvo_test::SignWithTestKey(Description("there-1")));
    const std::string bundle = Bundle(blocks);
    // What saving each in turn hands over.
    std::vector<std::pair<std::string, std::string>> inTurn;
    for (const std::string& block : blocks) {
        if (block == forged) continue;
        const size_t at = block.find("<full_name>") + 11;
        inTurn.push_back({block.substr(at, block.find('<', at) - at), block});
    }
    ASSERT_EQ(306u, inTurn.size());
    const auto firstOf = [&](size_t count) {
        return std::vector<std::pair<std::string, std::string>>(inTurn.begin(), inTurn.begin() + count);
    };

    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    const std::string stopped = "Stopped while reading the filtered info-list answer";
    struct Case {
        const char* name;
        size_t stopAt, throwAt;
        std::string error;
        std::vector<std::pair<std::string, std::string>> saved;
        std::map<std::string, std::string> files;
    };
    // The one whose handing over threw was saved.
    const std::vector<Case> cases = {
        {"whole", SIZE_MAX, SIZE_MAX, "", inTurn, FilesOf(inTurn)},
        {"stopped after the twins", 24, SIZE_MAX, stopped, firstOf(24), FilesOf(firstOf(24))},
        {"stopped between the twins", 20, SIZE_MAX, stopped, firstOf(20), FilesOf(firstOf(20))},
        {"the sink throws", SIZE_MAX, 23, "other exception: the sink is full", firstOf(23), FilesOf(firstOf(24))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvo_test::TempDir dir;
        orvo_test::WriteFileBytes(dir.file("there-1.info"), "old");
        ResetEvent(stop);
        InTurnSink sink;
        sink.stop = stop;
        sink.stopAt = c.stopAt;
        sink.throwAt = c.throwAt;
        const std::wstring folder = dir.wpath() + L"/";
        std::string error;
        {
            const V2::ScopedSavedDescriptionSink registered(folder, sink);
            error =
                ErrorOf([&] { V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder, stop); });
        }
        EXPECT_EQ(c.error, error);
        ASSERT_EQ(c.saved.size(), sink.saved.size());
        for (size_t i = 0; i < c.saved.size(); ++i) {
            EXPECT_EQ(c.saved[i].first, sink.saved[i].first) << i;
            EXPECT_TRUE(c.saved[i].second == sink.saved[i].second) << i << " " << c.saved[i].first;
        }
        std::map<std::string, std::string> expected = c.files;
        if (!expected.count("there-1.info")) expected["there-1.info"] = "old";
        const std::map<std::string, std::string> files = FolderFiles(dir);
        EXPECT_EQ(expected.size(), files.size());
        for (const auto& file : expected) {
            EXPECT_TRUE(files.count(file.first) && files.at(file.first) == file.second) << file.first;
        }
    }
    CloseHandle(stop);

    // A disk that fills up: the reading ends on the first description that cannot be saved, and
    // the folder holds what was handed over and nothing else.
    orvo_test::TempDir dir;
    orvo_test::ScopedTmpfs disk(dir.file("full"), 40 * 4096);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs: " << disk.Error();
    const std::wstring folder = AnsiToWide(dir.file("full")) + L"/";
    InTurnSink sink;
    std::string error;
    {
        const V2::ScopedSavedDescriptionSink registered(folder, sink);
        error = ErrorOf([&] { V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder); });
    }
    EXPECT_NE(error.find("Can't save a fetched info file: "), std::string::npos) << error;
    ASSERT_LT(sink.saved.size(), inTurn.size());
    EXPECT_TRUE(sink.saved == firstOf(sink.saved.size()));
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("full"))) {
        const std::string name = entry.path().filename().string();
        files[name] = orvo_test::ReadFileBytes(dir.file("full/" + name));
    }
    EXPECT_TRUE(files == FilesOf(sink.saved)) << files.size() << " files for " << sink.saved.size() << " handed over";
}

// Two descriptions of one name, the first slow to verify (a long text), so that the second one's
// file is made first: a reading stopped once the first is handed over leaves the file holding
// the first, and nothing of those after it.
TEST_F(ProtocolV2Signed, AReadingStoppedAfterADescriptionKeepsItsFileThoughAnotherOfItsNameWasMadeFirst) {
    // Enough of them to be verified on several threads.
    std::vector<std::string> blocks = SignedPackages(300);
    // The slowest there can be: as long as a description file may be.
    const std::string slow = SignedOfSize("twin-2", kMaxSmallFileSize);
    std::string quick = Description("twin-2");
    quick.replace(quick.find("<title>T"), 8, "<title>2");
    blocks.insert(blocks.begin() + 250, slow);
    blocks.insert(blocks.begin() + 251, orvo_test::SignWithTestKey(quick));
    const std::string bundle = Bundle(blocks);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    orvo_test::TempDir dir;
    const std::wstring folder = dir.wpath() + L"/";
    InTurnSink sink;
    sink.stop = stop;
    sink.stopAt = 251;  // the slow one
    std::string error;
    {
        const V2::ScopedSavedDescriptionSink registered(folder, sink);
        error = ErrorOf([&] { V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, folder, stop); });
    }
    CloseHandle(stop);
    EXPECT_EQ("Stopped while reading the filtered info-list answer", error);
    ASSERT_EQ(251u, sink.saved.size());
    EXPECT_TRUE(sink.saved.back().second == blocks[250]);
    const std::map<std::string, std::string> files = FolderFiles(dir);
    EXPECT_TRUE(files == FilesOf(sink.saved)) << files.size() << " files for " << sink.saved.size() << " handed over";
}

namespace {

// Counts what the saving form hands over (on the reading thread; read on the server's).
struct CountingSink : V2::ISavedDescriptionSink {
    void DescriptionSaved(UpdateServerLib::V3::InfoFile&& file, const FILETIME&) override {
        names.push_back(file.GetPackageInfo().fullName);
        ++saved;
    }
    void ReadingStarted() override { ++readings; }
    std::vector<std::string> names;
    std::atomic<int> saved{0};
    int readings = 0;
};

// Cuts text into pieces of 1, 2, 3, 5, 8, ... bytes (up to limit, then again from 1).
std::vector<std::string> Pieces(const std::string& text, size_t limit) {
    std::vector<std::string> pieces;
    size_t a = 1, b = 2;
    for (size_t at = 0; at < text.size();) {
        pieces.push_back(text.substr(at, a));
        at += a;
        const size_t next = a + b;
        a = b;
        b = next;
        if (a > limit) a = 1, b = 2;
    }
    return pieces;
}

// A chunked 200 answer of body in chunks of the Pieces sizes.
std::string ChunkedAnswer(const std::string& body) {
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& piece : Pieces(body, 700)) {
        char size[16];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        answer += size + piece + "\r\n";
    }
    return answer + "0\r\n\r\n";
}

}  // namespace

// The first description is saved while the rest of the answer has not been sent.
TEST_F(ProtocolV2Signed, ARequestSavesEachDescriptionAsItArrives) {
    const std::string first = orvo_test::SignWithTestKey(Description("a-1"));
    const std::string second = orvo_test::SignWithTestKey(Description("b-1"));
    const std::string answer = HttpResponseText(200, Bundle({first, second}));
    CountingSink sink;
    std::atomic<bool> savedBeforeTheRest{false};
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        const size_t rest = answer.size() - second.size() / 2;
        c.Send(answer.substr(0, rest));
        for (int i = 0; i < 500 && sink.saved == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        savedBeforeTheRest = sink.saved > 0;
        c.Send(answer.substr(rest));
        c.Close();
    });
    orvo_test::TempDir dir;
    const std::wstring folder = dir.wpath() + L"/";
    {
        const V2::ScopedSavedDescriptionSink registered(folder, sink);
        EXPECT_EQ(2u, V2::SaveFilteredInfoList(ServerOf(server), {"a", "b"}, &verifier, folder, nullptr));
    }
    EXPECT_TRUE(savedBeforeTheRest);
    EXPECT_EQ(sink.names, (std::vector<std::string>{"a-1", "b-1"}));
    EXPECT_EQ(second, orvo_test::ReadFileBytes(dir.file("b-1.info")));
}

// An answer sent slowly in small pieces, cut inside the count, the sizes and the descriptions,
// with a length or in chunks, reads as the whole bundle does, in both forms.
TEST_F(ProtocolV2Signed, AnAnswerInSmallPiecesReadsAsTheWholeBundle) {
    std::vector<std::string> blocks = SignedPackages(70);
    std::string forged = blocks[3];
    forged[forged.size() - 20] ^= 1;
    blocks.push_back(forged);
    for (int i = 0; i < 70; ++i) blocks.push_back(blocks[(i * 13) % 70]);  // over 128: a two-byte count
    const std::string bundle = Bundle(blocks);
    ASSERT_GE(blocks.size(), 128u);
    const BundleOutcome whole = ReadSaving(bundle, &verifier);
    ASSERT_EQ(whole.accepted, 140u);
    std::vector<std::string> wholeNames;
    for (const auto& info : V2::ParseFilteredInfoListAnswer(bundle.data(), bundle.size(), &verifier, L"")) {
        wholeNames.push_back(info.fullName);
    }

    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"with a length", Pieces(HttpResponseText(200, bundle), 700)},
        {"chunked", Pieces(ChunkedAnswer(bundle), 1500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](ScriptedServer::Connection& connection) {
            HttpRequestRecord request;
            if (!connection.ReadRequest(request, 5000)) return;
            connection.SendPieces(c.pieces, 1);
            connection.Close();
        });
        orvo_test::TempDir dir;
        BundleOutcome streamed;
        streamed.error = ErrorOf([&] {
            streamed.accepted =
                V2::SaveFilteredInfoList(ServerOf(server), {"p"}, &verifier, dir.wpath() + L"/", nullptr);
        });
        streamed.files = FolderFiles(dir);
        ExpectSameOutcome(whole, streamed);
        std::vector<std::string> names;
        for (const auto& info : V2::GetFilteredInfoList(ServerOf(server), {"p"}, &verifier, L"", nullptr)) {
            names.push_back(info.fullName);
        }
        EXPECT_EQ(names, wholeNames);
    }
}

// Only the body of the 200 answer is read: not a proxy's refusal or a redirect before it, nor the
// body of an error, even when it is a bundle.
TEST_F(ProtocolV2Signed, OnlyTheAnswerOfTheRequestIsRead) {
    const std::string decoy = Bundle({orvo_test::SignWithTestKey(Description("decoy-1"))});
    const std::string good = orvo_test::SignWithTestKey(Description("maps-2.0"));
    const std::string refusal = HttpResponseText(407, decoy, "Proxy-Authenticate: Basic realm=\"p\"\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::string error;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"a refusal and a redirect first",
         {refusal, HttpResponseText(302, decoy, "Location: /other\r\n"), HttpResponseText(200, Bundle({good}))},
         "",
         {"maps-2.0.info"}},
        {"an error", {HttpResponseText(500, decoy)}, A(L"Невозможно запросить URL"), {}},
        {"refused for good", {refusal, refusal}, A(L"ошибка авторизации"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer proxyServer(ScriptedServer::Responses(c.answers));
        const AtlHttpClient::up_server_descr server(L"http://update.test", BasicProxyAt(proxyServer));
        orvo_test::TempDir dir;
        EXPECT_EQ(c.error,
                  ErrorOf([&] { V2::SaveFilteredInfoList(server, {"maps"}, &verifier, dir.wpath() + L"/", nullptr); }));
        std::vector<std::string> files;
        for (const auto& file : FolderFiles(dir)) files.push_back(file.first);
        EXPECT_EQ(files, c.files);
    }
}

// A sink learns of each reading's start: a repeated request's descriptions replace the earlier
// reading's, which no longer count.
TEST_F(ProtocolV2Signed, EachRequestIsANewReadingForTheSink) {
    const std::string a = orvo_test::SignWithTestKey(Description("a-1"));
    const std::string b = orvo_test::SignWithTestKey(Description("b-1"));
    const std::string cut = HttpResponseText(200, Bundle({a, b}));
    std::atomic<int> served{0};
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        HttpRequestRecord request;
        if (!c.ReadRequest(request, 5000)) return;
        // The first answer ends inside its second description.
        if (served++ == 0) {
            c.Send(cut.substr(0, cut.size() - b.size() / 2));
        } else {
            c.Send(HttpResponseText(200, Bundle({a})));
        }
        c.Close();
    });
    orvo_test::TempDir dir;
    const std::wstring folder = dir.wpath() + L"/";
    CountingSink sink;
    const V2::ScopedSavedDescriptionSink registered(folder, sink);
    EXPECT_EQ(A(L"Невозможно запросить URL"), ErrorOf([&] {
                  V2::SaveFilteredInfoList(ServerOf(server), {"a", "b"}, &verifier, folder, nullptr);
              }));
    EXPECT_EQ(sink.readings, 1);
    EXPECT_EQ(sink.names, std::vector<std::string>{"a-1"});
    EXPECT_EQ(1u, V2::SaveFilteredInfoList(ServerOf(server), {"a", "b"}, &verifier, folder, nullptr));
    EXPECT_EQ(sink.readings, 2);
    EXPECT_EQ(sink.names, (std::vector<std::string>{"a-1", "a-1"}));
}

TEST_F(ProtocolV2Signed, FilteredInfoListRequest) {
    const std::string good = orvo_test::SignWithTestKey(Description("maps-2.0"));
    ScriptedServer server(Serve([&](const HttpRequestRecord&) { return HttpResponseText(200, Bundle({good})); }));
    orvo_test::TempDir keeping, saving;
    const auto infos = V2::GetFilteredInfoList(ServerOf(server), {"maps"}, &verifier, keeping.wpath() + L"/", nullptr);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ(1u, V2::SaveFilteredInfoList(ServerOf(server), {"maps"}, &verifier, saving.wpath() + L"/", nullptr));
    EXPECT_EQ(good, orvo_test::ReadFileBytes(keeping.file("maps-2.0.info")));
    EXPECT_EQ(good, orvo_test::ReadFileBytes(saving.file("maps-2.0.info")));
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    for (const HttpRequestRecord& request : requests) {
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ("/filteredinfolist", request.target);
        EXPECT_EQ("<req_pkginfo name=\"maps\" />\n\n", request.body);
    }
    // An empty list sends nothing in either form.
    EXPECT_THROW(V2::SaveFilteredInfoList(ServerOf(server), {}, &verifier, L"", nullptr), unicore::exception);
    EXPECT_EQ(2u, server.Requests().size());
}

// The bundle may be eight times the common limit of an in-memory answer, and no more.
TEST_F(ProtocolV2Signed, TheBundleMayExceedTheCommonAnswerLimitEightTimes) {
    const std::string good = orvo_test::SignWithTestKey(Description("maps-2.0"));
    size_t copies = 0;
    ScriptedServer server(Serve([&](const HttpRequestRecord&) {
        return HttpResponseText(200, Bundle(std::vector<std::string>(copies, good)));
    }));
    const size_t limit = 4096;
    AtlHttpClient::CUpdHttpRequest::SetMaxInMemoryResponse(limit);
    orvo_test::TempDir dir;
    copies = 3 * limit / good.size();
    EXPECT_EQ(copies, V2::SaveFilteredInfoList(ServerOf(server), {"maps"}, &verifier, dir.wpath() + L"/", nullptr));
    copies = 9 * limit / good.size();
    EXPECT_THROW(V2::SaveFilteredInfoList(ServerOf(server), {"maps"}, &verifier, dir.wpath() + L"/", nullptr),
                 std::exception);
    // Other answers keep the common limit.
    EXPECT_THROW(V2::GetInfoList(ServerOf(server), nullptr), std::exception);
    AtlHttpClient::CUpdHttpRequest::SetMaxInMemoryResponse(UpdATLEx::kDefaultMaxResponseSize);
}

TEST(ProtocolV2Probe, InfoListProbe) {
    ScriptedServer ok(
        Serve([](const HttpRequestRecord&) { return HttpResponseText(200, "<rv_il full_name=\"a-1\"/>\n\n"); }));
    EXPECT_EQ(std::vector<std::string>{"a-1"}, Curl::GetInfoList(ok.Url(""), ProxyParams(), [] { return false; }));
    ASSERT_EQ(1u, ok.Requests().size());
    EXPECT_EQ("/infolist", ok.Requests()[0].target);
    // A version-3 server's XML list is not a version-2 list.
    ScriptedServer xml(Serve([](const HttpRequestRecord&) {
        return HttpResponseText(200, "<?xml version=\"1.0\"?>\n<packages>\n</packages>\n");
    }));
    EXPECT_THROW(Curl::GetInfoList(xml.Url(""), ProxyParams(), [] { return false; }), unicore::exception);
    ScriptedServer busy(Serve([](const HttpRequestRecord&) { return HttpResponseText(502, ""); }));
    try {
        Curl::GetInfoList(busy.Url(""), ProxyParams(), [] { return false; });
        ADD_FAILURE();
    } catch (const Curl::Error::HttpFailed& e) {
        EXPECT_EQ(502, e.GetStatus());
    }
}
