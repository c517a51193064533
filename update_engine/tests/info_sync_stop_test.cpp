// A stop of a synchronisation of many descriptions, while the early flush of what it saves waits
// in a flush of the file system (as one does for other processes' data): the stop ends the run
// without waiting for that flush.
#include "update_engine/catalog/server_sync.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bounded_wait.h"
#include "update_engine/files/file_flusher.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/tests/engine_test_support.h"

namespace {

TEST(InfoSyncStopTest, AStopEndsARunOfManyNamesWhileAFlushOfTheFileSystemWaits) {
    engine_test::TestCatalogContext context;
    auto flush = std::make_shared<engine_test::Gate>();
    SetFileSystemFlushHookForTesting([flush](const std::wstring&) { flush->Pass(nullptr); });
    for (int i = 0; i < 300; ++i) context.server.list.push_back("p" + std::to_string(i) + "-1");
    std::atomic<HANDLE> runStop{nullptr};
    context.server.beforeList = [&](HANDLE stop) { runStop = stop; };
    engine_test::Gate transfer;  // the eleventh transfer, until the stop
    int served = 0;
    context.server.serve = [&](const std::string& name, std::string& bytes) {
        if (++served == 11 && !transfer.Pass(runStop)) return false;
        engine_test::Description d;
        d.fullName = name;
        bytes = engine_test::SignedDescription(d);
        return true;
    };
    std::vector<std::string> reports;
    UpdateUtil::SyncCallbacks callbacks;
    callbacks.started = [&](bool locked) { reports.push_back(locked ? "started" : "skipped"); };
    callbacks.finished = [&](const UpdateUtil::KnownServerPackages&) { reports.push_back("finished"); };
    callbacks.failed = [&] { reports.push_back("failed"); };
    auto sync = std::make_unique<UpdateUtil::AsyncServerSync>(context, callbacks);
    transfer.WaitUntilWaiting();
    flush->WaitUntilWaiting();
    // Ends the test process when the stop waits for the held flush.
    orvo_test::BoundedThread("the stop while the flush is held", [&] { sync.reset(); }).Join();
    EXPECT_EQ(reports, std::vector<std::string>{"started"});
    EXPECT_EQ(engine_test::FilesIn(UpdateUtil::GetInfoDir()), std::vector<std::string>());
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    flush->Open();
    EXPECT_TRUE(orvo_test::WaitUntil([] { return EarlyFlush::Running() == 0; }, "the flushing thread's end"));
    SetFileSystemFlushHookForTesting(nullptr);
}

}  // namespace
