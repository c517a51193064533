// Server selection and the server connection: no network work while the choice is valid, a
// stale choice reselected, excluded servers skipped, the request set following the winner's
// kind, searches without winner, stops, and renewed credentials reaching the retried request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_errors.h"
#include "server_access/servers/server_connection.h"
#include "server_access/tests/fake_server_access_host.h"
#include "server_access/tests/proxy_options_fakes.h"

using namespace UpdateUtil;

namespace {

// Runs a ServerConnection against a fake host, with the search for the fastest server, the pauses
// and the clock replaced by lambdas. A test puts the result of the next search into next_, calls
// Kind, which selects a server if there is no valid choice, and then inspects the current server,
// the exclusions and the recorded lookups. Time passes when a test adds to now_, so exclusions of
// ten minutes lapse without waiting. The last two tests add real threads, one to answer credential
// prompts and one to switch request sets during use.
const std::wstring kA = L"http://a.test/ver3";
const std::wstring kB = L"http://b.test/ver2";
const std::wstring kC = L"http://c.test/ver3";

// GetProtocol calls this with the active request set, so the overload that runs reveals its type.
// The numbers are the protocol kinds, one less than the number in the class name.
struct KindOf {
    int operator()(ServerConnectionV2&) const { return 1; }
    int operator()(ServerConnectionV3&) const { return 2; }
};

class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() {
        host_.SetServers({kA, kB, kC});
        ServerConnectionOptions options;
        options.settings.lookup = [this](const std::vector<std::wstring>& servers,
                                         const AtlHttpClient::up_proxy_descr& proxy, HANDLE) {
            lookupServers_.push_back(servers);
            UpdateServerLib::FastestServerResult r = next_;
            // The proxy offered to the search is passed on with the winner, which is how the
            // stored password reaches the current server in the credentials test.
            r.proxy = proxy;
            // A scripted winner that was not offered is replaced by the first server that was.
            // With kA excluded the search gets kB and kC, and a next_ still naming kA yields kB.
            // An empty url stays empty and means no winner.
            if (!r.url.empty() && std::find(servers.begin(), servers.end(), r.url) == servers.end()) {
                r.url = servers.front();
            }
            return r;
        };
        // Records the length and returns at once, so failed selections can be checked without real
        // waiting.
        options.settings.pause = [this](unsigned ms, HANDLE) { selectionPauses_.push_back(ms); };
        options.settings.clock = [this] { return now_; };
        options.requestPause = [](unsigned, HANDLE) {};
        connection_.reset(new ServerConnection(&host_, options));
    }

    void Win(const std::wstring& url, int kind, std::vector<std::wstring> failed = {}) {
        // Starts from a blank result so that a refusal or an interruption set earlier does not
        // carry over. The result then serves all later searches until it is replaced.
        next_ = UpdateServerLib::FastestServerResult();
        next_.url = url;
        next_.kind = kind;
        next_.failedServers = failed;
    }
    void NoWinner(bool authFailed) {
        next_ = UpdateServerLib::FastestServerResult();
        next_.authFailed = authFailed;
    }
    int Kind(HANDLE stop = nullptr) { return connection_->GetProtocol(KindOf(), stop); }
    std::string Failure(HANDLE stop = nullptr) {
        try {
            Kind(stop);
            return "";
        } catch (const std::exception& e) {
            // Keeps the text and drops the type; a test that cares about the type uses
            // EXPECT_THROW instead.
            return e.what();
        }
    }
    // The table filters a list of this one server, and an empty answer means that it is excluded
    // at the current value of now_.
    bool Excluded(const std::wstring& url) { return connection_->Settings().ExclusionTable().Filter({url}).empty(); }

    // Declared before connection_ and so destroyed after it, as the connection is given its
    // address.
    orvo_test::FakeServerAccessHost host_;
    std::unique_ptr<ServerConnection> connection_;
    UpdateServerLib::FastestServerResult next_;
    std::vector<std::vector<std::wstring>> lookupServers_;
    std::vector<unsigned> selectionPauses_;
    boost::posix_time::ptime now_ = boost::posix_time::from_time_t(1299488700);
};

}  // namespace

TEST_F(ConnectionTest, AValidChoiceMakesNoNetworkRequest) {
    EXPECT_EQ(0, connection_->GetProtocolKind());
    Win(kB, 2);
    EXPECT_EQ(2, Kind());
    EXPECT_EQ(2, Kind());
    EXPECT_EQ(1u, lookupServers_.size());
    // The server list is read once too: the second call is answered from the choice already made.
    EXPECT_EQ(1, host_.ServerReads());
    EXPECT_EQ(kB, connection_->Executor().GetCurrentServer().server_url);
}

TEST_F(ConnectionTest, ResetChoosesAgainWithoutExcluding) {
    Win(kA, 2);
    Kind();
    connection_->ResetCurrentServer();
    EXPECT_EQ(kA, connection_->Settings().GetCurrentServer().server_url);  // readable until replaced
    Kind();
    ASSERT_EQ(2u, lookupServers_.size());
    // kA is still offered, which is the difference between a reset and an exclusion.
    EXPECT_EQ((std::vector<std::wstring>{kA, kB, kC}), lookupServers_[1]);
    EXPECT_EQ(kA, connection_->Settings().GetCurrentServer().server_url);
}

TEST_F(ConnectionTest, AnExcludedServerIsSkippedForTenMinutes) {
    Win(kA, 2);
    Kind();
    connection_->ExcludeCurrentServer();
    EXPECT_EQ(kA, connection_->Settings().GetCurrentServer().server_url);
    Kind();
    EXPECT_EQ((std::vector<std::wstring>{kB, kC}), lookupServers_.back());
    EXPECT_EQ(kB, connection_->Settings().GetCurrentServer().server_url);
    // Exactly 600 seconds already end the exclusion; the limit itself no longer counts as
    // excluded.
    now_ += boost::posix_time::seconds(600);
    // kB is still a valid choice at this point, so without the reset Kind would make no new search
    // and the last lookup would still be the one without kA.
    connection_->ResetCurrentServer();
    Kind();
    EXPECT_EQ((std::vector<std::wstring>{kA, kB, kC}), lookupServers_.back());
    connection_->ClearExcludedServers();
}

TEST_F(ConnectionTest, TheRequestSetFollowsTheWinnersKind) {
    Win(kA, 2);
    EXPECT_EQ(2, Kind());
    EXPECT_EQ(2, connection_->GetProtocolKind());
    Win(kB, 1);
    // A changed next_ has no effect until a selection runs, and the reset forces one.
    connection_->ResetCurrentServer();
    EXPECT_EQ(1, Kind());
    EXPECT_EQ(1, connection_->GetProtocolKind());
    // A kind without a request set leaves the active one in place.
    connection_->SetProtocol(7);
    EXPECT_EQ(1, connection_->GetProtocolKind());
}

TEST_F(ConnectionTest, NoServersToTryFailsAfterThePauseWithoutALookup) {
    host_.SetServers({});
    EXPECT_EQ("Can't find server", Failure());
    host_.SetServers({kA});
    // The second way to have nothing to try: the list is not empty, but the exclusions remove its
    // one server.
    connection_->Settings().ExclusionTable().Exclude(kA);
    EXPECT_EQ("Can't find server", Failure());
    EXPECT_TRUE(lookupServers_.empty());
    // One pause of 3000 ms for each of the two failures, so a caller that retries in a loop does
    // not spin.
    EXPECT_EQ((std::vector<unsigned>{3000, 3000}), selectionPauses_);
    EXPECT_EQ(0, connection_->GetProtocolKind());
    EXPECT_EQ("no current server", [&] {
        try {
            connection_->Executor().GetCurrentServer();
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }());
}

TEST_F(ConnectionTest, SearchWithoutWinnerExcludesOnlyWhenNoAuthenticationWasRefused) {
    // The refused case goes first because it leaves the servers selectable. In the other order all
    // three would be excluded and the second search would have nothing to look up.
    NoWinner(true);
    EXPECT_EQ("Can't find server", Failure());
    for (const auto& url : {kA, kB, kC}) EXPECT_FALSE(Excluded(url));
    NoWinner(false);
    EXPECT_EQ("Can't find server", Failure());
    for (const auto& url : {kA, kB, kC}) EXPECT_TRUE(Excluded(url));
}

TEST_F(ConnectionTest, ServersThatAnsweredWith5xxAreExcludedWhenAnotherWins) {
    Win(kC, 2, {kA, kA});
    Kind();
    EXPECT_TRUE(Excluded(kA));
    EXPECT_FALSE(Excluded(kB));
    EXPECT_FALSE(Excluded(kC));
    // Listed once per failed probe, excluded once per search: ten minutes.
    now_ += boost::posix_time::seconds(600);
    EXPECT_FALSE(Excluded(kA));
}

TEST_F(ConnectionTest, AServerListedTwiceIsExcludedOncePerSearchWithoutWinner) {
    // kA stands twice in the list, yet a single period of ten minutes must be enough to bring it
    // back.
    host_.SetServers({kA, kB, kA});
    NoWinner(false);
    EXPECT_EQ("Can't find server", Failure());
    EXPECT_TRUE(Excluded(kA));
    now_ += boost::posix_time::seconds(600);
    EXPECT_FALSE(Excluded(kA));
    EXPECT_FALSE(Excluded(kB));
}

TEST_F(ConnectionTest, AStoppedSearchThrowsWithoutPauseOrExclusion) {
    // A manual-reset event, so once set it stays signalled however often the code under test waits
    // on it.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    next_ = UpdateServerLib::FastestServerResult();
    // The event is not set yet: the interrupted mark in the search result is enough to make the
    // selection throw.
    next_.interrupted = true;
    EXPECT_EQ("fastest server search interrupted", Failure(stop));
    // A stop that comes after a lookup without winner counts the same.
    NoWinner(false);
    SetEvent(stop);
    EXPECT_THROW(Kind(stop), InterruptedException);
    EXPECT_TRUE(selectionPauses_.empty());
    // The same result without a stop would have paused and excluded all three servers.
    for (const auto& url : {kA, kB, kC}) EXPECT_FALSE(Excluded(url));
    CloseHandle(stop);
}

TEST_F(ConnectionTest, RenewedCredentialsReachTheRetriedRequestAndRenewalsAreBounded) {
    orvo_test::StoreProxySettings(2, L"p.test", 3128, 2, L"user", L"old");
    auto context = std::make_shared<orvo_test::RenewalContext>();
    host_.AnswerProxyRequests(orvo_test::MakeProxyOptions(true, L"p.test", 3128, 2, context));
    context->Grant(L"user", L"new");
    Win(kA, 2);
    // Runs on a thread of its own: the keeper's questions are answered on this one.
    auto runPumping = [&](const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            work();
            done = true;
        });
        host_.PumpUntil([&] { return done.load(); });
        t.join();
    };
    runPumping([&] { Kind(); });
    // The selection itself asks for nothing: it carries the stored password, and the renewal
    // starts with the first refusal.
    EXPECT_EQ(L"old", connection_->Settings().GetCurrentServer().proxy.password);

    std::vector<std::wstring> passwords;
    runPumping([&] {
        connection_->Executor().Execute([&](const AtlHttpClient::up_server_descr& server) {
            passwords.push_back(server.proxy.password);
            // The first attempt with "old" throws, the keeper obtains "new", and the retry passes,
            // so two attempts are recorded.
            if (server.proxy.password != L"new") throw AtlHttpClient::auth_error_exception();
        });
    });
    EXPECT_EQ((std::vector<std::wstring>{L"old", L"new"}), passwords);
    EXPECT_TRUE(host_.Reports().empty());

    // A proxy that refuses every renewed login: three renewals, then the refusal.
    passwords.clear();
    bool refused = false;
    runPumping([&] {
        // The refusal is caught inside the work because an exception that leaves a std::thread
        // function terminates the process.
        try {
            connection_->Executor().Execute([&](const AtlHttpClient::up_server_descr& server) {
                passwords.push_back(server.proxy.password);
                throw AtlHttpClient::auth_error_exception();
            });
        } catch (const AtlHttpClient::auth_error_exception&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    // The first attempt and one retry after each of the three renewals.
    EXPECT_EQ(4u, passwords.size());
    ASSERT_EQ(1u, host_.Reports().size());
    EXPECT_TRUE(host_.Reports()[0].auth);
    EXPECT_EQ(kA, host_.Reports()[0].url);
    // One prompt from the first Execute and three from the second.
    EXPECT_EQ(4u, context->Prompts().size());
}

TEST_F(ConnectionTest, OperationsWhileAnotherThreadSwitchesTheRequestSet) {
    // Every selection flips the winner's kind; the lookup runs under the selection's lock.
    int selections = 0;
    ServerConnectionOptions options;
    options.settings.lookup = [&selections](const std::vector<std::wstring>& servers,
                                            const AtlHttpClient::up_proxy_descr&, HANDLE) {
        UpdateServerLib::FastestServerResult r;
        r.url = servers.front();
        // Odd selections give kind 1 and even ones kind 2, so the request set is replaced each
        // time.
        r.kind = ++selections % 2 ? 1 : 2;
        return r;
    };
    ServerConnection connection(&host_, options);
    std::atomic<bool> stop{false};
    std::thread switching([&] {
        for (int i = 0; i < 300; ++i) {
            // After a reset either thread may be the one that selects, so the number of searches
            // is not known beforehand.
            connection.ResetCurrentServer();
            connection.GetProtocol(KindOf(), nullptr);
        }
        stop = true;
    });
    int operations = 0;
    while (!stop) {
        const int kind = connection.GetProtocol(KindOf(), nullptr);
        // A call that overlaps a switch must still get one whole request set, the old or the new
        // one.
        EXPECT_TRUE(kind == 1 || kind == 2);
        ++operations;
    }
    switching.join();
    EXPECT_GT(operations, 0);
    // Uses the parity of the final count, because the active kind has to be that of the last
    // search whichever thread made it.
    EXPECT_EQ(selections % 2 ? 1 : 2, connection.GetProtocolKind());
}
