/*
 * Runs the notifier from its start-up checks to its exit. InitInstance goes on or ends by the
 * settings, StartWork builds the working objects, and thread messages then steer the running
 * program: OnStartWork tears down and rebuilds, OnStopWork only pauses. StopAll is the common
 * teardown for refusals, restarts and exit, so it has to cope with a half-built state.
 * updates_blocked_, paused_ and failed_ outlive a rebuild, while the engine, the window and the
 * notifier's mutex do not.
 */
#include "tray/orvo_tray_notify_app.h"

#include <cstdio>

#include "common/fallback.h"
#include "common/log.h"
#include "common/version_info.h"
#include "tray/connection_options_context.h"
#include "tray/inform_watcher.h"
#include "tray/main_app_launcher.h"
#include "tray/orvo_probe.h"
#include "tray/start_needs.h"
#include "tray/tray_icon_event_handlers.h"
#include "tray/tray_notify_command_line.h"
#include "tray/tray_resources.h"
#include "tray/tray_window.h"
#include "tray/update_cycle_watcher.h"
#include "tray/update_notification_manager.h"

namespace {

const wchar_t kCategory[] = L"OrvoTrayNotify";
// 20 minutes (1200000 / 1000 / 60), slept through in InitInstance on a delayed start.
const DWORD kDelayedStartMs = 1200000;

void Log(const std::wstring& text) { OrvoLog::Log<1>(kCategory) << text; }

std::wstring OwnVersion() {
    return OrvoCommon::OrFallback<std::exception>(kCategory, L"read the own file version", std::wstring(),
                                                  [] { return OrvoCommon::CVersionInfo().GetFileVersion(); });
}

}  // namespace

// Looked up at run time, so the program still loads where user32.dll lacks the function. The call
// has to come before a window exists, hence before StartWork.
void SetProcessDPIAwareIfPresent() {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (!user32) return;
    typedef BOOL (*SetProcessDPIAwareFunction)();
    if (FARPROC found = GetProcAddress(user32, "SetProcessDPIAware")) {
        reinterpret_cast<SetProcessDPIAwareFunction>(reinterpret_cast<void*>(found))();
    }
    FreeLibrary(user32);
}

COrvoTrayNotifyApp::COrvoTrayNotifyApp(TrayAppOptions options) : options_(std::move(options)) {
    if (!options_.run_orvo) options_.run_orvo = RunOrvo;
    // AfxWinMain sets it again; tests drive the object from the constructing thread.
    m_nThreadID = GetCurrentThreadId();
    OrvoTray::RegisterTrayResources();
}

// Releases in a fixed order instead of the reverse of the declarations. The catalog connection
// goes first, so no event reaches a half-destroyed object, and the window goes after the handlers
// and the manager, whose callbacks ask for it. The watchers end here, because StopAll leaves them
// running.
COrvoTrayNotifyApp::~COrvoTrayNotifyApp() {
    connections_.clear();
    inform_watcher_.reset();
    engine_.reset();
    connection_options_.reset();
    connection_context_.reset();
    update_watcher_.reset();
    notification_manager_.reset();
    handlers_.reset();
    tray_window_.reset();
    notifier_mutex_.Reset();
}

BOOL COrvoTrayNotifyApp::InitInstance() {
    Log(L"NuboTrayNotifier version: " + OwnVersion());
    if (IsOrvoRunning()) {
        Log(L"No run. Orvo is running.");
        return FALSE;
    }
    bool blocked = false;
    if (!UpdateUtil::RegistryHelper::GetAutoCheckWithFallback(blocked)) {
        Log(L"No run. Notifier is not required with current updates settings.");
        return FALSE;
    }
    TrayNotifyCommandLine command_line;
    ParseCommandLine(command_line);
    if (command_line.delayed_start) {
        Sleep(kDelayedStartMs);
        // The settings may have changed during the sleep, so both the permission and the blocked
        // flag are read anew.
        if (!UpdateUtil::RegistryHelper::GetAutoCheckWithFallback(blocked)) {
            Log(L"No run 2. Notifier is not required with current updates settings.");
            return FALSE;
        }
    }
    SetUpdatesBlocked(blocked);
    bool show_balloons = false;
    if (!updates_blocked_) {
        if (UpdateUtil::RegistryHelper::IsManualUpdateMode()) {
            Log(L"No run. Manual updates.");
            return FALSE;
        }
        show_balloons = !UpdateUtil::RegistryHelper::GetAutoInstall();
    }
    AfxEnableControlContainer();
    SetProcessDPIAwareIfPresent();
    CWinApp::InitInstance();

    // TRUE although refused: Refuse has posted WM_QUIT, and the message loop ends on it.
    if (StartWork() == WorkStart::Refused) return TRUE;
    notification_manager_->SetShowBalloons(show_balloons);
    update_watcher_.reset(new ThreadOrvoUpdate(m_nThreadID));
    inform_watcher_.reset(new OrvoTrayNotifyState(m_nThreadID));
    last_auto_install_ = UpdateUtil::GetLastUpdateTime();
    if (IsOrvoRunning()) {
        Log(L"No run. Orvo was started during notifier init.");
        return FALSE;
    }
    if (updates_blocked_) {
        notification_manager_->RefreshIcon();
    } else {
        StartUpdating();
    }
    return TRUE;
}

// PostQuit sends exit code 0, so failed_ is what turns a failed start into kFailureExitCode.
// StopAll is needed for ends that came through a bare PostQuit.
int COrvoTrayNotifyApp::ExitInstance() {
    StopAll();
    const int code = CWinApp::ExitInstance();
    return failed_ ? kFailureExitCode : code;
}

CWindow* COrvoTrayNotifyApp::GetMainWnd() { return tray_window_.get(); }

COrvoTrayNotifyApp::WorkStart COrvoTrayNotifyApp::Refuse(const std::wstring& reason) {
    Log(reason);
    StopAll();
    PostQuit();
    return WorkStart::Refused;
}

COrvoTrayNotifyApp::WorkStart COrvoTrayNotifyApp::RefuseForFailure(const std::wstring& reason,
                                                                   const std::wstring& failure) {
    failed_ = true;
    const WorkStart refused = Refuse(reason);
    OrvoLog::Log<2>(kCategory) << L"Not started: " << failure;
    std::fprintf(stderr, "orvo-tray-notify: not started: %s\n", platform::Utf16ToUtf8(failure).c_str());
    std::fflush(stderr);
    return refused;
}

// The steps build on each other: the mutex first, as it keeps out a second notifier, then the
// needs, the engine, the handlers, the window and the notification manager. A refusal undoes the
// steps done so far. Work held from an earlier start must be given up with StopAll before the
// call.
COrvoTrayNotifyApp::WorkStart COrvoTrayNotifyApp::StartWork() {
    HANDLE created = CreateMutexW(nullptr, TRUE, L"Local\\OrvoNotifier");
    // Read at once, before Reset or another call can replace it. ERROR_ALREADY_EXISTS comes with a
    // valid handle, so the handle alone does not show that the name was already taken.
    const DWORD error = GetLastError();
    notifier_mutex_.Reset(created);
    if (error == ERROR_ALREADY_EXISTS) return Refuse(L"No run. Another Notifier is running.");
    if (!notifier_mutex_) {
        return RefuseForFailure(L"No run. Create Notifier mutex error=" + std::to_wstring(error),
                                OrvoTray::MutexFailure(L"Local\\OrvoNotifier", error));
    }
    // Before the engine: with no update lock or no settings it would run on defaults against the
    // built-in servers.
    const std::wstring lacking = OrvoTray::WhatTheStartLacks();
    if (!lacking.empty()) return RefuseForFailure(L"No run. What the start needs cannot be used.", lacking);

    connection_context_ = std::make_shared<ConnectionOptionsContext>();
    connection_options_ = std::make_shared<OrvoUtil::ConnectionOptions>(connection_context_);
    std::shared_ptr<OrvoUtil::ConnectionOptions> proxy_options = connection_options_;
    std::shared_ptr<OrvoUtil::ConnectionOptions::IClientIdentity> identity =
        std::make_shared<ConnectionOptionsIdentityWrapper>();
    // The request holds its own shared references and not this object, so the options and the
    // identity live as long as the function does.
    UpdateUtil::ProxyRequestFunction proxy_request = [proxy_options, identity](
                                                         const std::wstring& url, const std::wstring& scheme,
                                                         const OrvoUtil::ConnectionOptions::Callback& callback) {
        proxy_options->RequestProxyOptions(identity, url, scheme, callback);
    };
    engine_.reset(
        new UpdateUtil::UpdateUtilContext(UpdateUtil::UpdateUtilCallbacks(), proxy_request, options_.reminder));

    if (engine_->GetUpdateGlobalLocker()->IsStarted()) {
        MessageBoxW(nullptr, OrvoTray::LoadTrayString(IDS_UPDATE_IN_PROGRESS).c_str(),
                    OrvoTray::LoadTrayString(IDS_ORVO_CAPTION).c_str(), MB_OK | MB_ICONWARNING | MB_TASKMODAL);
        return Refuse(L"No run. Update in progress.");
    }
    UpdateUtil::IPackagesInfoStorage* catalog = engine_->GetPackagesInfoStorage();
    connections_.emplace_back(catalog->GetSignaller().ConnectPackagesInfoChanged([this] { OnPackagesInfoChanged(); }));

    OrvoTray::TrayAppAccess access;
    // The callbacks read the members when called, not now: the window does not exist yet and is
    // replaced with each new start of work.
    access.trayWindow = [this] { return tray_window_.get(); };
    access.isUpdatesBlocked = [this] { return IsUpdatesBlocked(); };
    access.startOrvo = [this] { StartOrvo(); };
    access.startOrvoShowUpdates = [this] { StartOrvoShowUpdates(); };
    access.quit = [this] { PostQuit(); };
    handlers_.reset(new TrayIconEventHandlers(catalog, access));

    // StopAll drops the handlers before the window, so the window's callbacks have to test
    // handlers_.
    tray_window_.reset(new OrvoCommon::TrayWindow(
        OrvoTray::LoadTrayString(IDS_TOOLTIP),
        [this] {
            if (handlers_) handlers_->ShowContextMenu();
        },
        [this] {
            if (handlers_) handlers_->RunDefaultAction();
        },
        [this] {
            if (handlers_) handlers_->Exit();
        }));
    if (!tray_window_->m_hWnd) tray_window_->Create(nullptr, nullptr, 0);
    handlers_->UpdateIconMenu();  // and again with each change of what shapes it

    m_pMainWnd = tray_window_.get();
    notification_manager_.reset(new UpdateNotificationManager(
        catalog, [this] { StartOrvoShowUpdates(); }, [this] { return tray_window_.get(); }));
    // On the catalog's thread, after the manager has connected: a busy info folder holds up
    // neither the start nor the menu, and the reload is tried again until it is done.
    catalog->RequestReload();
    return WorkStart::Done;
}

// May run twice, as when Refuse is followed by ExitInstance: members are tested before use. The
// watchers, updates_blocked_ and paused_ are left alone, so a later message can start work again.
void COrvoTrayNotifyApp::StopAll() {
    if (connection_context_) connection_context_->GetPostponedExec()->Stop();
    if (engine_) {
        engine_->Stop();
        engine_.reset();
    }
    // The engine's signals are gone with it.
    connections_.clear();
    // Given up before the handle goes, so that the next start of work on this thread creates the
    // mutex anew instead of finding it still owned.
    notifier_mutex_.Reset();
    handlers_.reset();
    notification_manager_.reset();
    if (tray_window_) {
        if (tray_window_->m_hWnd) tray_window_->DestroyWindow();
        tray_window_.reset();
    }
    m_pMainWnd = nullptr;
}

// Needs a StartWork that ended in Done, because the manager and the engine are used untested.
// Automatic installation is read anew, since OnStartWork can come here long after start-up.
void COrvoTrayNotifyApp::StartUpdating() {
    notification_manager_->RefreshIcon();
    notification_manager_->SetShowBalloons(!UpdateUtil::RegistryHelper::GetAutoInstall());
    engine_->Start();
}

void COrvoTrayNotifyApp::SetUpdatesBlocked(bool blocked) {
    if (blocked == updates_blocked_) return;
    updates_blocked_ = blocked;
    Log(blocked ? L"Updates fuctionality blocked." : L"Updates fuctionality unblocked.");
    if (handlers_) handlers_->UpdateIconMenu();
}

// A true answer means the working objects are gone, so the caller has to return at once.
bool COrvoTrayNotifyApp::EndInManualMode(const std::wstring& line) {
    if (!UpdateUtil::RegistryHelper::IsManualUpdateMode()) return false;
    Log(line);
    StopAll();
    PostQuit();
    return true;
}

void COrvoTrayNotifyApp::OnStartWork(WPARAM, LPARAM) {
    if (EndInManualMode(L"OnStartWork(). Close, manual updates.")) return;
    Log(L"OnStartWork()");
    SetUpdatesBlocked(false);
    paused_ = false;
    // Without this the mutex of the running work would still exist, and StartWork would get
    // ERROR_ALREADY_EXISTS for its own name and refuse.
    StopAll();
    if (StartWork() == WorkStart::Refused) return;
    StartUpdating();
}

void COrvoTrayNotifyApp::OnStopWork(WPARAM, LPARAM) {
    if (EndInManualMode(L"OnStopWork(). Close, manual updates.")) return;
    Log(L"OnStopWork()");
    // Set before the engine stops, so that a catalog event raised meanwhile starts nothing. The
    // objects and the mutex stay, so a paused notifier still keeps out a second one.
    paused_ = true;
    if (engine_) engine_->Stop();
    if (notification_manager_) {
        notification_manager_->Pause();
        notification_manager_->HideIcon();
    }
}

void COrvoTrayNotifyApp::OnRestart(WPARAM, LPARAM) { Log(L"OnRestart(). Do nothing."); }

// The main application does the installing; this only decides when to start it. A successful start
// moves last_auto_install_ to now, so further events start nothing until IsUpdateDue passes again.
void COrvoTrayNotifyApp::OnPackagesInfoChanged() {
    if (paused_ || !UpdateUtil::IsUpdateDue(last_auto_install_) || !UpdateUtil::RegistryHelper::GetAutoInstall())
        return;
    UpdateUtil::IPackagesInfoStorage* catalog = engine_ ? engine_->GetPackagesInfoStorage() : nullptr;
    if (!catalog) return;
    UpdateUtil::InfoFilesSnapshotPtr snapshot = catalog->GetSnapshot();
    if (!snapshot || !snapshot->HasAvailableUpdates()) return;
    // Only a start that happened counts: after a failed one the next event tries again.
    if (StartOrvoInstallUpdates()) last_auto_install_ = UpdateUtil::LocalNow();
}

bool COrvoTrayNotifyApp::StartOrvoInstallUpdates() { return options_.run_orvo(L"-install_updates"); }

void COrvoTrayNotifyApp::StartOrvoShowUpdates() { options_.run_orvo(L"-show_updates"); }

void COrvoTrayNotifyApp::StartOrvo() { options_.run_orvo(L""); }

// Goes through the main thread's queue, so messages already posted there are handled first.
void COrvoTrayNotifyApp::PostQuit() { PostThreadMessageW(m_nThreadID, WM_QUIT, 0, 0); }
