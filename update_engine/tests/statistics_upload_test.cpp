/*
 * Checks that default engine options come with a working statistics upload. It puts one statistics
 * file into the repository's folder, calls the bound function against a local test server and then
 * looks at the server's requests and at both folders.
 */
#include "update_engine/statistics_upload.h"

#include <string>

#include <gtest/gtest.h>

#include "common/fs_helpers.h"
#include "platform/base/utf.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/update_util_context_internal.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_server.h"

TEST(StatisticsUploadBinding, TheEngineUploadsTheRepositoryStatisticsFolder) {
    ORVO_REQUIRE_PEER(orvo_test::TestUpdateServer::Missing());
    orvo_test::TestUpdateServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    server.SetRules("[{\"path\": \"/stat\", \"check_stat_container\": true}]");
    // GetStatDir just returns the path and does not make the folder, so the test has to.
    ASSERT_TRUE(CreateDirectoriesRecursive(UpdateUtil::GetStatDir()));
    const std::string source = platform::OsPath(UpdateUtil::GetStatDir() + L"bd_usage_new_1.xml");
    orvo_test::WriteFileBytes(source,
                              "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" "
                              "run_count=\"2\" first_run=\"a\" last_run=\"b\"/></bd_usage></stat_bd_usage>");
    const UpdateUtil::EngineOptions options;
    // The function must be set by the options' own construction; calling an empty std::function
    // would throw.
    ASSERT_TRUE(static_cast<bool>(options.server.statUpload));
    options.server.statUpload(AtlHttpClient::up_server_descr(server.Url(), AtlHttpClient::up_proxy_descr()), nullptr,
                              true);
    EXPECT_EQ(server.RequestsTo("/stat").size(), 1u);
    EXPECT_EQ(orvo_test::ReadFileBytes(source), "");  // merged, packed, posted and removed
    // The packed container must not stay behind after a successful post.
    EXPECT_TRUE(EnumFiles::EnumSubFiles(UpdateUtil::GetStatUploadDir() + L"\\*.ulstat", EnumFiles::FilesOnly).empty());
}
