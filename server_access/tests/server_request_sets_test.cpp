// The version-2 request set's filtered list against a scripted server: the keeping and the saving
// form send the same request through the executor and write the same files, and the saving form
// runs under the same policy (repeats, pauses, exclusion, report).
#include "server_access/servers/server_request_sets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sign_verifier.h"
#include "server_access/servers/server_settings.h"
#include "server_access/tests/fake_server_access_host.h"
#include "server_access/tests/protocol_v2_bundles.h"
#include "server_access/tests/scripted_requests.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

using namespace UpdateUtil;
using orvo_test::HttpRequestRecord;
using orvo_test::HttpResponseText;
using orvo_test::ScriptedServer;
using namespace orvo_protocol_tests;

namespace {

// Two forms of one request are run against a local scripted server, whose handler answers with a
// bundle built and signed by the fixture. One of the bundle's three entries is altered after
// signing, so each form has to drop it and write the other two. The constructor wires host,
// settings and executor together and selects the server, since a request set is given the executor
// to run its requests. The first test then compares files and recorded requests; the second makes
// the server fail and looks at the effects of the policy.
std::string Signed(const std::string& fullName) { return orvo_test::SignWithTestKey(Description(fullName)); }

class RequestSetV2Test : public ::testing::Test {
protected:
    // The server answers the filtered list with the bundle, or with 500 while failing is set.
    RequestSetV2Test()
        : server_(Serve([this](const HttpRequestRecord& r) {
              // The handler reads failing_ and bundle_ at the time of a request. Both are
              // initialised after server_, so no request may be sent before the constructor has
              // filled them.
              if (failing_ || r.target != "/filteredinfolist") return HttpResponseText(500, "");
              return HttpResponseText(200, bundle_);
          })) {
        orvo_test::UseTestKey();
        const std::string maps = Signed("maps-2.0"), plug = Signed("plug-1");
        std::string forged = Signed("city-5");
        // Flipping one bit after signing keeps the length but breaks the match between text and
        // signature, so verification must reject city-5.
        forged[forged.size() - 20] ^= 1;
        bundle_ = Bundle({maps, forged, plug});
        files_ = {{"maps-2.0.info", maps}, {"plug-1.info", plug}};

        host_.SetServers({server_.Url("")});
        ServerSettingsOptions options;
        // This search contacts nobody, so server_.Requests() holds only what the request sets
        // sent.
        options.search = [](const std::vector<std::wstring>& servers, HANDLE) {
            UpdateServerLib::FastestServerResult r;
            r.url = servers.front();
            r.kind = 1;
            return r;
        };
        options.pause = [](unsigned, HANDLE) {};
        settings_.reset(new ServerSettings(&host_, options));
        executor_.reset(
            new ServerRequestExecutor(&host_, settings_.get(), [this](unsigned ms, HANDLE) { pauses_.push_back(ms); }));
        EXPECT_EQ(1, settings_->SelectServer(nullptr, 0));
    }

    std::string ReadFile(const orvo_test::TempDir& dir, const std::string& name) {
        return orvo_test::ReadFileBytes(dir.file(name));
    }

    ScriptedServer server_;
    bool failing_ = false;
    std::string bundle_;
    std::vector<std::pair<std::string, std::string>> files_;
    orvo_test::FakeServerAccessHost host_;
    std::unique_ptr<ServerSettings> settings_;
    std::unique_ptr<ServerRequestExecutor> executor_;
    std::vector<unsigned> pauses_;
    SignUtility::CSignVerifier verifier_{orvo_test::TestPublicKeyHex()};
};

}  // namespace

TEST_F(RequestSetV2Test, BothFormsSendTheSameRequestAndWriteTheSameFiles) {
    ServerConnectionV2 set(executor_.get(), &host_);
    orvo_test::TempDir keeping, saving;
    const auto infos = set.GetFilteredInfoList({"maps", "city", "plug"}, &verifier_, keeping.wpath() + L"/", nullptr);
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ(2u, set.SaveFilteredInfoList({"maps", "city", "plug"}, &verifier_, saving.wpath() + L"/", nullptr));
    for (const auto& file : files_) {
        SCOPED_TRACE(file.first);
        EXPECT_EQ(file.second, ReadFile(keeping, file.first));
        EXPECT_EQ(file.second, ReadFile(saving, file.first));
    }
    // The rejected entry must leave nothing behind, although it was asked for by name.
    EXPECT_EQ("", ReadFile(saving, "city-5.info"));
    const auto requests = server_.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(requests[0].target, requests[1].target);
    EXPECT_EQ(requests[0].body, requests[1].body);
    // One line for each name in the order given, then an empty line after the list.
    EXPECT_EQ("<req_pkginfo name=\"maps\" />\n<req_pkginfo name=\"city\" />\n<req_pkginfo name=\"plug\" />\n\n",
              requests[1].body);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(host_.Reports().empty());
}

TEST_F(RequestSetV2Test, TheSavingFormRunsUnderThePolicy) {
    ServerConnectionV2 set(executor_.get(), &host_);
    orvo_test::TempDir saving;
    failing_ = true;
    EXPECT_EQ("Repeater tries exhausted",
              ErrorOf([&] { set.SaveFilteredInfoList({"maps"}, &verifier_, saving.wpath() + L"/", nullptr); }));
    EXPECT_EQ(5u, server_.Requests().size());
    // Four pauses for five attempts: none follows the last.
    EXPECT_EQ((std::vector<unsigned>{1000, 1000, 1000, 1000}), pauses_);
    EXPECT_EQ(1u, host_.Reports().size());
    // The only configured server is now excluded, so filtering its URL leaves nothing.
    EXPECT_TRUE(settings_->ExclusionTable().Filter({server_.Url("")}).empty());
    EXPECT_EQ("", ReadFile(saving, "maps-2.0.info"));
}
