// The application object on the headless shell with the real engine in the sandbox: the
// start-up decisions, the thread-message sequences, blocked and paused modes and the automatic
// installation.
#include "tray/orvo_tray_notify_app.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_access.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "tests/support/temp_dir.h"
#include "tray/tests/tray_test_support.h"
#include "tray/thread_messages.h"
#include "tray/tray_resources.h"
#include "tray/tray_window.h"
#include "tray/update_notification_manager.h"

namespace {

using platform::shell::HeadlessShell;

// Another process (of any account) holding the info folder's lock until told to let go.
ORVO_TEST_CHILD(HoldTheInfoFolder) {
    // The first name is the mutex to hold. The other two are events that pair this child with its
    // parent: HoldTheInfoFolderNow waits for the "held" one, and MenuAnswersThroughout sets the
    // "release" one.
    return orvo_test::HoldNamedMutex(L"Global\\OrvoUpdateInfoFolder", L"Local\\app-info-folder-held",
                                     L"Local\\app-info-folder-release");
}

// Longer than a reading's wait for the info folder: a reload that waits for it gives up meanwhile.
const DWORD kInfoFolderHold = 12000;

// Tests build the application through MakeApp and then pump the test thread's queue themselves. No
// framework loop runs here, so a posted thread message has no effect until PumpUntil or PumpAll
// hands it to ProcessThreadMessage.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Empties the queue, so that a WM_QUIT or thread message left by an earlier test is not
        // handed to this test's application.
        tray_test::Pump();
        orvo_test::EnableLogFolder();
        tray_test::SetSettings(true, false);
        // Records launches instead of starting a program. launch_succeeds is read at the moment of
        // the call, so a test can set it any time before the launch it wants to fail. A launch
        // without arguments is stored as "(none)", which keeps it recognisable in a failure
        // message.
        options.run_orvo = [this](const std::wstring& arguments) {
            launches.push_back(arguments.empty() ? L"(none)" : arguments);
            return launch_succeeds;
        };
    }
    void TearDown() override {
        // This runs after every test, so ExitInstance must also cope with an application whose
        // InitInstance refused, or which a thread message has already stripped of its window and
        // engine.
        if (app) app->ExitInstance();
        app.reset();
        // A sleep hook may hold references to a test's local variables and must not outlive the
        // test.
        platform::SetSleepHookForTesting(nullptr);
        tray_test::Pump();
    }
    COrvoTrayNotifyApp& MakeApp(const std::vector<std::wstring>& arguments = {}) {
        // The old application is shut down and destroyed before its leftover messages are drained,
        // and only then is the next one built. In the tests that loop over cases, a WM_QUIT from
        // one round would otherwise end the pump of the next. The reference returned by an earlier
        // call is dead after this.
        if (app) app->ExitInstance();
        app.reset();
        tray_test::Pump();
        app.reset(new COrvoTrayNotifyApp(options));
        // Stands in for the command line, so it has to be set before InitInstance reads the
        // arguments.
        app->m_arguments = arguments;
        return *app;
    }
    // Runs the pump as the framework does until done holds; false when WM_QUIT came first.
    bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 20000, bool* sawQuit = nullptr) {
        // False can also mean that the time ran out while done never held; sawQuit tells the two
        // apart. Tests that expect nothing to happen pass a condition that should stay false and a
        // short timeout.
        return tray_test::PumpUntil(
            done, timeoutMs, [this](const MSG& msg) { app->ProcessThreadMessage(msg); }, sawQuit);
    }
    // Handles everything that is queued; false when WM_QUIT came.
    bool PumpAll() {
        return tray_test::Pump([this](const MSG& msg) { app->ProcessThreadMessage(msg); });
    }
    void Post(UINT message) { PostThreadMessageW(GetCurrentThreadId(), message, 0, 0); }
    static std::wstring Log() { return orvo_test::ReadLogFiles(); }
    static bool Logged(const std::wstring& line) { return TimesLogged(line) > 0; }
    static int TimesLogged(const std::wstring& line) {
        const std::wstring log = Log();
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa". The log files are read afresh on each call, so a line counts as
        // soon as it is in the file.
        for (size_t at = log.find(line); at != std::wstring::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    static UINT IconShown() {
        std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
        // Zero stands for no icon at all, which lets a test wait for the icon to appear with
        // IconShown() != 0.
        return icon ? icon->iconResource : 0;
    }
    static int LinesStartingWith(const std::string& prefix) {
        int n = 0;
        // Adds 1 for each line that begins with the prefix. A line shorter than the prefix
        // compares unequal, so it needs no length check.
        for (const std::string& line : tray_test::Shell().Lines()) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    static void PutUpdate() {
        // Version 1 is installed and version 2 is described in the info folder, which makes one
        // available update. The installed package alone, without the description, gives none.
        tray_test::PutInstalled("maps-1", u8"Карты");
        tray_test::PutInfo("maps-2", u8"Карты");
    }
    static void PutTwoUpdates() {
        PutUpdate();
        tray_test::PutInstalled("city-1", u8"Город");
        tray_test::PutInfo("city-2", u8"Город");
    }
    static bool ShowsUpdates(const wchar_t* tooltip) {
        std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
        // The whole tooltip is compared, including the number of updates in its second line, so a
        // wait on this also tells two updates from one while the icon stays the same.
        return icon && icon->iconResource == IDI_TRAY_UPDATES_AVAILABLE && icon->tip == tooltip;
    }
    // Whether the call returned within a second (a watchdog's bounded wait): nothing on its way
    // waited for the info folder.
    static bool ReturnsWithinASecond(const std::function<void()>& call) {
        platform::ScopedHandle returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        bool late = false;
        // The call stays on the test's thread, which owns the window and the queue; the extra
        // thread only watches the clock. A late call is not interrupted, it runs to its end and is
        // then reported as late.
        std::thread watchdog([&] { late = WaitForSingleObject(returned.Get(), 1000) != WAIT_OBJECT_0; });
        call();
        SetEvent(returned.Get());
        // The join has to come before late is read, because the watchdog writes that variable
        // without a lock.
        watchdog.join();
        return !late;
    }
    // Opens the context menu as the shell does; whether it answered within a second.
    bool MenuAnswers() {
        // The answer is queued first because the message below is sent, not posted: the menu opens
        // and closes inside that call, and nothing could answer it from this thread meanwhile.
        tray_test::Shell().QueueMenuChoice(0);
        return ReturnsWithinASecond([this] {
            app->GetTrayWindow()->SendMessage(OrvoCommon::TrayWindow::kCallbackMessage, app->GetTrayWindow()->IconId(),
                                              WM_CONTEXTMENU);
        });
    }
    // Keeps the notifier working while the holder keeps the info folder (from its start), opening
    // the menu again and again; then the holder lets go. Whether every menu answered.
    bool MenuAnswersThroughout(orvo_test::ChildProcess& holder, DWORD holdStart) {
        bool answered = true;
        // The unsigned difference stays right even when the tick count wraps to zero during the
        // hold. With 200 ms of pumping per round, 12000 ms give at most about 60 menus.
        while (GetTickCount() - holdStart < kInfoFolderHold) {
            PumpUntil([] { return false; }, 200);
            // MenuAnswers stands on the left so that it is called in each round. With answered
            // first, one late menu would short-circuit the rest, and the menu would not be opened
            // again during the hold.
            answered = MenuAnswers() && answered;
        }
        platform::ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\app-info-folder-release"));
        SetEvent(release.Get());
        // The child has ended when this returns, so the info folder's mutex is free by the time
        // the caller starts its own wait for the new icon.
        EXPECT_EQ(holder.Wait(), 0);
        return answered;
    }
    static orvo_test::ChildProcess HoldTheInfoFolderNow() {
        orvo_test::ChildProcess holder = orvo_test::ChildProcess::Start("HoldTheInfoFolder");
        // Without this wait the test could go on before the child owns the mutex and would then
        // measure a free folder. It is an EXPECT because the fatal ASSERT macros work only in
        // functions that return void.
        EXPECT_TRUE(tray_test::WaitForEventObject(L"Local\\app-info-folder-held"));
        return holder;
    }
    // The settings can only come from the previous client's settings file.
    void UseOldClientSettingsFile(const char* selType) {
        // The class's LocalServer32 value names the executable, and the old settings file lies in
        // the same folder. Removing the registry key afterwards leaves that path as the one source
        // of settings, so this must run after SetUp and before MakeApp.
        orvo_test::WriteFileBytes(dir.file("bin/orvo.exe"), "MZ");
        orvo_test::WriteFileBytes(
            dir.file("bin/NuboUpdate.config"),
            std::string("<update_config><auto_update sel_type=\"") + selType + "\"/></update_config>");
        OrvoCommon::RegistryWrite(HKEY_CLASSES_ROOT,
                                  std::wstring(L"CLSID\\") + OrvoCommon::kOrvoComClassId + L"\\LocalServer32")
            .SetString(L"", L"\"" + platform::Utf8ToUtf16(dir.file("bin/orvo.exe")) + L"\"");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbrae\\OrvoUpdate");
    }

    TrayAppOptions options;
    std::unique_ptr<COrvoTrayNotifyApp> app;
    // The launch recorder writes here. Members are destroyed in reverse order, so this vector goes
    // before app; that is harmless because TearDown has already reset app.
    std::vector<std::wstring> launches;
    bool launch_succeeds = true;
    orvo_test::TempDir dir{"orvo-app"};
};

TEST(AppMessageMap, TheThreadMessageMapTakesStartStopAndRestartWork) {
    const auto& map = COrvoTrayNotifyApp::GetMessageMap();
    // An ASSERT, since the lines below index the map and a shorter one would be read past its end.
    // The message numbers are written out instead of using the constants, so renumbering a
    // constant shows up as a failure here.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].message, 0x401u);
    EXPECT_TRUE(map[0].handler == &COrvoTrayNotifyApp::OnStartWork);
    EXPECT_EQ(map[1].message, 0x402u);
    EXPECT_TRUE(map[1].handler == &COrvoTrayNotifyApp::OnStopWork);
    EXPECT_EQ(map[2].message, 0x403u);
    EXPECT_TRUE(map[2].handler == &COrvoTrayNotifyApp::OnRestart);
}

TEST_F(AppTest, WithTheMainApplicationRunningNothingIsBuilt) {
    // The mutex is created without being owned: that the name exists is enough for the application
    // to count as running.
    HANDLE orvo = CreateMutexW(nullptr, FALSE, L"Local\\Orvo");
    EXPECT_FALSE(MakeApp().InitInstance());
    EXPECT_TRUE(Logged(L"[OrvoTrayNotify] No run. Orvo is running."));
    EXPECT_TRUE(Logged(L"NuboTrayNotifier version: 1.0.0.0"));
    EXPECT_EQ(app->GetEngine(), nullptr);
    EXPECT_EQ(app->GetTrayWindow(), nullptr);
    // The refusal comes before the notifier claims its own mutex, so the name must not exist
    // afterwards.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\OrvoNotifier"), nullptr);
    CloseHandle(orvo);
}

TEST_F(AppTest, WithAutomaticCheckingOffNothingIsBuilt) {
    // Automatic installation is left on to show that it does not keep the notifier alive when
    // checking is off.
    tray_test::SetSettings(false, true);
    EXPECT_FALSE(MakeApp().InitInstance());
    EXPECT_TRUE(Logged(L"No run. Notifier is not required with current updates settings."));
    EXPECT_EQ(app->GetEngine(), nullptr);
}

TEST_F(AppTest, DelayedStartAsksTheSettingsAgainTwentyMinutesLater) {
    struct Case {
        const wchar_t* argument;
        bool delayed;
    };
    const Case cases[] = {
        {L"-delayed_start", true}, {L"/DELAYED_START", true}, {L"-Delayed_Start", true},
        {L"delayed_start", false}, {L"-delayed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        tray_test::SetSettings(true, false);
        std::vector<DWORD> sleeps;
        // The hook takes the place of the real sleep and records its length: 1200000 ms are the
        // twenty minutes. Switching the setting off inside it makes the second question get
        // another answer than the first. A case that never sleeps keeps checking on and therefore
        // starts.
        platform::SetSleepHookForTesting([&sleeps](DWORD ms) {
            sleeps.push_back(ms);
            // Meanwhile the user switched automatic checking off.
            tray_test::SetSettings(false, false);
        });
        const std::wstring refusal = L"No run 2. Notifier is not required with current updates settings.";
        // The refusal is counted before and after, because the log still holds the lines of the
        // earlier cases.
        const int before = TimesLogged(refusal);
        // The switch comes second, after an unrelated argument, so its position must not matter.
        // It needs a leading dash or slash and the complete word, in any letter case.
        BOOL started = MakeApp({L"other", c.argument}).InitInstance();
        platform::SetSleepHookForTesting(nullptr);
        EXPECT_EQ(sleeps, c.delayed ? std::vector<DWORD>{1200000} : std::vector<DWORD>{});
        EXPECT_EQ(started, c.delayed ? FALSE : TRUE);
        EXPECT_EQ(TimesLogged(refusal) - before, c.delayed ? 1 : 0);
    }
}

TEST_F(AppTest, WorkingShowsWhatTheCatalogAlreadyKnows) {
    PutUpdate();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_NE(app->GetEngine(), nullptr);
    EXPECT_TRUE(app->GetEngine()->IsStarted());
    EXPECT_EQ(app->GetMainWnd(), static_cast<CWindow*>(app->GetTrayWindow()));
    // The icon is tested first, so the optional is read only once an icon is there. The wait
    // includes the balloon because the checks below read its text.
    ASSERT_TRUE(PumpUntil([] { return IconShown() != 0 && tray_test::ShownIcon()->balloonShown; }));
    std::optional<HeadlessShell::Icon> icon = tray_test::ShownIcon();
    EXPECT_EQ(icon->iconResource, static_cast<UINT>(IDI_TRAY_UPDATES_AVAILABLE));
    EXPECT_EQ(icon->tip, L"Квилбрэ\nДоступно 1 актуальное обновление.");
    EXPECT_EQ(icon->balloonText, L"Доступны обновления: Карты.");
    EXPECT_TRUE(launches.empty()) << "no automatic installation";
}

TEST_F(AppTest, WithNothingToReportTheIconStaysHidden) {
    ASSERT_TRUE(MakeApp().InitInstance());
    EXPECT_TRUE(PumpAll());
    EXPECT_EQ(IconShown(), 0u);
    EXPECT_NE(app->GetTrayWindow(), nullptr);
}

TEST_F(AppTest, ASecondNotifierRefusesWithoutBuildingAnything) {
    HANDLE other = CreateMutexW(nullptr, TRUE, L"Local\\OrvoNotifier");
    // Unlike the refusal for a running main application, this one returns TRUE and leaves the end
    // to WM_QUIT, which the false result of PumpAll below confirms.
    EXPECT_TRUE(MakeApp().InitInstance()) << "the pump ends on the WM_QUIT posted";
    EXPECT_FALSE(PumpAll());
    EXPECT_TRUE(Logged(L"No run. Another Notifier is running."));
    // An existing mutex still yields a valid handle, so a second notifier must not be reported as
    // a failure to create it.
    EXPECT_FALSE(Logged(L"Create Notifier mutex error"));
    EXPECT_EQ(app->GetEngine(), nullptr);
    EXPECT_EQ(app->GetTrayWindow(), nullptr);
    EXPECT_EQ(IconShown(), 0u);
    CloseHandle(other);
}

TEST_F(AppTest, AnUpdateInProgressShowsTheBoxOnceAndEnds) {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor));
    // Created already signalled and with manual reset, so it reads as an update that has begun for
    // as long as the handle stays open.
    HANDLE started = CreateEventW(&attributes, TRUE, TRUE, L"Global\\OrvoUpdateStarted");
    EXPECT_TRUE(MakeApp().InitInstance());
    EXPECT_FALSE(PumpAll());
    EXPECT_EQ(LinesStartingWith("messagebox "), 1);
    EXPECT_EQ(tray_test::Shell().Lines().back(),
              "messagebox type=0x2030 caption=\"Квилбрэ\" text=\"Идёт обновление Квилбрэ. Попробуйте запустить "
              "позже.\"");
    EXPECT_TRUE(Logged(L"No run. Update in progress."));
    EXPECT_EQ(app->GetEngine(), nullptr);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\OrvoNotifier"), nullptr) << "released";
    CloseHandle(started);
}

TEST_F(AppTest, StopWorkThenStartWorkRebuildsEverything) {
    PutUpdate();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([] { return IconShown() != 0; }));

    Post(OrvoTray::kStopWorkMessage);
    EXPECT_TRUE(PumpAll());
    EXPECT_TRUE(app->IsPaused());
    ASSERT_NE(app->GetEngine(), nullptr);
    // Pausing keeps the engine object and the window but stops the engine and hides the icon.
    EXPECT_FALSE(app->GetEngine()->IsStarted());
    EXPECT_EQ(IconShown(), 0u);
    EXPECT_NE(app->GetTrayWindow(), nullptr) << "nothing is destroyed";

    // The first round resumes a paused notifier; the second sends the same message to one that
    // already works, and has to end in the same state.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Post(OrvoTray::kStartWorkMessage);
        ASSERT_TRUE(PumpAll());
        ASSERT_TRUE(PumpUntil([] { return IconShown() != 0; }));
        EXPECT_FALSE(app->IsPaused());
        ASSERT_NE(app->GetEngine(), nullptr);
        EXPECT_TRUE(app->GetEngine()->IsStarted());
        EXPECT_EQ(IconShown(), static_cast<UINT>(IDI_TRAY_UPDATES_AVAILABLE));
    }
    std::wstring log = Log();
    EXPECT_NE(log.find(L"OnStopWork()"), std::wstring::npos);
    // The inner search finds the first line and the outer one starts a character after it. If
    // there is none, npos + 1 wraps to 0 and the outer search fails as well.
    EXPECT_NE(log.find(L"OnStartWork()", log.find(L"OnStartWork()") + 1), std::wstring::npos) << "twice";
    Post(OrvoTray::kRestartMessage);
    EXPECT_TRUE(PumpAll());
    EXPECT_TRUE(Logged(L"OnRestart(). Do nothing."));
}

TEST_F(AppTest, InManualModeEitherThreadMessageEndsTheProcess) {
    const UINT messages[] = {OrvoTray::kStartWorkMessage, OrvoTray::kStopWorkMessage};
    const wchar_t* lines[] = {L"OnStartWork(). Close, manual updates.", L"OnStopWork(). Close, manual updates."};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        tray_test::SetSettings(true, false);
        ASSERT_TRUE(MakeApp().InitInstance());
        // Changed after the start, so the handler can only know of manual mode by asking the
        // settings again when the message arrives.
        tray_test::SetSettings(false, false);
        Post(messages[i]);
        EXPECT_FALSE(PumpAll()) << "WM_QUIT";
        EXPECT_TRUE(Logged(lines[i]));
        EXPECT_EQ(app->GetTrayWindow(), nullptr);
        EXPECT_EQ(app->GetEngine(), nullptr);
    }
}

TEST_F(AppTest, SettingsFromThePreviousClientsFileBlockTheUpdateFunctions) {
    PutUpdate();
    UseOldClientSettingsFile("automatic");
    ASSERT_TRUE(MakeApp().InitInstance());
    EXPECT_TRUE(app->IsUpdatesBlocked());
    EXPECT_TRUE(Logged(L"Updates fuctionality blocked."));
    ASSERT_NE(app->GetEngine(), nullptr);
    // Blocked still means built: the engine exists but is not started, and the window can answer
    // the menu.
    EXPECT_FALSE(app->GetEngine()->IsStarted());
    // The engine delivers through its first executor: the icon follows, the balloon stays off.
    ASSERT_TRUE(PumpUntil([] { return IconShown() != 0; }));
    EXPECT_FALSE(tray_test::ShownIcon()->balloonShown);
    tray_test::Shell().QueueMenuChoice(0);
    app->GetTrayWindow()->SendMessage(OrvoCommon::TrayWindow::kCallbackMessage, app->GetTrayWindow()->IconId(),
                                      WM_CONTEXTMENU);
    EXPECT_EQ(tray_test::Shell().Snapshot().menu.items.size(), 3u) << "start, separator, exit";

    Post(OrvoTray::kStartWorkMessage);
    // The engine pointer is tested on each pass, since starting work may replace the engine while
    // this waits.
    ASSERT_TRUE(PumpUntil([this] { return app->GetEngine() && app->GetEngine()->IsStarted(); }));
    EXPECT_FALSE(app->IsUpdatesBlocked());
    EXPECT_TRUE(Logged(L"Updates fuctionality unblocked."));
}

TEST_F(AppTest, PausedMeansSilentAlsoWhenTheEngineWasNeverStarted) {
    UseOldClientSettingsFile("automatic");
    ASSERT_TRUE(MakeApp().InitInstance());
    EXPECT_TRUE(PumpAll());
    // The order matters: the pause is handled before the update exists, so an icon seen later
    // could only come from a delivery during the pause.
    Post(OrvoTray::kStopWorkMessage);
    EXPECT_TRUE(PumpAll());
    // The engine's first executor still delivers; the notifier shows none of it.
    PutUpdate();
    ASSERT_NE(app->GetEngine(), nullptr);
    app->GetEngine()->GetPackagesInfoStorage()->ReloadAndNotify();
    EXPECT_TRUE(PumpAll());
    // False is the timeout here: for 300 ms more, no icon may appear.
    EXPECT_FALSE(PumpUntil([] { return IconShown() != 0; }, 300));
}

TEST_F(AppTest, AutomaticInstallationStartsTheMainApplicationOncePerPeriod) {
    tray_test::SetSettings(true, true);
    UpdateUtil::RegistryHelper::SetUpdatePeriod(UpdateUtil::PeriodDaily);
    PutUpdate();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([this] { return !launches.empty(); }));
    EXPECT_EQ(launches, std::vector<std::wstring>{L"-install_updates"});
    // The time of the successful start is what holds back the next one: with the daily period, the
    // change below comes far too early.
    EXPECT_FALSE(app->GetLastAutoInstall().is_not_a_date_time());
    // Another change within the period starts nothing.
    tray_test::PutInstalled("city-1", u8"Город");
    tray_test::PutInfo("city-2", u8"Город");
    ASSERT_NE(app->GetEngine(), nullptr);
    app->GetEngine()->GetPackagesInfoStorage()->ReloadAndNotify();
    EXPECT_TRUE(PumpAll());
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_FALSE(tray_test::ShownIcon() && tray_test::ShownIcon()->balloonShown) << "no balloons";
}

TEST_F(AppTest, AFailedStartIsNoAutomaticInstallation) {
    tray_test::SetSettings(true, true);
    PutUpdate();
    // Set before the application starts, because the installation is launched from the pump
    // without any further step by the test.
    launch_succeeds = false;
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([this] { return !launches.empty(); }));
    // The failed launch leaves no time behind, so the next change of the catalog tries again at
    // once and makes the second entry below.
    EXPECT_TRUE(app->GetLastAutoInstall().is_not_a_date_time());
    tray_test::PutInstalled("city-1", u8"Город");
    tray_test::PutInfo("city-2", u8"Город");
    ASSERT_NE(app->GetEngine(), nullptr);
    app->GetEngine()->GetPackagesInfoStorage()->ReloadAndNotify();
    ASSERT_TRUE(PumpUntil([this] { return launches.size() == 2; }));
    EXPECT_EQ(launches, (std::vector<std::wstring>{L"-install_updates", L"-install_updates"}));
}

TEST_F(AppTest, NoAutomaticInstallationWhenItIsOffOrNothingIsAvailable) {
    struct Case {
        bool autoInstall;
        bool update;
    };
    // Nothing available first: the descriptions stay for the second case.
    for (const Case& c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.autoInstall);
        tray_test::SetSettings(true, c.autoInstall);
        if (c.update) PutUpdate();
        ASSERT_TRUE(MakeApp().InitInstance());
        EXPECT_TRUE(PumpAll());
        EXPECT_TRUE(launches.empty());
    }
}

TEST_F(AppTest, TheBalloonClickStartsTheMainApplicationWithShowUpdates) {
    PutUpdate();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([] { return tray_test::ShownIcon() && tray_test::ShownIcon()->balloonShown; }));
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonClick));
    ASSERT_TRUE(PumpUntil([this] { return !launches.empty(); }));
    EXPECT_EQ(launches, std::vector<std::wstring>{L"-show_updates"});
    // Once recorded, maps-2 no longer counts as a version the user has not been told about.
    EXPECT_FALSE(
        UpdateUtil::RegistryHelper::IsUpdateUnnotified(UpdateServerLib::V3::PackageParsedName::Parse("maps-2")))
        << "the shown version is recorded";
}

// What the tray shows follows the info folder's lock as another process holds it: the menu
// answers throughout, and within seconds of the release icon and tooltip show what the folder
// holds.
TEST_F(AppTest, APackageInstalledWhileTheInfoFolderIsBusyShowsOnceItIsFree) {
    PutTwoUpdates();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([] { return ShowsUpdates(L"Квилбрэ\nДоступно 2 актуальных обновления."); }));
    orvo_test::ChildProcess holder = HoldTheInfoFolderNow();
    // Taken after the child has reported the lock, so the real hold is never shorter than the time
    // measured from here.
    const DWORD holdStart = GetTickCount();
    // Version 2 of the city package is now installed, which leaves the maps as the single update:
    // the tooltip has to go from 2 to 1. The hold outlasts a reading's wait, so one reload that
    // gives up is not enough; the notifier has to come back to the folder by itself.
    tray_test::PutInstalled("city-2", u8"Город");  // the installed folder changes meanwhile
    EXPECT_TRUE(MenuAnswersThroughout(holder, holdStart));
    EXPECT_TRUE(PumpUntil([] { return ShowsUpdates(L"Квилбрэ\nДоступно 1 актуальное обновление."); }, 8000));
}

TEST_F(AppTest, ANotifierStartedWhileTheInfoFolderIsBusyShowsItOnceItIsFree) {
    PutTwoUpdates();
    orvo_test::ChildProcess holder = HoldTheInfoFolderNow();
    const DWORD holdStart = GetTickCount();
    BOOL started = FALSE;
    EXPECT_TRUE(ReturnsWithinASecond([&] { started = MakeApp().InitInstance(); })) << "the start waits for nothing";
    ASSERT_TRUE(started);
    EXPECT_TRUE(MenuAnswersThroughout(holder, holdStart));
    ASSERT_TRUE(PumpUntil(
        [] {
            return ShowsUpdates(L"Квилбрэ\nДоступно 2 актуальных обновления.") && tray_test::ShownIcon()->balloonShown;
        },
        8000));
    // The city comes first although PutTwoUpdates writes the maps first, so the balloon's order is
    // not the order of writing.
    EXPECT_EQ(tray_test::ShownIcon()->balloonText, L"Доступны обновления: Город, Карты.");
}

// Updates not announced yet at the start: a later reload while the balloon shows (as the first
// check's) tells of them again, but once the balloon has ended no second one shows them.
TEST_F(AppTest, UpdatesKnownAtTheStartGetOneBalloon) {
    PutUpdate();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([] { return tray_test::ShownIcon() && tray_test::ShownIcon()->balloonShown; }));
    app->GetEngine()->GetPackagesInfoStorage()->ReloadAndNotify();
    EXPECT_TRUE(PumpAll());
    // Delivered only after the reload has been handled, so that whatever the reload queued for
    // later would show up in the pump that follows.
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::BalloonTimeout));
    EXPECT_TRUE(PumpAll());
    EXPECT_FALSE(tray_test::ShownIcon()->balloonShown) << "the same balloon again";
    // Counting the shell's record also catches a second balloon that has already gone again, which
    // the state of the icon could not show.
    EXPECT_EQ(LinesStartingWith("balloon show "), 1) << testing::PrintToString(tray_test::Shell().Lines());
}

TEST_F(AppTest, TheExitMenuItemEndsThePump) {
    PutUpdate();
    ASSERT_TRUE(MakeApp().InitInstance());
    ASSERT_TRUE(PumpUntil([] { return IconShown() != 0; }));
    tray_test::Shell().QueueMenuChoice(ID_MENU_EXIT);
    ASSERT_TRUE(tray_test::Shell().Deliver(HeadlessShell::Event::ContextMenu));
    bool quit = false;
    // The condition never holds, so the pump ends by WM_QUIT or after 20 seconds, and quit says
    // which it was.
    PumpUntil([] { return false; }, 20000, &quit);
    EXPECT_TRUE(quit);
}

// The shell holds the menu of the moment for the icon from the start of work, before the icon
// shows and before any context-menu request, and it follows the catalog and the block.
TEST_F(AppTest, TheIconMenuFollowsTheCatalogAndTheBlockFromTheStartOfWork) {
    auto menuItems = [this] {
        std::vector<UINT_PTR> items;
        const HeadlessShell::State state = tray_test::Shell().Snapshot();
        // Reads the model stored with the shell for this window and icon. No menu is opened, so
        // the list shows what the shell would use before any request.
        const std::optional<platform::shell::MenuModel> menu =
            platform::shell::IconMenuOf(state, app->GetTrayWindow()->m_hWnd, app->GetTrayWindow()->IconId());
        if (menu) {
            for (const auto& item : menu->items) items.push_back(item.IsSeparator() ? 0 : item.id);
        }
        return items;
    };
    // Zeros are separators. The middle entry is 97 when there is only something to check and 95
    // when there is something to install; the block removes it together with one separator.
    const std::vector<UINT_PTR> check{94, 0, 97, 0, 99}, install{94, 0, 95, 0, 99}, blocked{94, 0, 99};
    tray_test::PutInstalled("maps-1", u8"Карты");
    // StartWork is called directly and nothing is pumped before the checks below, so the menu has
    // to be in place when it returns.
    ASSERT_EQ(MakeApp().StartWork(), COrvoTrayNotifyApp::WorkStart::Done);
    EXPECT_EQ(IconShown(), 0u);
    EXPECT_EQ(menuItems(), check);
    tray_test::PutInfo("maps-2", u8"Карты");
    app->GetEngine()->GetPackagesInfoStorage()->ReloadAndNotify();
    EXPECT_TRUE(PumpUntil([&] { return menuItems() == install; })) << ::testing::PrintToString(menuItems());
    // The block changes the stored menu within the call, whereas a catalog change arrives through
    // the queue and needs the pump above.
    app->SetUpdatesBlocked(true);
    EXPECT_EQ(menuItems(), blocked);
    app->SetUpdatesBlocked(false);
    EXPECT_EQ(menuItems(), install);
}

}  // namespace
