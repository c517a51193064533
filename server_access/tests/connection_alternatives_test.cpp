// The connection alternatives of one search: which lookups run with which proxy parameters,
// with and without stored connection settings, after lookups with and without refused
// authentication; where the previous client's credentials may go; what is saved.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/registry_access.h"
#include "platform/kernel/sync.h"
#include "server_access/proxy/proxy_settings.h"
#include "server_access/servers/connection_alternatives.h"
#include "server_access/tests/fake_server_access_host.h"
#include "server_access/tests/proxy_options_fakes.h"

using namespace UpdateUtil;
using orvo_test::MakeProxyOptions;
using OrvoUtil::ConnectionOptions;

namespace {

// Each lookup must receive this whole list in this order. A winning lookup answers with the last
// entry, b.test.
const std::vector<std::wstring> kServers = {L"http://a.test/ver3", L"http://b.test/ver2"};

// One lookup as recorded: "<host>:<port> <mode>[ sys]" with mode none, ntlm or basic(login).
std::wstring Describe(const AtlHttpClient::up_proxy_descr& p) {
    // The login and password appear only for basic, so an expected list also shows which
    // credentials would go to which proxy. Without authentication the ntlm flag is not looked at.
    std::wstring mode = !p.authenticate ? L"none" : p.ntlm ? L"ntlm" : L"basic(" + p.login + L"/" + p.password + L")";
    return p.host + L":" + std::to_wstring(p.port) + L" " + mode + (p.use_system_proxy ? L" sys" : L"");
}

// With enable 0 the address stays in the registry but is switched off, which is a different case
// from having no usable entry.
void SetSystemProxy(const std::wstring& serverValue, DWORD enable = 1) {
    OrvoCommon::RegistryWrite key(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    key.SetDWORD(L"ProxyEnable", enable);
    key.SetString(L"ProxyServer", serverValue);
}

class AlternativesTest : public ::testing::Test {
protected:
    // The host first answers that no proxy is used, which gives the ":0 none" lookup that opens
    // the lists of the tests without stored settings.
    AlternativesTest() : keeper_(&host_) { host_.AnswerProxyRequests(MakeProxyOptions(false, L"", 80, 0, context_)); }

    // Runs the search; lookups win at the given (0-based) lookup, fail with a refused
    // authentication as authFailed says, or end interrupted at interruptAt.
    UpdateServerLib::FastestServerResult Run(int winAt, bool authFailed, int interruptAt = -1) {
        UpdateServerLib::FastestServerResult result;
        std::atomic<bool> done{false};
        // The lookup function stands in for the network: it records the parameters and decides the
        // outcome from its own position in the sequence.
        FastestServerProbe probe(
            &keeper_, &host_,
            [&](const std::vector<std::wstring>& servers, const AtlHttpClient::up_proxy_descr& proxy, HANDLE) {
                EXPECT_EQ(kServers, servers);
                // Taken before the push, so the first lookup has index 0. The count goes on from
                // whatever lookups_ already holds, so a test with several searches must clear it
                // before each.
                const int index = int(lookups_.size());
                lookups_.push_back(Describe(proxy));
                UpdateServerLib::FastestServerResult r;
                // The result carries the parameters it was reached with.
                r.proxy = proxy;
                if (index == winAt) {
                    r.url = servers.back();
                    r.kind = 1;
                } else if (index == interruptAt) {
                    r.interrupted = true;
                } else {
                    r.authFailed = authFailed;
                }
                return r;
            });
        // The search gets a thread of its own because this one has to keep serving the host while
        // the search runs. The captured references stay valid since the thread is joined before
        // the function returns.
        std::thread searching([&] {
            result = probe.Run(kServers, nullptr);
            done = true;
        });
        host_.PumpUntil([&] { return done.load(); });
        // After the join, result and lookups_ can be read here without a lock.
        searching.join();
        return result;
    }

    std::shared_ptr<orvo_test::RenewalContext> context_ = std::make_shared<orvo_test::RenewalContext>();
    orvo_test::FakeServerAccessHost host_;
    // Declared after host_, whose address it takes, so the host is built before it and destroyed
    // after it.
    ProxyKeeper keeper_;
    std::vector<std::wstring> lookups_;
};

// The login is the same for each proxy, so "olduser/oldpass" in a recorded lookup can only come
// from the previous client.
OldClientProxyOptions OldProxy(const std::wstring& host, DWORD port) {
    OldClientProxyOptions o;
    o.proxy_address = host;
    o.proxy_port = port;
    o.proxy_login = std::wstring(L"olduser");
    o.proxy_password = std::wstring(L"oldpass");
    return o;
}

}  // namespace

TEST_F(AlternativesTest, WithoutStoredSettingsAndWithoutRefusalsThreeLookups) {
    SetSystemProxy(L"127.0.0.1:3128");
    host_.SetOldClientProxy(OldProxy(L"old.test", 8080));
    const auto r = Run(-1, false);
    // One lookup per source: the host's answer, the system proxy, the previous client's proxy.
    // Without a refusal neither ntlm nor basic is tried.
    const std::vector<std::wstring> expected = {L":0 none", L"127.0.0.1:3128 none sys", L"old.test:8080 none"};
    EXPECT_EQ(expected, lookups_);
    EXPECT_TRUE(r.url.empty());
    EXPECT_FALSE(ConnectionOptions::HasStoredConnectionSettings());
}

// A refusal moves the search on to the next mode of the same source: none, ntlm, then basic if
// there is a login that may be used there. In the first case that makes 1 + 3 + 3 = 7 lookups.
// "Proxy.Test" and "proxy.test" count as the same host, so letter case does not keep the login
// back, while a different port does.
TEST_F(AlternativesTest, RefusalsEveryTimeTryEveryModeOfBothSources) {
    struct Case {
        const char* name;
        std::wstring systemProxy;
        OldClientProxyOptions old;
        std::vector<std::wstring> lookups;
    };
    const Case cases[] = {
        {"the system proxy is the previous client's own",
         L"Proxy.Test:3128",
         OldProxy(L"proxy.test", 3128),
         {L":0 none", L"Proxy.Test:3128 none sys", L"Proxy.Test:3128 ntlm sys",
          L"Proxy.Test:3128 basic(olduser/oldpass) sys", L"proxy.test:3128 none", L"proxy.test:3128 ntlm",
          L"proxy.test:3128 basic(olduser/oldpass)"}},
        // The previous client's credentials never go to another proxy.
        {"another system proxy",
         L"sys.test:3128",
         OldProxy(L"proxy.test", 3128),
         {L":0 none", L"sys.test:3128 none sys", L"sys.test:3128 ntlm sys", L"proxy.test:3128 none",
          L"proxy.test:3128 ntlm", L"proxy.test:3128 basic(olduser/oldpass)"}},
        {"same host, another port",
         L"proxy.test:3129",
         OldProxy(L"proxy.test", 3128),
         {L":0 none", L"proxy.test:3129 none sys", L"proxy.test:3129 ntlm sys", L"proxy.test:3128 none",
          L"proxy.test:3128 ntlm", L"proxy.test:3128 basic(olduser/oldpass)"}},
        // Without a proxy of its own the previous client's login goes nowhere.
        {"the previous client connected directly",
         L"sys.test:3128",
         OldProxy(L"", 0),
         {L":0 none", L"sys.test:3128 none sys", L"sys.test:3128 ntlm sys", L":0 none", L":0 ntlm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lookups_.clear();
        SetSystemProxy(c.systemProxy);
        host_.SetOldClientProxy(c.old);
        // No lookup wins, so no settings are saved and the next case starts from automatic
        // alternatives again.
        const auto r = Run(-1, true);
        EXPECT_EQ(c.lookups, lookups_);
        EXPECT_TRUE(r.authFailed);
    }
}

TEST_F(AlternativesTest, UnavailableSourcesAreSkipped) {
    // Per-protocol entries in lower case: no entry for "HTTP" (unknown); no previous client.
    SetSystemProxy(L"http=p.test:80;https=p.test:443");
    Run(-1, true);
    EXPECT_EQ(std::vector<std::wstring>{L":0 none"}, lookups_);
}

TEST_F(AlternativesTest, DisabledSystemProxyIsADirectConnection) {
    SetSystemProxy(L"127.0.0.1:3128", 0);
    Run(-1, false);
    // The second lookup has no address either, but is still made and marked as coming from the
    // system settings.
    const std::vector<std::wstring> expected = {L":0 none", L":0 none sys"};
    EXPECT_EQ(expected, lookups_);
}

TEST_F(AlternativesTest, AnAutomaticAlternativeThatLeadsToAServerIsSaved) {
    SetSystemProxy(L"127.0.0.1:3128");
    host_.SetOldClientProxy(OldProxy(L"127.0.0.1", 3128));
    // Lookup 3 is the system proxy with basic: 0 is direct, 1 is the system proxy without
    // authentication, 2 is ntlm. The login may be used there because the previous client had the
    // same address and port.
    const auto r = Run(3, true);
    EXPECT_EQ(L"http://b.test/ver2", r.url);
    ASSERT_EQ(4u, lookups_.size());
    ASSERT_TRUE(ConnectionOptions::HasStoredConnectionSettings());
    const auto stored = ConnectionOptions::ProxySettings::Load();
    // Mode 1 stands for the system proxy; the address and the login that worked are stored along
    // with it, and kind 2 is basic.
    EXPECT_EQ(1u, stored->mode);
    EXPECT_EQ(L"127.0.0.1", stored->host);
    EXPECT_EQ(3128u, stored->port);
    EXPECT_EQ(2u, stored->auth_kind);
    EXPECT_EQ(L"olduser", stored->login);
    EXPECT_EQ(L"oldpass", stored->password);
}

// Lookup 0 uses what the host answered, so its success leaves nothing new to store.
TEST_F(AlternativesTest, TheFirstParametersAreNeverSaved) {
    const auto r = Run(0, false);
    EXPECT_FALSE(r.url.empty());
    EXPECT_FALSE(ConnectionOptions::HasStoredConnectionSettings());
}

TEST_F(AlternativesTest, InterruptionEndsTheSearchAtOnce) {
    SetSystemProxy(L"127.0.0.1:3128");
    host_.SetOldClientProxy(OldProxy(L"old.test", 8080));
    // The first lookup is refused and the second interrupted. Neither the remaining modes of the
    // system proxy nor the previous client's proxy follow.
    const auto r = Run(-1, true, 1);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(2u, lookups_.size());
}

// Stored settings rule out the automatic alternatives, so a further lookup needs a new login from
// the user. Only kind 2, basic, leads to a question; a refused kind 1, ntlm, ends the search even
// though a grant is ready. With three renewals granted and refused there are 1 + 3 = 4 lookups.
TEST_F(AlternativesTest, WithStoredSettingsOnlyAGrantedRenewalGivesASecondLookup) {
    struct Case {
        const char* name;
        uint32_t kind;
        bool authFailed;
        bool grant;
        std::vector<std::wstring> lookups;
        int renewalQuestions;
        int winAt;
    };
    const Case cases[] = {
        {"no refusal", 2, false, true, {L"p.test:3128 basic(user/old)"}, 0, -1},
        {"NTLM refused", 1, true, true, {L"p.test:3128 ntlm"}, 0, -1},
        {"renewal declined", 2, true, false, {L"p.test:3128 basic(user/old)"}, 1, -1},
        {"renewal granted, then through",
         2,
         true,
         true,
         {L"p.test:3128 basic(user/old)", L"p.test:3128 basic(user/new)"},
         1,
         1},
        // A proxy that refuses every renewed login ends the search after three renewals.
        {"renewals granted, refused again",
         2,
         true,
         true,
         {L"p.test:3128 basic(user/old)", L"p.test:3128 basic(user/new)", L"p.test:3128 basic(user/new)",
          L"p.test:3128 basic(user/new)"},
         3,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lookups_.clear();
        // Stored afresh for each case, since a granted renewal in an earlier one replaced the
        // password "old".
        orvo_test::StoreProxySettings(2, L"p.test", 3128, c.kind, L"user", L"old");
        host_.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 3128, c.kind, context_));
        if (c.grant) context_->Grant(L"user", L"new");
        else context_->Decline();
        // The context is shared by the cases and its prompts add up, so only the difference
        // belongs to this case.
        const size_t before = context_->Prompts().size();
        const auto r = Run(c.winAt, c.authFailed);
        EXPECT_EQ(c.lookups, lookups_);
        // The refusal is reported only if no lookup got through; a renewed login that wins at
        // lookup 1 clears it.
        EXPECT_EQ(c.winAt < 0 && c.authFailed, r.authFailed);
        EXPECT_EQ(size_t(c.renewalQuestions), context_->Prompts().size() - before);
        // The stored settings stay the user's own (the renewal stored the new password).
        const auto stored = ConnectionOptions::ProxySettings::Load();
        EXPECT_EQ(2u, stored->mode);
        EXPECT_EQ(c.kind, stored->auth_kind);
    }
    // A system-proxy choice is not turned into a fixed proxy by a search that renewed it.
    orvo_test::StoreProxySettings(1, L"", 80, 2, L"user", L"old");
    host_.AnswerProxyRequests(MakeProxyOptions(true, L"p.test", 3128, 2, context_));
    context_->Grant(L"user", L"new");
    lookups_.clear();
    // The renewed login wins at lookup 1 through p.test:3128, yet mode 1 must remain, or later
    // changes of the system proxy would no longer be followed.
    Run(1, true);
    EXPECT_EQ(2u, lookups_.size());
    EXPECT_EQ(1u, ConnectionOptions::ProxySettings::Load()->mode);
}
