// One synchronisation run over a scripted version-2 server whose descriptions cannot all be
// saved (the repository's file system fills up): the run fails and changes nothing, and the
// next run with room succeeds.
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/servers/server_request_policy.h"
#include "server_access/servers/server_request_sets.h"
#include "server_access/servers/server_settings.h"
#include "server_access/tests/fake_server_access_host.h"
#include "server_access/tests/protocol_v2_bundles.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/scripted_server.h"
#include "update_engine/catalog/info_sync.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/tests/engine_test_support.h"

using engine_test::FilesIn;

namespace {

// Tests share one catalog context whose server is scripted: Run sets the list, and the filtered
// callback decides what a request for descriptions brings into the folder it is given. A test may
// replace that callback before calling Run, as the second one does.
class InfoSyncV2Test : public ::testing::Test {
protected:
    void SetUp() override {
        context.server.kind = UpdateUtil::ProtocolV2;
        // The bundle holds every listed description, signed in the version-2 format.
        context.server.filtered = [this](const std::vector<std::string>&, const std::wstring& folder, HANDLE stop) {
            // The list is read when the callback runs, not when it is set up, so the bundle
            // follows whatever Run was last given. The requested package names are ignored.
            std::vector<std::string> blocks;
            for (const std::string& name : context.server.list) blocks.push_back(Signed(name));
            const std::string bundle = orvo_protocol_tests::Bundle(blocks);
            UpdateServerLib::V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &context.verifier, folder,
                                                            stop);
        };
    }
    // Signs a description on first use and returns the same bytes afterwards. The bundle and a
    // later comparison with the saved file therefore agree without relying on two signings giving
    // equal output.
    std::string Signed(const std::string& fullName) {
        std::string& description = signed_[fullName];
        if (description.empty()) {
            engine_test::Description d;
            d.fullName = fullName;
            d.format = 1;
            description = engine_test::SignedDescription(d);
        }
        return description;
    }
    // A new sync object is made for every call, so a second run starts from what the first left in
    // the context and on disk.
    UpdateUtil::KnownServerPackages Run(const std::vector<std::string>& list) {
        context.server.list = list;
        return UpdateUtil::InfoSyncRemote(context, nullptr).Run();
    }
    std::string InfoFileBytes(const std::string& name) {
        return orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoDir() + AnsiToWide(name)));
    }

    engine_test::TestCatalogContext context;
    std::map<std::string, std::string> signed_;
};

TEST_F(InfoSyncV2Test, ADescriptionThatCannotBeSavedFailsTheRunAndChangesNothing) {
    // Room for a few files of a page each.
    orvo_test::ScopedTmpfs disk(platform::OsPath(UpdateUtil::GetUpdateDir()), 16 * 4096);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs: " << disk.Error();
    // The two starting packages cover both kinds of change a successful run makes: p0-0 is
    // replaced by the listed p0-1, and gone-1 is not listed at all, so its file must go.
    engine_test::PutInfo("p0-0", 1);
    engine_test::PutInfo("gone-1", 1);
    const std::vector<std::string> before = FilesIn(UpdateUtil::GetInfoDir());
    const std::string old = InfoFileBytes("p0-0.info");
    std::vector<std::string> list, files;
    for (int i = 0; i < 40; ++i) {
        list.push_back("p" + std::to_string(i) + "-1");
        files.push_back(list.back() + ".info");
    }
    // The comparison below is by position, and the loop counts in numeric order while names sort
    // as text: p10-1.info comes before p2-1.info.
    std::sort(files.begin(), files.end());

    EXPECT_THROW(Run(list), std::exception);
    EXPECT_EQ(FilesIn(UpdateUtil::GetInfoDir()), before);
    // Equal file names would not reveal an overwritten description, so the bytes are compared too.
    EXPECT_EQ(InfoFileBytes("p0-0.info"), old);
    EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir() + L"InfoSync\\").empty());
    // A failed run must leave the list due, otherwise the next attempt could be put off as if the
    // catalog were up to date.
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());

    // With room the same run succeeds.
    ASSERT_TRUE(disk.Resize(4u << 20));
    const auto known = Run(list);
    ASSERT_TRUE(known.is_initialized());
    EXPECT_EQ((*known)->size(), list.size());
    EXPECT_EQ(FilesIn(UpdateUtil::GetInfoDir()), files);
    EXPECT_EQ(InfoFileBytes("p7-1.info"), Signed("p7-1"));
    EXPECT_FALSE(UpdateUtil::IsInfoListDue());
}

// The filtered list through the request policy, over a server whose first answer ends half way,
// after a description that the repeated request's answer no longer holds: what the failed
// answer brought does not count, so that package keeps the description it has.
TEST_F(InfoSyncV2Test, ARepeatedRequestKeepsOnlyWhatTheRepeatBrought) {
    const std::string a = Signed("a-1"), b = Signed("b-1"), c = Signed("c-1");
    // The response text is built for the whole bundle and shortened only when sent, so what it
    // announces still describes the full answer.
    const std::string first = orvo_test::HttpResponseText(200, orvo_protocol_tests::Bundle({a, b, c}));
    std::atomic<int> answers{0};
    orvo_test::ScriptedServer server([&](orvo_test::ScriptedServer::Connection& connection) {
        orvo_test::HttpRequestRecord request;
        if (!connection.ReadRequest(request, 5000)) return;
        // The old value of the counter picks the answer: the first request sees 0 and gets the cut
        // text, later ones get the bundle without b-1. A connection whose request could not be
        // read is not counted.
        if (answers++ == 0) {
            connection.Send(first.substr(0, first.size() - c.size() / 2));
        } else {
            connection.Send(orvo_test::HttpResponseText(200, orvo_protocol_tests::Bundle({a, c})));
        }
        connection.Close();
    });
    orvo_test::FakeServerAccessHost host;
    host.SetServers({server.Url("")});
    UpdateUtil::ServerSettingsOptions options;
    // Picks the first configured server and reports version 2 without measuring anything, which
    // keeps the choice fixed.
    options.search = [](const std::vector<std::wstring>& servers, HANDLE) {
        UpdateServerLib::FastestServerResult found;
        found.url = servers.front();
        found.kind = UpdateUtil::ProtocolV2;
        return found;
    };
    // An empty pause lets the repeat follow at once instead of slowing the test; the executor
    // below gets one as well.
    options.pause = [](unsigned, HANDLE) {};
    UpdateUtil::ServerSettings settings(&host, options);
    UpdateUtil::ServerRequestExecutor executor(&host, &settings, [](unsigned, HANDLE) {});
    ASSERT_EQ(UpdateUtil::ProtocolV2, settings.SelectServer(nullptr, 0));
    UpdateUtil::ServerConnectionV2 requests(&executor, &host);
    // Replaces the fixture's direct save with a real request, so the executor's repeat is
    // exercised. The captured references stay valid because Run returns before these locals are
    // destroyed.
    context.server.filtered = [&](const std::vector<std::string>& packages, const std::wstring& folder, HANDLE stop) {
        requests.SaveFilteredInfoList(packages, &context.verifier, folder, stop);
    };
    engine_test::PutInfo("b-0", 1);

    const auto known = Run({"a-1", "b-1", "c-1"});
    EXPECT_EQ(answers, 2);
    // b-1 arrived whole in the first answer but is missing from the second, so b-0 stays. a-1 and
    // c-1 come from the repeat.
    EXPECT_EQ(FilesIn(UpdateUtil::GetInfoDir()), (std::vector<std::string>{"a-1.info", "b-0.info", "c-1.info"}));
    ASSERT_TRUE(known.is_initialized());
    EXPECT_EQ((*known)->at("b").GetPackageInfo().fullName, "b-0");
    EXPECT_EQ(InfoFileBytes("c-1.info"), c);
    EXPECT_TRUE(FilesIn(UpdateUtil::GetInfoSyncStagingDir()).empty());
}

}  // namespace
