// Protocol version 3: request paths and query strings, the info-list answer, sizes, downloads
// with resume, the statistics upload and the probe, against a scripted server.
#include "server_access/protocol/protocol_v3.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "server_access/http/http_errors.h"
#include "server_access/tests/scripted_requests.h"
#include "tests/support/log_files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

using namespace UpdateServerLib;
using orvo_test::HttpRequestRecord;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;
using namespace orvo_protocol_tests;

namespace {

// Builds the argument the size and download calls take from a full name such as "p-1". The kind
// decides the extension of the requested file: 0 gives .info, 1 .sign, 2 .msiz and 3 .delta, as
// PackageFileNamesPerKind checks.
V3::PackageDownloadInfo Package(const std::string& fullName, uint32_t kind) {
    return V3::PackageDownloadInfo(V3::PackageParsedName::Parse(fullName), kind);
}

// Test content that repeats every 23 bytes, so a resume at a wrong offset shows up. With seed 'k'
// byte 1000 is 'k' + 11, because 1000 = 43 * 23 + 11; a tail that wrongly began at byte 0 would
// start with 'k' instead and the comparison would fail.
std::string Bytes(size_t count, char seed) {
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

}  // namespace

// The filter's arguments are platform, kind, variant and package name, while the query has them in
// the order platform, category, package, variant. Kind 5 and variant 0 add no parameter, and
// neither does an empty package name.
TEST(ProtocolV3Paths, InfoListQueryStrings) {
    struct Case {
        V3::InfoListFilter filter;
        std::wstring path;
    };
    // The second case traced: platform 1 gives linux_wine, kind 2 gives category=City, the name
    // gives package=maps and variant 1 gives variant=unstable. The path is still unescaped at this
    // point, so the space in "p q" stays a space.
    const std::vector<Case> cases = {
        {V3::InfoListFilter(0, 5, 0, L""), L"/infolist?platform=win32"},
        {V3::InfoListFilter(1, 2, 1, L"maps"),
         L"/infolist?platform=linux_wine&category=City&package=maps&variant=unstable"},
        {V3::InfoListFilter(0, 1, 2, L""), L"/infolist?platform=win32&category=Shell&variant=all"},
        {V3::InfoListFilter(0, 0, 0, L""), L"/infolist?platform=win32&category=Hidden"},
        {V3::InfoListFilter(0, 3, 0, L""), L"/infolist?platform=win32&category=Plugin"},
        {V3::InfoListFilter(0, 4, 0, L"p q"), L"/infolist?platform=win32&category=UpdateClient&package=p q"},
        {V3::InfoListFilter(9, 5, 0, L""), L"/infolist?platform=win32"},             // unknown platform
        {V3::InfoListFilter(0, 77, 0, L""), L"/infolist?platform=win32&category="},  // unknown kind
    };
    for (const Case& c : cases) EXPECT_EQ(c.path, V3::MakeInfoListPath(c.filter));
    // A variant out of range is an error, unlike an unknown platform, which falls back to win32,
    // or an unknown kind, which leaves the category empty.
    EXPECT_EQ(A(L"Недопустимый тип пакета в вызове UpdateServerLib::GetInfoList"),
              ErrorOf([] { V3::MakeInfoListPath(V3::InfoListFilter(0, 5, 3, L"")); }));
    EXPECT_EQ(L"/download/", V3::DownloadPath());
}

// The filter is checked before any connection is made. The server here would answer and record a
// request, so the zero count shows that the error came from the check and not from a failed
// exchange.
TEST(ProtocolV3Paths, BadVariantSendsNothing) {
    ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(200, "x"); }));
    EXPECT_EQ(A(L"Недопустимый тип пакета в вызове UpdateServerLib::GetInfoList"),
              ErrorOf([&] { GetInfoList(ServerOf(server), V3::InfoListFilter(0, 5, 7, L""), nullptr); }));
    EXPECT_EQ(0u, server.Requests().size());
}

TEST(ProtocolV3Answer, ServerInfoXml) {
    const std::string prefix = A(L"Ошибка при разборе server info: ");
    // An empty error means that parsing has to succeed and give exactly these names; otherwise the
    // whole text of the exception is compared.
    struct Case {
        std::string xml;
        std::vector<std::string> names;
        std::string error;
    };
    // Names come back in document order with duplicates kept. A package without full_name and
    // elements of another name are passed over without an error, but packages has to be the root
    // element itself: nested one level down it counts as not found. Broken XML is an error that
    // quotes the answer.
    const std::vector<Case> cases = {
        {"<packages/>", {}, ""},
        {"<?xml version=\"1.0\"?><packages><package full_name=\"a-1\"/><package full_name=\"b~x-2\"/></packages>",
         {"a-1", "b~x-2"},
         ""},
        {"<packages><package/><other full_name=\"c-1\"/><package full_name=\"a-1\"/><package full_name=\"a-1\"/>"
         "</packages>",
         {"a-1", "a-1"},
         ""},
        // Names that would change a path or URL are left out.
        {"<packages><package full_name=\"../../x-1\"/><package full_name=\"a b-1\"/><package full_name=\"c-1?q\"/>"
         "<package full_name=\"ok-1\"/><package full_name=\"\"/></packages>",
         {"ok-1"},
         ""},
        {"<root><packages><package full_name=\"a-1\"/></packages></root>",
         {},
         prefix + A(L"не найден базовый элемент packages")},
        {"<list/>", {}, prefix + A(L"не найден базовый элемент packages")},
        {"<packages><package full_name=\"a-1\">",
         {},
         prefix + A(L"Ошибка при разборе XML: ") + "<packages><package full_name=\"a-1\">"},
    };
    for (const Case& c : cases) {
        // Declared outside the lambda so that the list is still there after ErrorOf returns. When
        // parsing throws, the assignment never happens, which is why the names are compared only
        // for cases without an error.
        std::vector<std::string> names;
        const std::string error = ErrorOf([&] { names = ParseServerInfoXml(c.xml); });
        EXPECT_EQ(c.error, error) << c.xml;
        if (c.error.empty()) {
            EXPECT_EQ(c.names, names) << c.xml;
        }
    }
    // A huge broken answer is quoted by its start only (the text goes into the log too).
    const std::string huge = "<packages><package full_name=\"a-1\">" + std::string(8u << 20, 'x');
    const std::string error = ErrorOf([&] { ParseServerInfoXml(huge); });
    // The quote is cut to 256 bytes: the 35 bytes of the two opening tags, then 221 of the 8388608
    // 'x' characters, then three dots.
    EXPECT_EQ(prefix + A(L"Ошибка при разборе XML: ") + huge.substr(0, 256) + "...", error);
    // The attribute's UTF-8 bytes are taken unchanged.
    const std::string utf8 = WideToUtf8(L"карты-1");
    EXPECT_EQ(std::vector<std::string>{utf8},
              ParseServerInfoXml("<packages><package full_name=\"" + utf8 + "\"/></packages>"));
}

// A name the list has that is refused is said with its reason, once however often the list has it
// and again at each reading of a list.
TEST(ProtocolV3Answers, ARefusedListedNameIsSaidOncePerReading) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    // 199 letters and "-1" make 201 bytes, one more than the limit of 200, so the name is refused
    // for its length alone.
    const std::string tooLong = std::string(199, 'n') + "-1";
    const std::string xml = "<packages><package full_name=\"" + tooLong +
                            "\"/><package full_name=\"ok-1\"/>"
                            "<package full_name=\"" +
                            tooLong + "\"/></packages>";
    // The match starts at the level, so whatever the logger writes before it on the line doesn't
    // matter, and it runs to the line end, so a record with extra text after the name isn't
    // counted.
    const std::wstring record = L"ERROR [ServerProtocolV3] Недопустимое имя пакета (длиннее 200 байт в имени файла): " +
                                AnsiToWide(tooLong) + L"\r\n";
    // The log keeps growing, so the expected count equals the number of readings so far. The list
    // holds the refused name twice: a record for each occurrence would already give 2 after the
    // first reading, and a record once per process would still give 1 after the second.
    for (int reading = 1; reading <= 2; ++reading) {
        EXPECT_EQ(std::vector<std::string>{"ok-1"}, ParseServerInfoXml(xml));
        const std::wstring log = orvo_test::ReadLogFiles();
        int said = 0;
        // Searching on from at + 1 moves past the match just counted; starting again at the same
        // position would find it forever.
        for (size_t at = log.find(record); at != std::wstring::npos; at = log.find(record, at + 1)) ++said;
        EXPECT_EQ(said, reading);
    }
}

TEST(ProtocolV3Requests, InfoListRequestAndAnswer) {
    // The length is passed explicitly because the answer has a NUL inside. sizeof minus 1 drops
    // only the literal's own terminator, so the NUL and the "<junk" after it really go over the
    // wire; a string made from the bare pointer would end before them and the check below would
    // prove nothing.
    ScriptedServer server(Serve([](const HttpRequestRecord&) {
        static const char answer[] = "<packages><package full_name=\"a-1\"/></packages>\0<junk";
        return HttpResponseText(200, std::string(answer, sizeof answer - 1));
    }));
    const auto names = GetInfoList(ServerOf(server), V3::InfoListFilter(), nullptr);
    EXPECT_EQ(std::vector<std::string>{"a-1"}, names);  // the text ends at the first NUL
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    // A default filter asks for the same list as platform 0, kind 5, variant 0 and no name.
    EXPECT_EQ("/infolist?platform=win32", requests[0].target);
    EXPECT_EQ("close", requests[0].Header("Connection"));
    EXPECT_FALSE(requests[0].Has("Range"));
}

// An empty body with status 200 gets an error of its own and isn't handed to the XML parser, whose
// message would have a different prefix. The text names the path without its query.
TEST(ProtocolV3Requests, EmptyInfoListAnswer) {
    ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(200, ""); }));
    EXPECT_EQ(A(L"Пустой ответ на запрос /infolist"),
              ErrorOf([&] { GetInfoList(ServerOf(server), V3::InfoListFilter(), nullptr); }));
}

// GetInfoList doesn't wrap what the request layer throws: a 404 keeps its own exception type, so a
// caller can tell a missing list from other failures, and a 500 arrives with the general request
// error text.
TEST(ProtocolV3Requests, RequesterErrorsPassThrough) {
    ScriptedServer notFound(Serve([](const HttpRequestRecord&) { return HttpResponseText(404, "no"); }));
    EXPECT_THROW(GetInfoList(ServerOf(notFound), V3::InfoListFilter(), nullptr), AtlHttpClient::not_found_exception);
    ScriptedServer failing(Serve([](const HttpRequestRecord&) { return HttpResponseText(500, "no"); }));
    EXPECT_EQ(A(L"Ошибка при запросе"),
              ErrorOf([&] { GetInfoList(ServerOf(failing), V3::InfoListFilter(), nullptr); }));
}

// The size is taken from the headers of a HEAD answer, so the answers are written out raw to
// control each header. 0 is the result when no usable length is given: in the second case
// Content-Length is absent, and in the third the chunked encoding makes the stated 99 count for
// nothing.
TEST(ProtocolV3Requests, RealPackageSize) {
    struct Case {
        std::string answer;
        uint32_t size;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: close\r\n\r\n", 1234},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        ScriptedServer server(Serve([&](const HttpRequestRecord&) { return c.answer; }));
        EXPECT_EQ(c.size, GetRealPackageSize(ServerOf(server), Package("shell~ru-3.0.1", 2), nullptr, false));
        const auto requests = server.Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("HEAD", requests[0].method);
        EXPECT_EQ("/download/shell~ru-3.0.1.msiz", requests[0].target);
    }
}

// The kind changes only the extension; the full name, including its "-from-11" part, goes into the
// path as it was given.
TEST(ProtocolV3Requests, PackageFileNamesPerKind) {
    const std::vector<std::pair<uint32_t, std::string>> kinds = {{0, "/download/city-12-from-11.info"},
                                                                 {1, "/download/city-12-from-11.sign"},
                                                                 {2, "/download/city-12-from-11.msiz"},
                                                                 {3, "/download/city-12-from-11.delta"}};
    for (const auto& k : kinds) {
        ScriptedServer server(Serve(
            [](const HttpRequestRecord&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"); }));
        GetRealPackageSize(ServerOf(server), Package("city-12-from-11", k.first), nullptr, false);
        ASSERT_EQ(1u, server.Requests().size());
        EXPECT_EQ(k.second, server.Requests()[0].target);
    }
    // Kind 4 is past the last known one. The server description is empty here, so getting this
    // error and not a connection error shows that the file name is made before the server is
    // contacted.
    EXPECT_EQ("MakePackageFileName() unknown package file type",
              ErrorOf([] { GetRealPackageSize(AtlHttpClient::up_server_descr(), Package("a-1", 4), nullptr, false); }));
}

// With no file at the target there is nothing to resume, so the request carries no Range header
// and the body becomes the whole file.
TEST(ProtocolV3Download, FreshDownloadSendsNoRange) {
    const std::string content = Bytes(5000, 'a');
    ScriptedServer server(Serve([&](const HttpRequestRecord&) { return HttpResponseText(200, content); }));
    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/a-1.msiz";
    DownloadPackage(ServerOf(server), Package("a-1", 2), target, nullptr, nullptr, false);
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes, which
    // EXPECT_EQ on the two strings would do.
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("a-1.msiz")));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_FALSE(server.Requests()[0].Has("Range"));
    EXPECT_EQ("/download/a-1.msiz", server.Requests()[0].target);
}

// The offset comes from the length of the file on disk: 1000 bytes there give "bytes=1000-". The
// status then decides how the body is written. A 206 brings the missing 2000 bytes, which are
// appended; a 200 brings all 3000, which have to replace the old part, since appending them would
// leave 4000.
TEST(ProtocolV3Download, ResumeAppendsOn206AndRewritesOn200) {
    const std::string content = Bytes(3000, 'k');
    for (int status : {206, 200}) {
        ScriptedServer server(Serve([&](const HttpRequestRecord& r) {
            // The partial answer is given only for the exact range expected. For any other header
            // the server falls through to the full body with 200.
            if (status == 206 && r.Header("Range") == "bytes=1000-") {
                return HttpResponseText(206, content.substr(1000), "Content-Range: bytes 1000-2999/3000\r\n");
            }
            return HttpResponseText(200, content);
        }));
        orvo_test::TempDir dir;
        orvo_test::WriteFileBytes(dir.file("p-1.msiz"), content.substr(0, 1000));
        DownloadPackage(ServerOf(server), Package("p-1", 2), dir.wpath() + L"/p-1.msiz", nullptr, nullptr, false);
        EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("p-1.msiz"))) << status;
        // Both statuses are settled within one exchange; a server that ignores the range isn't
        // asked a second time.
        ASSERT_EQ(1u, server.Requests().size());
        EXPECT_EQ("bytes=1000-", server.Requests()[0].Header("Range"));
    }
}

// A range that starts at or past the end can't be met: the last byte of a 2000 byte file is number
// 1999, so "bytes=2000-" and "bytes=2600-" both get a 416. The download then asks again without a
// range and replaces the file.
TEST(ProtocolV3Download, PartialFileAsLongAsTheServersOrLongerStartsAfresh) {
    const std::string content = Bytes(2000, 'q');
    for (size_t partial : {size_t(2000), size_t(2600)}) {
        ScriptedServer server(Serve([&](const HttpRequestRecord& r) {
            if (r.Has("Range")) return HttpResponseText(416, "", "Content-Range: bytes */2000\r\n");
            return HttpResponseText(200, content);
        }));
        orvo_test::TempDir dir;
        // The old file is all 'z', unlike the server's content, so bytes left over from it would
        // be noticed. With 2600 bytes, that includes a tail of 600 if the file were overwritten
        // but not shortened.
        orvo_test::WriteFileBytes(dir.file("p-1.msiz"), std::string(partial, 'z'));
        DownloadPackage(ServerOf(server), Package("p-1", 2), dir.wpath() + L"/p-1.msiz", nullptr, nullptr, false);
        EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("p-1.msiz")));
        const auto requests = server.Requests();
        // Exactly two requests: the refused range, then the plain one. A third would mean that the
        // download went on retrying.
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ("bytes=" + std::to_string(partial) + "-", requests[0].Header("Range"));
        EXPECT_FALSE(requests[1].Has("Range"));
    }
}

// Only a 416 makes the download drop what it has and ask again. After a 500 the seven bytes
// already there must survive, so that a later call can resume from them, and no second request is
// sent.
TEST(ProtocolV3Download, OtherFailuresKeepThePartialFile) {
    ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(500, "busy"); }));
    orvo_test::TempDir dir;
    orvo_test::WriteFileBytes(dir.file("p-1.msiz"), "partial");
    EXPECT_EQ(A(L"Ошибка при запросе"), ErrorOf([&] {
                  DownloadPackage(ServerOf(server), Package("p-1", 2), dir.wpath() + L"/p-1.msiz", nullptr, nullptr,
                                  false);
              }));
    EXPECT_EQ("partial", orvo_test::ReadFileBytes(dir.file("p-1.msiz")));
    EXPECT_EQ(1u, server.Requests().size());
}

// A 404 for a file has the same exception type as a 404 for the list, so callers can handle a
// missing package apart from other failures.
TEST(ProtocolV3Download, MissingFileIsNotFound) {
    ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(404, "none"); }));
    orvo_test::TempDir dir;
    EXPECT_THROW(
        DownloadPackage(ServerOf(server), Package("p-1", 0), dir.wpath() + L"/p-1.info", nullptr, nullptr, false),
        AtlHttpClient::not_found_exception);
}

TEST(ProtocolV3Download, DisconnectMidBodyLeavesThePartThenResumes) {
    const std::string content = Bytes(10000, 'm');
    // This handler works on the connection itself because the first answer has to break off: it
    // announces 10000 bytes, sends 4000 and closes. A request with a Range header gets the
    // remainder in full.
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        HttpRequestRecord r;
        if (!c.ReadRequest(r, 5000)) return;
        if (!r.Has("Range")) {
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + content.substr(0, 4000));
            c.Close();
            return;
        }
        // substr(6) skips "bytes=", and stoul stops at the dash, so "bytes=4000-" gives 4000.
        const size_t from = static_cast<size_t>(std::stoul(r.Header("Range").substr(6)));
        c.Send(HttpResponseText(206, content.substr(from),
                                "Content-Range: bytes " + std::to_string(from) + "-9999/10000\r\n"));
        c.Close();
    });
    orvo_test::TempDir dir;
    const std::wstring target = dir.wpath() + L"/p-1.msiz";
    // The body is shorter than its Content-Length, so the call must fail; taking the early close
    // for the end of the file would leave a cut package that looks complete.
    EXPECT_THROW(DownloadPackage(ServerOf(server), Package("p-1", 2), target, nullptr, nullptr, false),
                 unicore::exception);
    // How much of the 4000 bytes reached the file isn't fixed, so the test asks only for a
    // non-empty prefix of the content and derives the expected range from the size it finds.
    const std::string partial = orvo_test::ReadFileBytes(dir.file("p-1.msiz"));
    EXPECT_GT(partial.size(), 0u);
    EXPECT_TRUE(content.substr(0, partial.size()) == partial);
    // The same call with the same target is all that resuming takes: the file left by the failed
    // call is the only state carried over.
    DownloadPackage(ServerOf(server), Package("p-1", 2), target, nullptr, nullptr, false);
    EXPECT_TRUE(content == orvo_test::ReadFileBytes(dir.file("p-1.msiz")));
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=" + std::to_string(partial.size()) + "-", requests[1].Header("Range"));
}

TEST(ProtocolV3Requests, StatisticsUploadPostsTheBytes) {
    ScriptedServer server(Serve([](const HttpRequestRecord&) { return HttpResponseText(200, ""); }));
    // The explicit length 7 counts three binary bytes and "stat". Without it the string would end
    // at the NUL after one byte, and the test couldn't show that the upload goes by the size
    // argument and not by a terminator.
    const std::string body("\x01\x00\xFFstat", 7);
    UploadStatOld(ServerOf(server), body.data(), static_cast<uint32_t>(body.size()), nullptr);
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/stat", requests[0].target);
    EXPECT_EQ(body, requests[0].body);
    EXPECT_EQ("text/plain", requests[0].Header("Content-Type"));

    // 201 is a success status in HTTP, yet the upload accepts it no more than a 500 and reports
    // the general request error.
    ScriptedServer refusing(Serve([](const HttpRequestRecord&) { return HttpResponseText(201, ""); }));
    EXPECT_EQ(A(L"Ошибка при запросе"), ErrorOf([&] { UploadStatOld(ServerOf(refusing), "x", 1, nullptr); }));
}

// The probe adds /ping to the base address itself, so callers pass the address without a path. Its
// 404 is a Curl::Error::NotFound, not the AtlHttpClient::not_found_exception of the calls above,
// so a handler for one type doesn't catch the other.
TEST(ProtocolV3Probe, PingPathAndOutcomes) {
    ScriptedServer ok(Serve([](const HttpRequestRecord&) { return HttpResponseText(200, "pong"); }));
    EXPECT_NO_THROW(Curl::Ping(ok.Url(""), ProxyParams(), [] { return false; }));
    ASSERT_EQ(1u, ok.Requests().size());
    EXPECT_EQ("/ping", ok.Requests()[0].target);
    ScriptedServer missing(Serve([](const HttpRequestRecord&) { return HttpResponseText(404, ""); }));
    EXPECT_THROW(Curl::Ping(missing.Url(""), ProxyParams(), [] { return false; }), Curl::Error::NotFound);
}
