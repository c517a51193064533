/*
 * Checks how the credentials policy for URLs is chosen and how COM initialisation is counted.
 * Ask() obtains a security manager through CoCreateInstance and asks it one question, so COM must
 * be initialised on the calling thread first; the fixture does that and clears the policy
 * environment variable before and after each test. The tests then vary the setting through the
 * environment or a settings file and compare the policy that comes back. The last test uses no
 * fixture and runs on a thread of its own, because initialisation is counted per thread.
 */
#include "platform/security/url_policy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

// Asks the manager the way the authentication code does; returns the HRESULT and the policy.
HRESULT Ask(DWORD* policy, DWORD action = URLACTION_CREDENTIALS_USE) {
    IInternetSecurityManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IInternetSecurityManager, reinterpret_cast<void**>(&manager));
    // When creation fails, *policy is not written, so its value means something only once
    // ProcessUrlAction was reached.
    if (FAILED(hr)) return hr;
    *policy = 0xFFFF;
    // The buffer starts at 0xFFFF, which no test expects, so a call that leaves it alone shows up
    // as a mismatch.
    hr = manager->ProcessUrlAction(L"http://proxy.example:3128/", action, reinterpret_cast<BYTE*>(policy),
                                   sizeof(*policy), nullptr, 0, PUAF_NOUI, 0);
    manager->Release();
    return hr;
}

class UrlPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell would otherwise decide the answer in the tests that
        // expect the default or the settings file.
        unsetenv("ORVO_URL_CREDENTIALS_POLICY");
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        CoUninitialize();
        // SettingChoosesTheAnswer leaves its last value set, so it is dropped here, also when an
        // ASSERT ended the test early.
        unsetenv("ORVO_URL_CREDENTIALS_POLICY");
    }
};

TEST_F(UrlPolicyTest, DefaultRefusesSilentLogon) {
    DWORD policy;
    ASSERT_EQ(S_OK, Ask(&policy));
    EXPECT_EQ(static_cast<DWORD>(URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT), policy);
}

TEST_F(UrlPolicyTest, SettingChoosesTheAnswer) {
    // Names match in any letter case, and numbers may be decimal or hexadecimal: "0x30000" is the
    // anonymous-only value itself. Text that is neither, and the out-of-range "-1", give the same
    // answer as no setting at all.
    const struct {
        const char* value;
        DWORD policy;
    } cases[] = {
        {"silent_logon_ok", URLPOLICY_CREDENTIALS_SILENT_LOGON_OK},
        {"SILENT_LOGON_OK", URLPOLICY_CREDENTIALS_SILENT_LOGON_OK},
        {"must_prompt_user", URLPOLICY_CREDENTIALS_MUST_PROMPT_USER},
        {"conditional_prompt", URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT},
        {"anonymous_only", URLPOLICY_CREDENTIALS_ANONYMOUS_ONLY},
        {"0", URLPOLICY_CREDENTIALS_SILENT_LOGON_OK},
        {"0x30000", URLPOLICY_CREDENTIALS_ANONYMOUS_ONLY},
        {"yes please", URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT},
        {"-1", URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT},
    };
    for (const auto& c : cases) {
        // The process keeps running between cases, so this passes only if the setting is looked up
        // again for each new manager.
        setenv("ORVO_URL_CREDENTIALS_POLICY", c.value, 1);
        DWORD policy;
        ASSERT_EQ(S_OK, Ask(&policy)) << c.value;
        EXPECT_EQ(c.policy, policy) << c.value;
    }
}

TEST_F(UrlPolicyTest, SettingsFileIsRead) {
    const std::string ini = platform::LocationPath(platform::Location::Settings) + "/platform.ini";
    orvo_test::WriteFileBytes(ini, "# policy\nurl_credentials_policy=silent_logon_ok\n");
    DWORD policy;
    HRESULT hr = Ask(&policy);
    // Removed before the assertions, since a failed ASSERT returns at once and would leave the
    // file to steer later tests.
    std::remove(ini.c_str());
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(static_cast<DWORD>(URLPOLICY_CREDENTIALS_SILENT_LOGON_OK), policy);
}

TEST_F(UrlPolicyTest, OtherActionsAndBadArguments) {
    DWORD policy;
    // A refused action still fills the buffer: the caller gets the error and URLPOLICY_DISALLOW,
    // not the 0xFFFF that Ask() put there.
    EXPECT_EQ(E_ACCESSDENIED, Ask(&policy, 0x1400));
    EXPECT_EQ(static_cast<DWORD>(URLPOLICY_DISALLOW), policy);

    IInternetSecurityManager* manager = nullptr;
    ASSERT_EQ(S_OK, CoInternetCreateSecurityManager(nullptr, &manager, 0));
    // Two bytes cannot hold the DWORD answer, so the size alone makes this call invalid.
    BYTE small[2];
    EXPECT_EQ(E_INVALIDARG, manager->ProcessUrlAction(L"http://a/", URLACTION_CREDENTIALS_USE, small, sizeof(small),
                                                      nullptr, 0, PUAF_NOUI, 0));
    // Here the buffer is large enough, which leaves the null URL as the only cause of the error.
    EXPECT_EQ(E_INVALIDARG, manager->ProcessUrlAction(nullptr, URLACTION_CREDENTIALS_USE,
                                                      reinterpret_cast<BYTE*>(&policy), 4, nullptr, 0, PUAF_NOUI, 0));
    manager->Release();
}

TEST_F(UrlPolicyTest, CreationNeedsComAndTheRightClass) {
    void* object = nullptr;
    // An arbitrary GUID that serves twice: as an unknown class, and further down as an unknown
    // interface on the known class.
    const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IInternetSecurityManager, &object));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_LOCAL_SERVER,
                                                    IID_IInternetSecurityManager, &object));
    EXPECT_EQ(E_NOINTERFACE,
              CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_INPROC_SERVER, other, &object));
    EXPECT_EQ(nullptr, object);
    // Another thread without CoInitialize.
    HRESULT onOtherThread = S_OK;
    // SetUp initialised COM for the test's thread only. The join also makes it valid to read
    // onOtherThread, which the lambda writes by reference.
    std::thread([&] {
        onOtherThread = CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IInternetSecurityManager, &object);
    }).join();
    EXPECT_EQ(CO_E_NOTINITIALIZED, onOtherThread);
}

TEST(ComInit, CountsPerThreadAndModel) {
    std::thread([] {
        EXPECT_EQ(S_OK, CoInitialize(nullptr));
        // S_FALSE is a success and counts too, so it needs a CoUninitialize of its own.
        EXPECT_EQ(S_FALSE, CoInitialize(nullptr));
        // The refused change of model adds nothing to the count: it stays at 2, and the two calls
        // below bring it to 0, which frees the thread to choose the other model.
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
        CoUninitialize();  // one too many does nothing
        // S_OK, not S_FALSE, shows that the count stood at exactly 0 and had not gone below it.
        EXPECT_EQ(S_OK, CoInitialize(nullptr));
        CoUninitialize();
    }).join();
}

}  // namespace
