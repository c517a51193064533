#pragma once
// The application object of the tray module. It decides at start-up whether the module may run
// at all (not while the main application runs, only when the update settings ask for it, one
// instance per logon, not while an update is installed), builds and tears down the working
// objects (connection options, engine facade, tray window, menu handlers, notification manager)
// and the two watchers, reacts to their thread messages (WM_USER+1 start work, WM_USER+2 stop
// work, WM_USER+3 restart) and starts the automatic installation when new packages are due.
// Main thread only. Its owner builds it, runs it with AfxWinMain and destroys it.
//
// States: refused (InitInstance answers FALSE), blocked (objects built, settings from the
// previous client's file, engine not started until the first start-work message), working,
// paused (after stop work: engine stopped, icon hidden, and no engine event changes the icon
// or starts anything until work starts again), ending (WM_QUIT posted).
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>

#include "platform/base/scoped_handle.h"
#include "platform/win32.h"
#include "update_engine/engine.h"

namespace OrvoCommon {
class TrayWindow;
}
class TrayIconEventHandlers;
class UpdateNotificationManager;
class ThreadOrvoUpdate;
class OrvoTrayNotifyState;
class ConnectionOptionsContext;

struct TrayAppOptions {
    UpdateUtil::ReminderTiming reminder;
    // Starts the main application with the arguments; RunOrvo unless replaced.
    std::function<bool(const std::wstring& arguments)> run_orvo;
};

// A mutex its creator holds: given up, then closed (a release by a thread that does not hold it
// fails and changes nothing).
struct HeldMutexTraits : platform::scoped_detail::HandleTraits {
    static void Close(HANDLE mutex) noexcept {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
};
typedef platform::ScopedResource<HeldMutexTraits> ScopedHeldMutex;

class COrvoTrayNotifyApp : public CWinApp {
public:
    enum class WorkStart { Done, Refused };
    // The exit code after a refusal that a failure caused (the others end with 0).
    static constexpr int kFailureExitCode = 1;

    explicit COrvoTrayNotifyApp(TrayAppOptions options = TrayAppOptions());
    ~COrvoTrayNotifyApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;
    CWindow* GetMainWnd() override;
    BOOL OnIdle(LONG) override { return FALSE; }

    BEGIN_THREAD_MSG_MAP(COrvoTrayNotifyApp, CWinApp)
    ON_THREAD_MESSAGE(WM_USER + 1, OnStartWork)
    ON_THREAD_MESSAGE(WM_USER + 2, OnStopWork)
    ON_THREAD_MESSAGE(WM_USER + 3, OnRestart)
    END_THREAD_MSG_MAP(CWinApp)

    // Builds the working objects once the notifier's mutex is held and what the start needs is
    // there (OrvoTray::WhatTheStartLacks); on a refusal everything is released and WM_QUIT
    // posted, and one for a failure ends the program with kFailureExitCode.
    WorkStart StartWork();
    // Tears the working objects down; safe when nothing is built.
    void StopAll();
    // Refreshes the icon, balloons unless automatic installation is on, starts the engine.
    void StartUpdating();
    void SetUpdatesBlocked(bool blocked);
    bool IsUpdatesBlocked() const { return updates_blocked_; }
    bool IsPaused() const { return paused_; }

    void OnStartWork(WPARAM, LPARAM);
    void OnStopWork(WPARAM, LPARAM);
    void OnRestart(WPARAM, LPARAM);
    // Connected to the catalog's packages-info-changed event.
    void OnPackagesInfoChanged();

    // The main application with "-install_updates" (true when it started), "-show_updates" and
    // no argument.
    bool StartOrvoInstallUpdates();
    void StartOrvoShowUpdates();
    void StartOrvo();

    OrvoCommon::TrayWindow* GetTrayWindow() const { return tray_window_.get(); }
    UpdateNotificationManager* GetNotificationManager() const { return notification_manager_.get(); }
    UpdateUtil::UpdateUtilContext* GetEngine() const { return engine_.get(); }
    boost::posix_time::ptime GetLastAutoInstall() const { return last_auto_install_; }

private:
    void PostQuit();
    // In manual-update mode: logs the line, stops everything and ends the program.
    bool EndInManualMode(const std::wstring& line);
    WorkStart Refuse(const std::wstring& reason);
    // A refusal for a failure: also says what failed on standard error and in an ERROR record,
    // and the program ends with kFailureExitCode.
    WorkStart RefuseForFailure(const std::wstring& reason, const std::wstring& failure);

    TrayAppOptions options_;
    std::unique_ptr<OrvoCommon::TrayWindow> tray_window_;
    std::unique_ptr<TrayIconEventHandlers> handlers_;
    std::unique_ptr<UpdateNotificationManager> notification_manager_;
    ScopedHeldMutex notifier_mutex_;
    std::unique_ptr<ThreadOrvoUpdate> update_watcher_;
    std::shared_ptr<ConnectionOptionsContext> connection_context_;
    std::shared_ptr<OrvoUtil::ConnectionOptions> connection_options_;
    std::unique_ptr<UpdateUtil::UpdateUtilContext> engine_;
    std::unique_ptr<OrvoTrayNotifyState> inform_watcher_;
    std::list<boost::signals2::scoped_connection> connections_;
    boost::posix_time::ptime last_auto_install_;
    bool updates_blocked_ = false;
    bool paused_ = false;
    bool failed_ = false;  // a failure refused the start of work
};

// Calls SetProcessDPIAware of "user32.dll" when the system has it.
void SetProcessDPIAwareIfPresent();
