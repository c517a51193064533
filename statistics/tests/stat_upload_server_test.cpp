// The upload end to end against the test update server, in both protocol versions; the server
// checks each container's layout, CRCs and gzip parts ("check_stat_container").
#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto_helpers.h"
#include "common/fs_helpers.h"
#include "common/strings.h"
#include "platform/kernel/sync.h"
#include "statistics/stat_uid.h"
#include "statistics/stat_upload.h"
#include "statistics/tests/stat_test_util.h"
#include "statistics/upload_container.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/missing_peer.h"
#include "tests/support/update_server.h"

using namespace Stat;

namespace {

// The protocol string configures the test server, oldUpload goes to UploadStatistics, and path is
// both the target of the server rules and the filter for Posts(), so the three values must
// describe the same variant.
struct Version {
    const char* protocol;
    bool oldUpload;
    const char* path;
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it in place of
// a raw byte dump.
void PrintTo(const Version& v, std::ostream* os) { *os << "protocol " << v.protocol; }

const Version kVersions[] = {{"3", true, "/stat"}, {"2", false, "/upload/ustat"}};

class StatUploadServerTest : public ::testing::TestWithParam<Version> {
protected:
    void SetUp() override {
        ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
        orvo_test::UpdateServerOptions options;
        options.protocol = GetParam().protocol;
        server.reset(new orvo_test::TestUpdateServer(options));
        // A fatal failure here ends SetUp, and GoogleTest then does not run the test body.
        ASSERT_TRUE(server->Start()) << server->error();
        CheckContainers();
        dirs = StatDirs(Wide(dir.file("StatUL")), Wide(dir.file("Stat")) + L"\\");
        // The empty file makes sure the folder exists before the fixture writer is pointed at it.
        orvo_test::WriteFileBytes(dir.file("fixtures/.keep"), "");
        ASSERT_EQ(stat_test::RunFixtures({"write", dir.file("fixtures")}), 0);
        // Two organisation files, one extensible file and one database file give three parts in
        // the container, because the two organisation files merge into one.
        for (const char* name : {"org_view_new_1.bin", "org_view_new_2.bin"}) {
            orvo_test::WriteFileBytes(dir.file(std::string("Stat/") + name),
                                      orvo_test::ReadFileBytes(dir.file(std::string("fixtures/") + name)));
        }
        orvo_test::WriteFileBytes(dir.file("Stat/xs_new_fx_1.xstat"),
                                  orvo_test::ReadFileBytes(dir.file("fixtures/xs_new_fx_1.xstat")));
        orvo_test::WriteFileBytes(dir.file("Stat/bd_usage_new_1.xml"),
                                  "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" "
                                  "run_count=\"2\" first_run=\"a\" last_run=\"b\"/></bd_usage></stat_bd_usage>");
    }
    // The extra text is pasted in front of the checking rule inside the JSON array, so it must be
    // empty or whole objects followed by a comma. A rule with "times": 1 in front handles the
    // first post and leaves later ones to the check.
    void CheckContainers(const std::string& extra = "") {
        server->SetRules("[" + extra + "{\"path\": \"" + GetParam().path + "\", \"check_stat_container\": true}]");
    }
    // Widens byte by byte, which is right for ASCII paths and would garble multi-byte text.
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    AtlHttpClient::up_server_descr Server() const {
        return AtlHttpClient::up_server_descr(server->Url(), AtlHttpClient::up_proxy_descr());
    }
    void Upload(HANDLE stop = nullptr) { UploadStatistics(Server(), dirs, stop, GetParam().oldUpload); }
    // Counts the containers that were saved but not yet accepted; an accepted one is deleted.
    size_t Pending() const {
        return EnumFiles::EnumSubFiles(dirs.uploadDir + L"\\*.ulstat", EnumFiles::FilesOnly).size();
    }
    std::vector<orvo_test::UpdateServerRequest> Posts() const { return server->RequestsTo(GetParam().path); }

    // The container's parts, unpacked.
    static std::vector<std::string> Parts(const std::string& body) {
        const ByteVector bytes = stat_test::ToBytes(body);
        EXPECT_TRUE(IsWholeContainer(bytes));
        return stat_test::UnpackedParts(bytes);
    }

    // Members are destroyed in reverse order, so the server goes before the temporary folder does.
    orvo_test::TempDir dir;
    std::unique_ptr<orvo_test::TestUpdateServer> server;
    StatDirs dirs;
};

}  // namespace

TEST_P(StatUploadServerTest, PostsOneCheckedContainerWithTheIdentifier) {
    Upload();
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Pending(), 0u);  // the server took it (a bad container gets 400 and stays)
    const std::vector<std::string> parts = Parts(posts[0].body);
    ASSERT_EQ(parts.size(), 3u);
    const std::string uid = WideToAnsi(GetStatUid());
    EXPECT_EQ(uid.size(), 36u);
    // A find result of 0 means the part starts with the text. The parts come in a fixed order:
    // databases, organisations, extensible files.
    EXPECT_EQ(parts[0].find("<stat_bd_usage>"), 0u);
    EXPECT_NE(parts[0].find("<uid>" + uid + "</uid>"), std::string::npos);
    EXPECT_EQ(parts[1].substr(0, 9), "#OS:O:v2#");
    EXPECT_EQ(parts[2].substr(0, 9), "#OS:X:v1#");
    // The newer upload carries the container's file name in the query, so this check applies to
    // that variant alone.
    if (!GetParam().oldUpload) {
        EXPECT_NE(posts[0].query.find(".ulstat"), std::string::npos);
    }
    // Both a source file and the merged results must be gone, or the next upload would count the
    // same data again.
    for (const char* gone : {"org_view_new_1.bin", "_All_Orgs.bin", "_All_DBs.xml", "xs_new_fx_1.xstat"}) {
        EXPECT_EQ(GetFileAttributesW(Wide(dir.file(std::string("Stat/") + gone)).c_str()), INVALID_FILE_ATTRIBUTES)
            << gone;
    }
}

TEST_P(StatUploadServerTest, AContainerThatFailedToPostGoesFirstNextTime) {
    // The first post gets a 500 and the second upload meets the checking rule. That makes three
    // posts in all: the failed one, its repeat, and the container made from the new file.
    CheckContainers("{\"path\": \"" + std::string(GetParam().path) + "\", \"status\": 500, \"times\": 1}, ");
    Upload();
    EXPECT_EQ(Pending(), 1u);
    EXPECT_EQ(Posts().size(), 1u);
    const std::string first = Posts()[0].body;
    orvo_test::WriteFileBytes(dir.file("Stat/org_view_new_9.bin"),
                              orvo_test::ReadFileBytes(dir.file("fixtures/org_view_new_1.bin")));
    Upload();
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_TRUE(posts[1].body == first);  // the pending one first, unchanged
    EXPECT_EQ(Parts(posts[2].body).size(), 1u);
    EXPECT_EQ(Pending(), 0u);
}

TEST_P(StatUploadServerTest, ACrashBetweenSavingAndPostingLeavesEverythingForNextTime) {
    // The process "dies" right after the container was saved: nothing after that point runs.
    EXPECT_THROW(
        UploadStatistics(
            dirs, [](const ByteVector&, const std::wstring&, HANDLE) { throw boost::thread_interrupted(); }, nullptr),
        boost::thread_interrupted);
    // boost::thread_interrupted does not derive from std::exception, so a handler for
    // std::exception lets it through. The container is already on disk by then.
    EXPECT_EQ(Pending(), 1u);
    EXPECT_TRUE(Posts().empty());
    Upload();
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);  // the saved container, and nothing merged twice
    EXPECT_EQ(Parts(posts[0].body).size(), 3u);
    EXPECT_EQ(Pending(), 0u);
}

TEST_P(StatUploadServerTest, AStopDuringThePostLeavesTheContainer) {
    server->SetRules("[{\"path\": \"" + std::string(GetParam().path) + "\", \"hang\": true}]");
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Tells the stopper that Upload has returned, so it does not wait out the whole bound when no
    // post ever arrives.
    std::atomic<bool> done(false);
    std::thread stopper([&] {
        orvo_test::WaitUntil([&] { return done || !Posts().empty(); }, "post to the hanging server",
                             orvo_test::kHangBound, std::chrono::milliseconds(20));
        // Set in either case, so an upload stuck in the hanging post is released.
        SetEvent(stop);
    });
    Upload(stop);
    done = true;
    // The handle may be closed only after the join, because the stopper still uses it in SetEvent.
    stopper.join();
    CloseHandle(stop);
    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Pending(), 1u);
    // Replaces the hanging rule, otherwise the next post would get no answer either. The hanging
    // post was recorded too, so the total becomes two.
    CheckContainers();
    Upload();
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(Posts().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, StatUploadServerTest, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<Version>& info) {
                             // The suffix must be unique and made of letters, digits or
                             // underscores; here it gives Protocol3 and Protocol2.
                             return std::string("Protocol") + info.param.protocol;
                         });
