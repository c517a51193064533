// The engine's side of the server-access host: configured servers from the update settings, the
// previous client's proxy options, the prompt, and the reports of the request policy as the
// host's callbacks receive them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto_helpers.h"
#include "common/registry_access.h"
#include "platform/base/utf.h"
#include "server_access/http/http_errors.h"
#include "server_access/servers/server_connection.h"
#include "update_engine/engine_server_access_host.h"
#include "update_engine/settings/old_client_options.h"
#include "update_engine/settings/registry_helper.h"

using namespace UpdateUtil;

namespace {

// Stands in for the engine root: its callbacks wrapper records what reaches the host, and the
// reports go through the engine's report functions.
class RecordingRoot : public EngineServerAccessHost {
public:
    // GetCallbacks hands this out by value, so it holds a pointer to the root's list rather than a
    // list of its own: what a copy receives still lands in the root, which must outlive it.
    struct Callbacks {
        std::vector<std::wstring>* received;
        void OnConnectFailed(const AtlHttpClient::up_server_descr& server, const std::wstring& text) {
            received->push_back(L"connect " + server.server_url + L" " + text);
        }
        void OnAuthFailed(const AtlHttpClient::up_server_descr& server, const std::wstring& text) {
            received->push_back(L"auth " + server.server_url + L" " + text);
        }
    };
    Callbacks GetCallbacks() { return Callbacks{&received}; }

    // The qualified name is needed: inside the class the plain name would find this member and
    // hide the engine's function of the same name. The same goes for the authentication report.
    void ReportConnectError(const AtlHttpClient::up_server_descr& server, const std::wstring& text) override {
        UpdateUtil::ReportConnectError(*this, server, text);
    }
    void ReportAuthError(const AtlHttpClient::up_server_descr& server, const std::wstring& text) override {
        UpdateUtil::ReportAuthError(*this, server, text);
    }
    // Runs the call at once on the calling thread, so a report is already in the list when Execute
    // has thrown, and the test needs no message pump.
    void PostToMainThread(const std::function<void()>& fn) override { fn(); }
    ProxyRequestFunction GetProxyRequestFunction() override { return ProxyRequestFunction(); }

    std::vector<std::wstring> received;
};

}  // namespace

TEST(EngineServerAccessHost, ConfiguredServersComeFromTheUpdateSettings) {
    RecordingRoot root;
    // This holds only while the settings still use the default servers, so it has to come before
    // the switch below.
    EXPECT_EQ(*RegistryHelper::DefaultServers(), root.GetConfiguredServers());
    RegistryHelper::SetDefaultServers(false);
    RegistryHelper::SetUpdateServers(std::make_shared<ServerList>(ServerList{L"http://127.0.0.1:1", L"http://x.test"}));
    EXPECT_EQ((std::vector<std::wstring>{L"http://127.0.0.1:1", L"http://x.test"}), root.GetConfiguredServers());
}

TEST(EngineServerAccessHost, PreviousClientsProxyOptions) {
    RecordingRoot root;
    OldClientProxyOptions options;
    // With no options key written yet, the read reports failure instead of handing back empty
    // options as found.
    EXPECT_FALSE(root.ReadOldClientProxy(options));
    {
        // The block ends the writer's life before the options are read back.
        OrvoCommon::RegistryWrite key(HKEY_LOCAL_MACHINE,
                                      std::wstring(OrvoCommon::kOrvoCommonKey) + L"\\" + kOldUpdateClientOptionsKey);
        key.SetString(L"proxy_address", L"proxy.local");
        key.SetDWORD(L"proxy_port", 3128);
        // Login and password are stored as hex text encrypted under the old client's passphrase,
        // while address and port are stored plain. The read must therefore decrypt just these two.
        key.SetString(L"proxy_login",
                      platform::Utf8ToUtf16(SignUtility::EncryptToHexString("user", OldClientPassphrase())));
        key.SetString(L"proxy_password",
                      platform::Utf8ToUtf16(SignUtility::EncryptToHexString("secret", OldClientPassphrase())));
    }
    ASSERT_TRUE(root.ReadOldClientProxy(options));
    // The fallbacks differ from the values written, so an option left unset fails its comparison,
    // port 0 against 3128 for instance, instead of throwing.
    EXPECT_EQ(L"proxy.local", options.proxy_address.value_or(L""));
    EXPECT_EQ(3128u, options.proxy_port.value_or(0));
    EXPECT_EQ(L"user", options.proxy_login.value_or(L""));
    EXPECT_EQ(L"secret", options.proxy_password.value_or(L""));
}

TEST(EngineServerAccessHost, PromptIsTheEnginesNeedAuthText) {
    RecordingRoot root;
    EXPECT_EQ(L"Соединение с сервером обновления: неверный логин или пароль при соединение с прокси-сервером.",
              root.GetNeedAuthText());
}

TEST(EngineServerAccessHost, PolicyReportsReachTheCallbacksWithTheEngineTexts) {
    RecordingRoot root;
    ServerConnectionOptions options;
    // Replaces the search for the fastest server, so no network is touched. The kind it returns,
    // 2, is what SelectServer must give back below, and its address is the one both reports name.
    options.settings.search = [](const std::vector<std::wstring>&, HANDLE) {
        UpdateServerLib::FastestServerResult r;
        r.url = L"http://a.test";
        r.kind = 2;
        return r;
    };
    // Returns at once, so the repeated tries of a failing request cost no waiting time.
    options.requestPause = [](unsigned, HANDLE) {};
    RegistryHelper::SetDefaultServers(false);
    RegistryHelper::SetUpdateServers(std::make_shared<ServerList>(ServerList{L"http://a.test"}));
    ServerConnection connection(&root, options);
    ASSERT_EQ(2, connection.Settings().SelectServer(nullptr, 0));

    // An ordinary failure ends with the tries used up: the report carries the repeater's own text,
    // not "timeout", and there is one report for the whole Execute.
    EXPECT_THROW(connection.Executor().Execute(
                     [](const AtlHttpClient::up_server_descr&) { throw unicore::exception("timeout"); }),
                 unicore::exception);
    // An authentication failure leaves Execute in its own type, and its report describes that
    // error instead of exhausted tries.
    EXPECT_THROW(connection.Executor().Execute(
                     [](const AtlHttpClient::up_server_descr&) { throw AtlHttpClient::auth_error_exception(); }),
                 AtlHttpClient::auth_error_exception);
    // Each entry is the callback's tag, the server address, the engine's sentence, then the
    // exception's text after "Exception description:". The order is that of the two Execute calls.
    const std::vector<std::wstring> expected = {
        L"connect http://a.test Произошла ошибка при попытке установки соединения с сервером. "
        L"Exception description:Repeater tries exhausted",
        L"auth http://a.test Неправильный пароль или логин. Exception description:ошибка авторизации",
    };
    EXPECT_EQ(expected, root.received);
}
