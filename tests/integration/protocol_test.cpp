// Both protocol versions against the test update server (a repository of signed fixtures) and the
// version-3 downloads against nginx: request paths and queries as the server saw them, answers,
// downloads with resume, mid-body disconnects, scripted failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sign_verifier.h"
#include "common/strings.h"
#include "server_access/http/http_errors.h"
#include "server_access/protocol/curl_requester.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/protocol/protocol_v3.h"
#include "tests/support/error_text.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/missing_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"

using namespace UpdateServerLib;

namespace {

using orvo_test::A;

// Gives the exception's text, or "" when f returns normally, so comparing it with a non-empty
// message fails both for the wrong error and for no error. Something thrown that does not derive
// from std::exception passes through.
template <class F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The arguments go into the XML unescaped, so they must hold no markup characters. The file name
// is derived from the full name: "maps-2.0" gives "maps-2.0.msiz", the name under which the
// package itself is put in the repository.
std::string Description(const std::string& fullName, const std::string& platform, const std::string& category) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info version=\"3\">"
           "<full_name>" +
           fullName + "</full_name><file_name>" + fullName +
           ".msiz</file_name>"
           "<title>T</title><issue>1</issue><author>A</author><data_size>10</data_size>"
           "<description>D</description>"
           "<categories><category id=\"" +
           category +
           "\" description=\"c\"/></categories>"
           "<package_platforms><package_platform id=\"" +
           platform +
           "\"/></package_platforms>"
           "</package_info>";
}

// The pattern repeats only after 31 bytes, because 7 and 31 have no common factor: offsets 0, 1
// and 5 give seed, seed + 7 and seed + 4 (35 % 31). A piece written at a wrong offset therefore
// shows up in a comparison, unless it is off by a multiple of 31.
std::string Bytes(size_t count, char seed) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<char>(seed + (i * 7) % 31);
    return s;
}

// The name is parsed into its parts, so it needs the "name-version" form the tests use. With kind
// 2 the requests go to the ".msiz" file, as the recorded paths show.
V3::PackageDownloadInfo Package(const std::string& fullName, uint32_t kind) {
    return V3::PackageDownloadInfo(V3::PackageParsedName::Parse(fullName), kind);
}

// Each test has a server and repository of its own. SetUp only checks that the server can run
// here; the test body must call SetUpServer with the protocol version before it uses Descr() or
// server_, which is null until then.
class ProtocolTest : public ::testing::Test {
protected:
    // In SetUp, so that a skip or failure ends the test before its body.
    void SetUp() override { ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing()); }
    // The test key is put in use before the first description is signed, and the repository is
    // filled before the server starts, so no request can meet a half-written one.
    void SetUpServer(const std::string& protocol) {
        orvo_test::UseTestKey();
        orvo_test::UpdateServerOptions options;
        options.protocol = protocol;
        server_.reset(new orvo_test::TestUpdateServer(options));
        // The three packages differ in platform, category or variant, so that each filter of the
        // version-3 list test selects a different set. Only maps-2.0 also has a package file and a
        // delta.
        server_->WriteRepoFile("maps-2.0.info", orvo_test::SignWithTestKey(Description("maps-2.0", "win32", "City")));
        server_->WriteRepoFile("shell~ru-3.0.1.info",
                               orvo_test::SignWithTestKey(Description("shell~ru-3.0.1", "win32", "Shell")));
        server_->WriteRepoFile("wine-1.info", orvo_test::SignWithTestKey(Description("wine-1", "linux_wine", "City")));
        server_->WriteRepoFile("maps-2.0.msiz", content_);
        // Platforms and categories here repeat those in the signed descriptions, so a change to
        // one must be made in the other. The variant of wine-1 stands only here.
        server_->WriteRepoFile(
            "packages.json",
            R"({"maps-2.0": {"platforms": ["win32"], "categories": ["City"]},)"
            R"( "shell~ru-3.0.1": {"platforms": ["win32"], "categories": ["Shell"]},)"
            R"( "wine-1": {"platforms": ["linux_wine"], "categories": ["City"], "variant": "unstable"}})");
        // The length 321 is what the version-2 test expects back, both as the delta's size in the
        // delta list and as the prepared size for an update from 1.9.
        server_->WriteRepoFile("maps-2.0-from-1.9.delta", std::string(321, 'd'));
        ASSERT_TRUE(server_->Start()) << server_->error();
    }
    // Built anew for each call from the running server's URL, so it is valid only after
    // SetUpServer.
    AtlHttpClient::up_server_descr Descr() const {
        return AtlHttpClient::up_server_descr(server_->Url(), AtlHttpClient::up_proxy_descr());
    }

    std::unique_ptr<orvo_test::TestUpdateServer> server_;
    // The tests' numbers follow from this length: a complete local copy makes the next download
    // ask for "bytes=100000-", one past the last byte, which the server cannot satisfy.
    const std::string content_ = Bytes(100000, 'a');
    // Holds the public half of the key that signs the fixtures, so an intact description passes
    // and one whose signature the server spoils does not.
    SignUtility::CSignVerifier verifier_{orvo_test::TestPublicKeyHex()};
};

}  // namespace

TEST_F(ProtocolTest, V3InfoListWithFilters) {
    SetUpServer("3");
    // The default filter sends only the platform, win32, which leaves out wine-1.
    EXPECT_EQ((std::vector<std::string>{"maps-2.0", "shell~ru-3.0.1"}),
              GetInfoList(Descr(), V3::InfoListFilter(), nullptr));
    // Every field is set here and all four reach the query. In the next call the package text is
    // empty, and the query then has no package parameter at all.
    EXPECT_EQ(std::vector<std::string>{"wine-1"}, GetInfoList(Descr(), V3::InfoListFilter(1, 2, 1, L"wine"), nullptr));
    EXPECT_EQ(std::vector<std::string>{"shell~ru-3.0.1"},
              GetInfoList(Descr(), V3::InfoListFilter(0, 1, 2, L""), nullptr));
    // The server keeps the requests in order of arrival, so index 0, 1 and 2 belong to the three
    // calls above; a further list request placed among them would shift the checks.
    const auto requests = server_->RequestsTo("/infolist");
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("platform=win32", requests[0].query);
    EXPECT_EQ("platform=linux_wine&category=City&package=wine&variant=unstable", requests[1].query);
    EXPECT_EQ("platform=win32&category=Shell&variant=all", requests[2].query);
    EXPECT_EQ("close", requests[0].Header("Connection"));
}

TEST_F(ProtocolTest, V3SizeDownloadAndResume) {
    SetUpServer("3");
    // The size is that of the served file, not the data_size of 10 in the description, and it is
    // asked for with HEAD, so no body is transferred.
    EXPECT_EQ(content_.size(), GetRealPackageSize(Descr(), Package("maps-2.0", 2), nullptr, false));
    EXPECT_EQ("HEAD", server_->RequestsTo("/download/maps-2.0.msiz").at(0).method);

    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/maps-2.0.msiz";
    // 206: appended to the partial file.
    orvo_test::WriteFileBytes(dir.file("maps-2.0.msiz"), content_.substr(0, 1000));
    // The local file holds bytes 0 to 999, so the request starts at 1000 and the remaining 99000
    // bytes must be added behind them.
    DownloadPackage(Descr(), Package("maps-2.0", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content_ == orvo_test::ReadFileBytes(dir.file("maps-2.0.msiz")));
    // 200 to a resumed request: the file is written afresh.
    server_->SetRules(R"([{"path": "/download/*", "ignore_range": true}])");
    // The filler cannot match the real content, so the comparison fails if any of these 5000 bytes
    // are kept when the whole file arrives.
    orvo_test::WriteFileBytes(dir.file("maps-2.0.msiz"), std::string(5000, 'z'));
    DownloadPackage(Descr(), Package("maps-2.0", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content_ == orvo_test::ReadFileBytes(dir.file("maps-2.0.msiz")));
    // Without this the server would go on ignoring ranges, and the next download would get a 200
    // instead of the 416 it is meant to meet.
    server_->ClearRules();
    // A complete file: 416, discarded and fetched again.
    DownloadPackage(Descr(), Package("maps-2.0", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content_ == orvo_test::ReadFileBytes(dir.file("maps-2.0.msiz")));

    // Five requests to this path: the HEAD at index 0, the resumes from 1000 and 5000, the refused
    // one from 100000, and the fetch without a range that follows it. The last two come from a
    // single DownloadPackage call.
    const auto gets = server_->RequestsTo("/download/maps-2.0.msiz");
    ASSERT_EQ(5u, gets.size());
    EXPECT_EQ("bytes=1000-", gets[1].Header("Range"));
    EXPECT_EQ("bytes=5000-", gets[2].Header("Range"));
    EXPECT_EQ("bytes=100000-", gets[3].Header("Range"));
    EXPECT_FALSE(gets[4].HasHeader("Range"));
}

// The requests ask for "Connection: close"; the server closes as asked, and its redirect carries
// no Connection header. The redirected request must not go on the closed connection.
TEST_F(ProtocolTest, V3RedirectAfterAClosingRequest) {
    SetUpServer("3");
    server_->SetRules(R"([{"path": "/download/old-1.msiz", "status": 302,
                          "headers": {"Location": "/download/maps-2.0.msiz"}}])");
    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/old-1.msiz";
    // The repository has no old-1 package, so the content can only come from following the
    // redirect. It is still saved under the target name the caller gave.
    DownloadPackage(Descr(), Package("old-1", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content_ == orvo_test::ReadFileBytes(dir.file("old-1.msiz")));
    const auto first = server_->RequestsTo("/download/old-1.msiz");
    const auto second = server_->RequestsTo("/download/maps-2.0.msiz");
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("close", first[0].Header("Connection"));
    // Each connection has its own client port while both are compared on the same server, so
    // differing ports show that the first connection was not used again.
    EXPECT_NE(first[0].client_port, second[0].client_port);  // a new connection
}

TEST_F(ProtocolTest, V3DisconnectMidBodyThenResume) {
    SetUpServer("3");
    // The rule applies once: the first download is cut off after 30000 bytes, and the second is
    // served normally without clearing the rules.
    server_->SetRules(R"([{"path": "/download/*", "close_after_bytes": 30000, "times": 1}])");
    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/maps-2.0.msiz";
    // The failed call must leave what it received in the target file, since the next call resumes
    // from that file's size.
    EXPECT_THROW(DownloadPackage(Descr(), Package("maps-2.0", 2), target, nullptr, nullptr, false), unicore::exception);
    const std::string partial = orvo_test::ReadFileBytes(dir.file("maps-2.0.msiz"));
    // Only an upper bound holds, as bytes sent before the disconnect need not all have reached the
    // file. What is there must be an exact prefix, or the resumed file would be corrupt.
    EXPECT_LE(partial.size(), 30000u);
    EXPECT_TRUE(content_.substr(0, partial.size()) == partial);
    DownloadPackage(Descr(), Package("maps-2.0", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content_ == orvo_test::ReadFileBytes(dir.file("maps-2.0.msiz")));
    const auto gets = server_->RequestsTo("/download/maps-2.0.msiz");
    ASSERT_EQ(2u, gets.size());
    // With nothing saved there is no offset to resume from, so the header is checked only for a
    // non-empty partial file; 30000 saved bytes would give "bytes=30000-".
    if (!partial.empty()) {
        EXPECT_EQ("bytes=" + std::to_string(partial.size()) + "-", gets[1].Header("Range"));
    }
}

TEST_F(ProtocolTest, V3MissingFileAndStatistics) {
    SetUpServer("3");
    orvo_test::TempDir dir;
    EXPECT_THROW(DownloadPackage(Descr(), Package("none-1", 0), dir.wpath() + L"/none-1.info", nullptr, nullptr, false),
                 AtlHttpClient::not_found_exception);
    // The length is given because the body contains a zero byte: 9 letters and 2 more bytes make
    // 11. Built from the literal alone, the string would end at the zero, and the test would not
    // show that binary data arrives whole.
    const std::string body("container\x00\x01", 11);
    UploadStatOld(Descr(), body.data(), static_cast<uint32_t>(body.size()), nullptr);
    const auto posts = server_->RequestsTo("/stat");
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(body, posts[0].body);
    // The core refuses a 500 answer: the plain no-response failure.
    server_->SetRules(R"([{"path": "/stat", "status": 500}])");
    EXPECT_EQ(A(L"Невозможно запросить URL"), ErrorOf([&] { UploadStatOld(Descr(), "x", 1, nullptr); }));
}

TEST_F(ProtocolTest, V2ListsDeltasAndPrepare) {
    SetUpServer("2");
    // Version 2 is asked without a filter, so wine-1 is listed too, unlike in the version-3
    // default list.
    EXPECT_EQ((std::vector<std::string>{"maps-2.0", "shell~ru-3.0.1", "wine-1"}), V2::GetInfoList(Descr(), nullptr));
    const auto deltas = V2::QueryDeltaList(Descr(), {packet_to_query_descr{"maps-1.9", 10, "sha256", "AB"}}, nullptr);
    ASSERT_EQ(1u, deltas.size());
    EXPECT_EQ("maps-2.0", deltas[0].pkg);
    EXPECT_EQ("1.9", deltas[0].src_ver);
    EXPECT_EQ(321, deltas[0].delta_size);
    // One whole package, one update from 1.9 and one unknown package in a single request. The
    // answers come back in the same order, and the unknown one is reported as a fault in its own
    // entry without failing the call.
    const auto prepared = V2::Prepare(Descr(),
                                      {packet_to_prepare_descr{"maps-2.0", "", 0, "", ""},
                                       packet_to_prepare_descr{"maps-2.0", "1.9", 5, "sha256", "CD"},
                                       packet_to_prepare_descr{"gone-1", "", 0, "", ""}},
                                      nullptr);
    ASSERT_EQ(3u, prepared.size());
    EXPECT_EQ(PrepareReady, prepared[0].status);
    EXPECT_EQ(static_cast<int32_t>(content_.size()), prepared[0].size);
    EXPECT_EQ(321, prepared[1].size);
    EXPECT_EQ(PrepareFault, prepared[2].status);

    EXPECT_EQ("<req_deltadesc src_pkg=\"maps-1.9\" src_size=\"10\" hash=\"sha256\" src_hash_value=\"AB\" />\n\n",
              server_->RequestsTo("/querydeltalist").at(0).body);
    // An empty source version leaves out all the src_ and hash attributes, not just the version.
    // The blank line after the last element is part of the expected body.
    EXPECT_EQ(
        "<req_prepare pkg=\"maps-2.0\" />\n"
        "<req_prepare pkg=\"maps-2.0\" src_ver=\"1.9\" src_size=\"5\" hash=\"sha256\" src_hash_value=\"CD\" />\n"
        "<req_prepare pkg=\"gone-1\" />\n\n",
        server_->RequestsTo("/prepare").at(0).body);

    // A scripted prepare answer with every status.
    server_->SetRules(
        R"([{"path": "/prepare", "body": "<rv_prepare pkg=\"a-1\" status=\"download\"/>\n<rv_prepare pkg=\"b-1\" status=\"prepare\" size=\"5\"/>\n\n"}])");
    const auto scripted = V2::Prepare(Descr(), {packet_to_prepare_descr{"a-1", "", 0, "", ""}}, nullptr);
    // One package was asked for and two entries come back: the result follows the server's answer
    // and is not matched against the request.
    ASSERT_EQ(2u, scripted.size());
    EXPECT_EQ(PrepareDownload, scripted[0].status);
    EXPECT_EQ(PreparePrepare, scripted[1].status);
}

TEST_F(ProtocolTest, V2FilteredListBundle) {
    SetUpServer("2");
    orvo_test::TempDir dir;
    const std::wstring folder = dir.wpath() + L"/";
    // The names carry no version; the server finds maps-2.0 and shell~ru-3.0.1 for them, and
    // wine-1 stays out because it was not asked for.
    auto infos = V2::GetFilteredInfoList(Descr(), {"maps", "shell~ru"}, &verifier_, folder, nullptr);
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ("maps-2.0", infos[0].fullName);
    // The saved file must equal the repository's byte for byte, its signature included, so that it
    // can be verified again later.
    EXPECT_EQ(orvo_test::ReadFileBytes(server_->RepoFile("maps-2.0.info")),
              orvo_test::ReadFileBytes(dir.file("maps-2.0.info")));
    EXPECT_EQ("<req_pkginfo name=\"maps\" />\n<req_pkginfo name=\"shell~ru\" />\n\n",
              server_->RequestsTo("/filteredinfolist").at(0).body);

    // A block with a bad signature is skipped; the other is returned and saved.
    orvo_test::TempDir second;
    server_->SetRules(R"([{"path": "/filteredinfolist", "bad_signature": 0}])");
    infos = V2::GetFilteredInfoList(Descr(), {"maps", "shell~ru"}, &verifier_, second.wpath() + L"/", nullptr);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("shell~ru-3.0.1", infos[0].fullName);
    // Nothing of the refused block may be left on disk: a fresh folder is used, as the first call
    // already saved a good maps-2.0.info in the other one.
    EXPECT_EQ("", orvo_test::ReadFileBytes(second.file("maps-2.0.info")));

    // A truncated bundle.
    server_->SetRules(R"([{"path": "/filteredinfolist", "truncate_bundle": 200}])");
    // A bundle that ends too early fails the whole call, whereas a bad signature costs only its
    // own block.
    EXPECT_EQ(A(L"Неправильный формат файла информационных пакетов"),
              ErrorOf([&] { V2::GetFilteredInfoList(Descr(), {"maps"}, &verifier_, L"", nullptr); }));
}

TEST_F(ProtocolTest, V2DownloadAndUploads) {
    SetUpServer("2");
    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/maps-2.0.msiz";
    orvo_test::WriteFileBytes(dir.file("maps-2.0.msiz"), content_.substr(0, 777));
    V2::DownloadFile(Descr(), "maps-2.0.msiz", target, nullptr, nullptr);
    EXPECT_TRUE(content_ == orvo_test::ReadFileBytes(dir.file("maps-2.0.msiz")));
    // No size query precedes the download in this test, so the resumed request is the first one to
    // this path.
    EXPECT_EQ("bytes=777-", server_->RequestsTo("/download/maps-2.0.msiz").at(0).Header("Range"));

    // The number selects the upload path, so kind 1 goes to "/upload/ucstat". Exactly one request
    // on each path shows that no kind lands on another's.
    const std::vector<std::pair<int, std::string>> kinds = {{0, "ustat"}, {1, "ucstat"}, {2, "sdlstat"}};
    for (const auto& k : kinds) {
        UploadStat(Descr(), k.first, L"upload_7.bin", "abc", 3, nullptr);
        const auto posts = server_->RequestsTo("/upload/" + k.second);
        ASSERT_EQ(1u, posts.size()) << k.second;
        EXPECT_EQ("upload_7.bin", posts[0].query);
        EXPECT_EQ("abc", posts[0].body);
    }
}

TEST_F(ProtocolTest, ProbesOfBothVersions) {
    SetUpServer("2");
    auto never = [] { return false; };
    EXPECT_EQ(3u, Curl::GetInfoList(server_->Url(), ProxyParams(), never).size());
    // The two probes tell the versions apart: a version-2 server lists but does not know the ping,
    // while the version-3 server below answers the ping and fails this list request.
    EXPECT_THROW(Curl::Ping(server_->Url(), ProxyParams(), never), Curl::Error::NotFound);
    server_->SetRules(R"([{"path": "/infolist", "status": 503}])");
    // A 503 must surface as a different error from NotFound, or a server that is briefly down
    // would look like one of the other version.
    EXPECT_THROW(Curl::GetInfoList(server_->Url(), ProxyParams(), never), Curl::Error::Unavailiable);

    // The protocol is left at its default, which here gives the version-3 behaviour. This server
    // runs beside the fixture's, each with its own URL.
    orvo_test::UpdateServerOptions v3;
    orvo_test::TestUpdateServer other(v3);
    ASSERT_TRUE(other.Start()) << other.error();
    EXPECT_NO_THROW(Curl::Ping(other.Url(), ProxyParams(), never));
    EXPECT_THROW(Curl::GetInfoList(other.Url(), ProxyParams(), never), unicore::exception);
}

TEST(ProtocolNginx, V3DownloadsWithRangesAndHead) {
    orvo_test::NginxServer nginx;
    // There is no fixture here, so the check stands in the body, before the start, and a skip ends
    // the test at this point.
    ORVO_REQUIRE_PEER(orvo_test::NginxServer::Missing());
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    const std::string content = Bytes(64000, 'n');
    nginx.WriteFile("download/city-12.msiz", content);
    const AtlHttpClient::up_server_descr descr(nginx.Url(""), AtlHttpClient::up_proxy_descr());
    EXPECT_EQ(content.size(), GetRealPackageSize(descr, Package("city-12", 2), nullptr, false));

    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/city-12.msiz";
    orvo_test::WriteFileBytes(dir.file("city-12.msiz"), content.substr(0, 1000));
    DownloadPackage(descr, Package("city-12", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("city-12.msiz")));
    // Complete, then longer than the server's file: nginx answers 416; both start afresh.
    DownloadPackage(descr, Package("city-12", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("city-12.msiz")));
    // The local file is now 64004 bytes against 64000 on the server, so the resume point lies
    // beyond the end; the four extra bytes must be gone afterwards.
    orvo_test::WriteFileBytes(dir.file("city-12.msiz"), content + "tail");
    DownloadPackage(descr, Package("city-12", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("city-12.msiz")));
    EXPECT_THROW(DownloadPackage(descr, Package("city-13", 2), dir.wpath() + L"/city-13.msiz", nullptr, nullptr, false),
                 AtlHttpClient::not_found_exception);
    // The status codes are read from nginx's own log: 206 proves that the partial file was really
    // resumed and 416 that a range was refused, which equal file contents alone would not show.
    const std::string log = nginx.AccessLog();
    EXPECT_NE(std::string::npos, log.find(" 206 ")) << log;
    EXPECT_NE(std::string::npos, log.find(" 416 ")) << log;
}
