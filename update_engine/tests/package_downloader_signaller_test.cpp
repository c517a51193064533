/*
 * Checks that package download events emitted on one thread reach their subscribers on the host's
 * thread, in the order of emission. An emit only queues a call on the context's executor;
 * subscribers run when the test pumps the queue or stops the executor. ConnectAll ties the signals
 * to Record, which turns each event into a line of text, so one vector shows both order and
 * content.
 */
#include "update_engine/download/package_downloader_signaller.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "update_engine/tests/engine_fixtures.h"
#include "update_engine/tests/package_test_support.h"

namespace {

using UpdateUtil::PackageDownloaderSignaller;

class SignallerTest : public ::testing::Test {
protected:
    void ConnectAll() {
        // The lambdas keep only the pointer to the event name, which is fine for string literals
        // because they live as long as the program.
        auto name = [this](const char* event) {
            return [this, event](const std::string& text) { Record(std::string(event) + " " + text); };
        };
        auto plain = [this](const char* event) { return [this, event] { Record(event); }; };
        const boost::signals2::connection all[] = {
            signaller.ConnectPackageDownloadStarted(name("started")),
            signaller.ConnectDownloadProgress(
                [this](const std::shared_ptr<const UpdateServerLib::V3::PackageInfo>& p, uint32_t bytes) {
                    Record("progress " + p->fullName + " " + std::to_string(bytes));
                }),
            signaller.ConnectPackageProcessingStarted(name("processing")),
            signaller.ConnectPackageDownloaded(name("downloaded")),
            signaller.ConnectDownloadFinished(plain("finished")),
            signaller.ConnectSpareEvent(name("spare")),
            signaller.ConnectPackageDownloadFailed(name("failed")),
            signaller.ConnectNothingDownloaded(plain("nothing")),
            signaller.ConnectDownloadAborted(plain("aborted")),
            signaller.ConnectFileDownloadStarted(name("file")),
        };
        // A plain connection leaves its slot connected when it goes away. The scoped ones
        // disconnect on destruction, which DisconnectedSubscriberIsNotCalled relies on.
        for (const auto& c : all) connections.emplace_back(c);
    }
    void Record(const std::string& event) {
        events.push_back(event);
        // The flag stays set once an event has arrived on a foreign thread, so a single check at
        // the end covers them all.
        if (std::this_thread::get_id() != host) offHost = true;
    }

    engine_test::TestPackageContext context;
    // Declared after the context it points to, so it is built later and destroyed earlier.
    PackageDownloaderSignaller signaller{&context};
    std::vector<boost::signals2::scoped_connection> connections;
    std::vector<std::string> events;
    // Taken while the fixture is constructed, on the thread that later pumps the events.
    std::thread::id host = std::this_thread::get_id();
    bool offHost = false;
};

TEST_F(SignallerTest, EveryEventArrivesOnTheHostsThreadInEmissionOrder) {
    auto package = std::make_shared<UpdateServerLib::V3::PackageInfo>();
    package->fullName = "a-2";
    std::thread worker([&] {
        signaller.EmitPackageDownloadStarted("a");
        signaller.EmitFileDownloadStarted("a-2.msiz");
        signaller.EmitDownloadProgress(package, 10);
        signaller.EmitDownloadProgress(package, 20);
        signaller.EmitPackageProcessingStarted("a");
        signaller.EmitPackageDownloaded("a");
        signaller.EmitPackageDownloadFailed("b");
        signaller.EmitSpareEvent("x");
        signaller.EmitNothingDownloaded();
        signaller.EmitDownloadAborted();
        signaller.EmitDownloadFinished();
    });
    // Joining first means that all emits are queued before anyone subscribes, and that the vector
    // can be read without a lock.
    worker.join();
    // Nothing ran on the emitting thread; a subscriber connected after the emits still gets them.
    EXPECT_TRUE(events.empty());
    ConnectAll();
    // Ten kinds of event are emitted and progress twice, which makes 11.
    engine_test::PumpUntil([&] { return events.size() == 11; });
    EXPECT_EQ(events, (std::vector<std::string>{"started a", "file a-2.msiz", "progress a-2 10", "progress a-2 20",
                                                "processing a", "downloaded a", "failed b", "spare x", "nothing",
                                                "aborted", "finished"}));
    EXPECT_FALSE(offHost);
}

TEST_F(SignallerTest, DisconnectedSubscriberIsNotCalled) {
    ConnectAll();
    // Destroying the scoped connections disconnects the slots, so the emit that follows finds no
    // subscriber.
    connections.clear();
    signaller.EmitDownloadFinished();
    engine_test::PumpPending();
    EXPECT_TRUE(events.empty());
}

TEST_F(SignallerTest, EmitsAfterTheExecutorStoppedAreDropped) {
    ConnectAll();
    signaller.EmitNothingDownloaded();
    context.executor->Stop();  // runs what is queued at once
    EXPECT_EQ(events, (std::vector<std::string>{"nothing"}));
    // Nothing can run this any more: it must neither be delivered by the pump nor called directly
    // on this thread.
    signaller.EmitDownloadAborted();
    engine_test::PumpPending();
    EXPECT_EQ(events, (std::vector<std::string>{"nothing"}));
}

}  // namespace
