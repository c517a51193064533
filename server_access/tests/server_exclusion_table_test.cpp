// The exclusion table: durations of consecutive exclusions with the clock pinned, Clear, the
// filter's order and case rule, and concurrent use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "server_access/servers/server_exclusion_table.h"

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using UpdateUtil::ServerExclusionTable;

namespace {

// The tests run on a clock that stands still until a test moves it, so the length of an exclusion
// can be measured to the second. The fixture hands the table two callbacks, one for the configured
// list and one for the time, and a test changes either by assigning a member. Whether a URL is
// excluded is read only from what Filter or GetServers leaves out. The last two tests build their
// own table without a clock callback, and the second of them runs three threads against the test's
// own loop.
const ptime kStart(boost::gregorian::date(2011, 3, 7), boost::posix_time::hours(9));

class ExclusionTableTest : public ::testing::Test {
protected:
    // Both callbacks read the members when called, so a change to now_ or configured_ takes effect
    // at the table's next call.
    ExclusionTableTest() : table_([this] { return configured_; }, [this] { return now_; }) {}

    bool Excluded(const std::wstring& url) { return table_.Filter({url}).empty(); }
    // The moment the URL returns, searched second by second from now on (at most 4 hours).
    int SecondsUntilBack(const std::wstring& url) {
        // The search moves now_ and leaves it at the moment of return, so later steps count from
        // there. The limit of 14400 s lies above the longest expected exclusion of 10800 s; -1
        // means still excluded at that limit.
        const ptime from = now_;
        for (int s = 0; s <= 4 * 3600; ++s) {
            now_ = from + seconds(s);
            if (!Excluded(url)) return s;
        }
        return -1;
    }

    ptime now_ = kStart;
    ServerExclusionTable::ServerList configured_;
    ServerExclusionTable table_;
};

}  // namespace

TEST_F(ExclusionTableTest, FirstExclusionLastsTenMinutesLaterOnesThreeHours) {
    const std::wstring url = L"http://a.test/ver3";
    const int expected[] = {600, 10800, 10800, 10800};
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        SCOPED_TRACE(testing::Message() << "exclusion " << i + 1);
        table_.Exclude(url);
        EXPECT_TRUE(Excluded(url));
        EXPECT_EQ(expected[i], SecondsUntilBack(url));
        // Long after the end the URL still counts as excluded before.
        now_ += boost::posix_time::hours(24);
    }
}

TEST_F(ExclusionTableTest, AnExclusionEndingNowHasEnded) {
    table_.ExcludeFor(L"u", 10);
    now_ += seconds(9);
    EXPECT_TRUE(Excluded(L"u"));
    now_ += seconds(1);
    EXPECT_FALSE(Excluded(L"u"));
}

TEST_F(ExclusionTableTest, ClearMakesTheNextExclusionAFirstOne) {
    table_.Exclude(L"u");
    table_.Exclude(L"u");
    table_.Clear();
    EXPECT_FALSE(Excluded(L"u"));
    table_.Exclude(L"u");
    EXPECT_EQ(600, SecondsUntilBack(L"u"));
}

TEST_F(ExclusionTableTest, ExcludeForReplacesAnEarlierOrLaterEnd) {
    table_.ExcludeFor(L"u", 1000);
    table_.ExcludeFor(L"u", 5);
    EXPECT_EQ(5, SecondsUntilBack(L"u"));
    table_.ExcludeFor(L"u", 5);
    table_.ExcludeFor(L"u", 50);
    // The first search left the clock 5 s on, and this count starts again from that point.
    EXPECT_EQ(50, SecondsUntilBack(L"u"));
}

TEST_F(ExclusionTableTest, FilterKeepsOrderDuplicatesAndLetterCase) {
    table_.ExcludeAll({L"http://B.test", L"http://c.test"});
    const ServerExclusionTable::ServerList list = {L"http://a.test", L"http://b.test", L"http://B.test",
                                                   L"http://c.test", L"http://a.test"};
    // Only the exact spelling B.test is excluded, so b.test stays, and a.test keeps both its
    // places.
    const ServerExclusionTable::ServerList expected = {L"http://a.test", L"http://b.test", L"http://a.test"};
    EXPECT_EQ(expected, table_.Filter(list));
}

TEST_F(ExclusionTableTest, GetServersFiltersTheConfiguredList) {
    configured_ = {L"x", L"y", L"z"};
    table_.ExcludeAll({});
    EXPECT_EQ(configured_, table_.GetServers());
    table_.Exclude(L"y");
    EXPECT_EQ((ServerExclusionTable::ServerList{L"x", L"z"}), table_.GetServers());
    table_.ExcludeAll({L"x", L"z"});
    EXPECT_TRUE(table_.GetServers().empty());
}

TEST(ExclusionTable, SystemClockIsThePlatformClock) {
    ServerExclusionTable table([] { return ServerExclusionTable::ServerList{L"u"}; });
    const ptime now = ServerExclusionTable::SystemClock()();
    EXPECT_EQ(0, now.time_of_day().fractional_seconds());
    table.Exclude(L"u");
    EXPECT_TRUE(table.GetServers().empty());
}

TEST(ExclusionTable, ConcurrentUseKeepsTheTableConsistent) {
    ServerExclusionTable table([] { return ServerExclusionTable::ServerList{L"a", L"b", L"c"}; });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) table.Exclude(L"a");
    });
    threads.emplace_back([&] {
        while (!stop) table.Clear();
    });
    threads.emplace_back([&] {
        while (!stop) {
            const auto servers = table.GetServers();
            // "c" is never excluded.
            ASSERT_FALSE(servers.empty());
            EXPECT_EQ(L"c", servers.back());
        }
    });
    // The comma puts both calls in the loop body, so Filter meets the same racing changes as
    // ExcludeAll.
    for (int i = 0; i < 2000; ++i) table.ExcludeAll({L"b"}), table.Filter({L"b", L"c"});
    stop = true;
    for (auto& t : threads) t.join();
    // The last Exclude or ExcludeAll may have come after the thread's last Clear, so the table is
    // emptied once more before all three servers can be expected.
    table.Clear();
    EXPECT_EQ(3u, table.GetServers().size());
}
