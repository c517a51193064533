// The framework's application object: the start-up order, the thread-message map, the pump and
// its exit code, idle processing and the command line; system modules and the system version.
#include "platform/framework/app.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/base/modules.h"
#include "platform/base/os_version.h"
#include "platform/base/process.h"

namespace {

class FlagsLine : public CCommandLineInfo {
public:
    void ParseParam(const wchar_t* param, BOOL flag, BOOL last) override {
        seen.push_back((flag ? L"flag:" : L"arg:") + std::wstring(param) + (last ? L":last" : L""));
        CCommandLineInfo::ParseParam(param, flag, last);
    }
    std::vector<std::wstring> seen;
};

class TestApp : public CWinApp {
public:
    BOOL InitInstance() override {
        calls.push_back("init");
        if (!initAnswer) return FALSE;
        // Another thread posts as the watchers do; the map gets thread messages only.
        DWORD main = m_nThreadID;
        std::thread([main] {
            PostThreadMessageW(main, WM_USER + 1, 5, 6);
            PostThreadMessageW(main, WM_USER + 9, 0, 0);
        }).join();
        return TRUE;
    }
    int ExitInstance() override {
        calls.push_back("exit");
        return CWinApp::ExitInstance();
    }
    // Idle once the queue is empty: the third call posts the message that ends the pump.
    BOOL OnIdle(LONG count) override {
        ++idleCalls;
        if (count < 2) return TRUE;
        PostThreadMessageW(m_nThreadID, WM_USER + 2, 0, 0);
        return FALSE;
    }
    void OnFirst(WPARAM w, LPARAM l) { calls.push_back("first " + std::to_string(w) + " " + std::to_string(l)); }
    void OnSecond(WPARAM, LPARAM) {
        calls.push_back("second");
        PostQuitMessage(4);
    }

    BEGIN_THREAD_MSG_MAP(TestApp, CWinApp)
    ON_THREAD_MESSAGE(WM_USER + 1, OnFirst)
    ON_THREAD_MESSAGE(WM_USER + 2, OnSecond)
    END_THREAD_MSG_MAP(CWinApp)

    bool initAnswer = true;
    std::vector<std::string> calls;
    int idleCalls = 0;
};

TEST(FrameworkApp, ThePumpServesTheThreadMessageMapUntilQuit) {
    TestApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    char arg0[] = "prog";
    char* argv[] = {arg0};
    EXPECT_EQ(AfxWinMain(app, 1, argv), 4);
    EXPECT_EQ(app.calls, (std::vector<std::string>{"init", "first 5 6", "second", "exit"}));
    EXPECT_EQ(app.m_nThreadID, GetCurrentThreadId());
    EXPECT_EQ(app.idleCalls, 3) << "idle until OnIdle said FALSE, not again after the quit";
}

TEST(FrameworkApp, ARefusedInitialisationEndsWithoutThePump) {
    TestApp app;
    app.initAnswer = false;
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    char arg0[] = "prog";
    char* argv[] = {arg0};
    EXPECT_EQ(AfxWinMain(app, 1, argv), 0);
    EXPECT_EQ(app.calls, (std::vector<std::string>{"init", "exit"}));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
}

TEST(FrameworkApp, TheApplicationObjectIsGoneWithItsOwner) {
    {
        TestApp app;
        EXPECT_EQ(AfxGetApp(), &app);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST(FrameworkApp, ParseCommandLineStripsTheFlagSign) {
    TestApp app;
    app.m_arguments = {L"-Delayed_Start", L"/x", L"file", L"-", L"second"};
    FlagsLine line;
    app.ParseCommandLine(line);
    EXPECT_EQ(line.seen,
              (std::vector<std::wstring>{L"flag:Delayed_Start", L"flag:x", L"arg:file", L"flag:", L"arg:second:last"}));
    EXPECT_EQ(line.m_strFileName, L"file");
}

TEST(FrameworkApp, AfxWinMainTakesTheArgumentsAsUtf8) {
    TestApp app;
    app.initAnswer = false;
    char arg0[] = "prog";
    char arg1[] = "-\xd0\x9a";
    char* argv[] = {arg0, arg1};
    AfxWinMain(app, 2, argv);
    EXPECT_EQ(app.m_arguments, std::vector<std::wstring>{L"-К"});
}

TEST(SystemModules, SetProcessDpiAwareIsFoundInUser32) {
    HMODULE user32 = LoadLibraryW(L"USER32.DLL");
    ASSERT_NE(user32, nullptr);
    typedef BOOL (*SetAware)();
    auto setAware = reinterpret_cast<SetAware>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")));
    ASSERT_NE(setAware, nullptr);
    EXPECT_TRUE(setAware());
    EXPECT_EQ(GetProcAddress(user32, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(L"shcore.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(user32));
}

TEST(SystemVersion, IsNtSixOneWithAServicePack) {
    OSVERSIONINFOW info{};
    EXPECT_FALSE(GetVersionExW(&info));
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(std::wstring(info.szCSDVersion), L"Service Pack 1");
}

}  // namespace
