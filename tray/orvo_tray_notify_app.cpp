#include "tray/orvo_tray_notify_app.h"

#include "common/fallback.h"
#include "common/log.h"
#include "common/version_info.h"
#include "tray/connection_options_context.h"
#include "tray/inform_watcher.h"
#include "tray/main_app_launcher.h"
#include "tray/orvo_probe.h"
#include "tray/tray_icon_event_handlers.h"
#include "tray/tray_notify_command_line.h"
#include "tray/tray_resources.h"
#include "tray/tray_window.h"
#include "tray/update_cycle_watcher.h"
#include "tray/update_notification_manager.h"

namespace {

const wchar_t kCategory[] = L"OrvoTrayNotify";
const DWORD kDelayedStartMs = 1200000;

void Log(const std::wstring& text) { OrvoLog::Log<1>(kCategory) << text; }

std::wstring OwnVersion() {
    return OrvoCommon::OrFallback<std::exception>(kCategory, L"read the own file version", std::wstring(),
                                                  [] { return OrvoCommon::CVersionInfo().GetFileVersion(); });
}

}  // namespace

void SetProcessDPIAwareIfPresent() {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (!user32) return;
    typedef BOOL (*SetProcessDPIAwareFunction)();
    if (FARPROC found = GetProcAddress(user32, "SetProcessDPIAware")) {
        reinterpret_cast<SetProcessDPIAwareFunction>(reinterpret_cast<void*>(found))();
    }
    FreeLibrary(user32);
}

COrvoTrayNotifyApp::COrvoTrayNotifyApp(TrayAppOptions options_) : options(std::move(options_)) {
    if (!options.run_orvo) options.run_orvo = RunOrvo;
    // AfxWinMain sets it again; tests drive the object from the constructing thread.
    m_nThreadID = GetCurrentThreadId();
    OrvoTray::RegisterTrayResources();
}

COrvoTrayNotifyApp::~COrvoTrayNotifyApp() {
    connections.clear();
    inform_watcher.reset();
    engine.reset();
    connection_options.reset();
    connection_context.reset();
    update_watcher.reset();
    notification_manager.reset();
    handlers.reset();
    tray_window.reset();
    notifier_mutex.Reset();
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
        if (!UpdateUtil::RegistryHelper::GetAutoCheckWithFallback(blocked)) {
            Log(L"No run 2. Notifier is not required with current updates settings.");
            return FALSE;
        }
    }
    SetUpdatesBlocked(blocked);
    bool show_balloons = false;
    if (!updates_blocked) {
        if (UpdateUtil::RegistryHelper::IsManualUpdateMode()) {
            Log(L"No run. Manual updates.");
            return FALSE;
        }
        show_balloons = !UpdateUtil::RegistryHelper::GetAutoInstall();
    }
    AfxEnableControlContainer();
    SetProcessDPIAwareIfPresent();
    CWinApp::InitInstance();

    if (StartWork() == WorkStart::Refused) return TRUE;
    notification_manager->SetShowBalloons(show_balloons);
    update_watcher.reset(new ThreadOrvoUpdate(m_nThreadID));
    inform_watcher.reset(new OrvoTrayNotifyState(m_nThreadID));
    last_auto_install = UpdateUtil::GetLastUpdateTime();
    if (IsOrvoRunning()) {
        Log(L"No run. Orvo was started during notifier init.");
        return FALSE;
    }
    if (updates_blocked) {
        notification_manager->RefreshIcon();
    } else {
        StartUpdating();
    }
    return TRUE;
}

int COrvoTrayNotifyApp::ExitInstance() {
    StopAll();
    return CWinApp::ExitInstance();
}

CWindow* COrvoTrayNotifyApp::GetMainWnd() { return tray_window.get(); }

COrvoTrayNotifyApp::WorkStart COrvoTrayNotifyApp::Refuse(const std::wstring& reason) {
    Log(reason);
    StopAll();
    PostQuit();
    return WorkStart::Refused;
}

COrvoTrayNotifyApp::WorkStart COrvoTrayNotifyApp::StartWork() {
    HANDLE created = CreateMutexW(nullptr, TRUE, L"Local\\OrvoNotifier");
    const DWORD error = GetLastError();
    notifier_mutex.Reset(created);
    if (error == ERROR_ALREADY_EXISTS) return Refuse(L"No run. Another Notifier is running.");
    if (!notifier_mutex) return Refuse(L"No run. Create Notifier mutex error=" + std::to_wstring(error));

    connection_context = std::make_shared<ConnectionOptionsContext>();
    connection_options = std::make_shared<OrvoUtil::ConnectionOptions>(connection_context);
    std::shared_ptr<OrvoUtil::ConnectionOptions> proxy_options = connection_options;
    std::shared_ptr<OrvoUtil::ConnectionOptions::IClientIdentity> identity =
        std::make_shared<ConnectionOptionsIdentityWrapper>();
    UpdateUtil::ProxyRequestFunction proxy_request = [proxy_options, identity](
                                                         const std::wstring& url, const std::wstring& scheme,
                                                         const OrvoUtil::ConnectionOptions::Callback& callback) {
        proxy_options->RequestProxyOptions(identity, url, scheme, callback);
    };
    engine.reset(new UpdateUtil::UpdateUtilContext(UpdateUtil::UpdateUtilCallbacks(), proxy_request, options.reminder));

    if (engine->GetUpdateGlobalLocker()->IsStarted()) {
        MessageBoxW(nullptr, OrvoTray::LoadTrayString(IDS_UPDATE_IN_PROGRESS).c_str(),
                    OrvoTray::LoadTrayString(IDS_ORVO_CAPTION).c_str(), MB_OK | MB_ICONWARNING | MB_TASKMODAL);
        return Refuse(L"No run. Update in progress.");
    }
    UpdateUtil::IPackagesInfoStorage* catalog = engine->GetPackagesInfoStorage();
    connections.emplace_back(catalog->GetSignaller().ConnectPackagesInfoChanged([this] { OnPackagesInfoChanged(); }));

    OrvoTray::TrayAppAccess access;
    access.trayWindow = [this] { return tray_window.get(); };
    access.isUpdatesBlocked = [this] { return IsUpdatesBlocked(); };
    access.startOrvo = [this] { StartOrvo(); };
    access.startOrvoShowUpdates = [this] { StartOrvoShowUpdates(); };
    access.quit = [this] { PostQuit(); };
    handlers.reset(new TrayIconEventHandlers(catalog, access));

    tray_window.reset(new OrvoCommon::TrayWindow(
        OrvoTray::LoadTrayString(IDS_TOOLTIP),
        [this] {
            if (handlers) handlers->ShowContextMenu();
        },
        [this] {
            if (handlers) handlers->RunDefaultAction();
        },
        [this] {
            if (handlers) handlers->Exit();
        }));
    if (!tray_window->m_hWnd) tray_window->Create(nullptr, nullptr, 0);

    try {
        catalog->ReloadAndNotify();
    } catch (const std::exception& e) {
        OrvoLog::Log<2>(kCategory) << L"The catalog could not be reloaded: " << e.what();
    }
    m_pMainWnd = tray_window.get();
    notification_manager.reset(new UpdateNotificationManager(
        catalog, [this] { StartOrvoShowUpdates(); }, [this] { return tray_window.get(); }));
    return WorkStart::Done;
}

void COrvoTrayNotifyApp::StopAll() {
    if (connection_context) connection_context->GetPostponedExec()->Stop();
    if (engine) {
        engine->Stop();
        engine.reset();
    }
    // The engine's signals are gone with it.
    connections.clear();
    // Given up before the handle goes, so that the next start of work on this thread creates the
    // mutex anew instead of finding it still owned.
    notifier_mutex.Reset();
    handlers.reset();
    notification_manager.reset();
    if (tray_window) {
        if (tray_window->m_hWnd) tray_window->DestroyWindow();
        tray_window.reset();
    }
    m_pMainWnd = nullptr;
}

void COrvoTrayNotifyApp::StartUpdating() {
    notification_manager->RefreshIcon();
    notification_manager->SetShowBalloons(!UpdateUtil::RegistryHelper::GetAutoInstall());
    engine->Start();
}

void COrvoTrayNotifyApp::SetUpdatesBlocked(bool blocked) {
    if (blocked == updates_blocked) return;
    updates_blocked = blocked;
    Log(blocked ? L"Updates fuctionality blocked." : L"Updates fuctionality unblocked.");
}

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
    paused = false;
    StopAll();
    if (StartWork() == WorkStart::Refused) return;
    StartUpdating();
}

void COrvoTrayNotifyApp::OnStopWork(WPARAM, LPARAM) {
    if (EndInManualMode(L"OnStopWork(). Close, manual updates.")) return;
    Log(L"OnStopWork()");
    paused = true;
    if (engine) engine->Stop();
    if (notification_manager) {
        notification_manager->Pause();
        notification_manager->HideIcon();
    }
}

void COrvoTrayNotifyApp::OnRestart(WPARAM, LPARAM) { Log(L"OnRestart(). Do nothing."); }

void COrvoTrayNotifyApp::OnPackagesInfoChanged() {
    if (paused || !UpdateUtil::IsUpdateDue(last_auto_install) || !UpdateUtil::RegistryHelper::GetAutoInstall()) return;
    UpdateUtil::IPackagesInfoStorage* catalog = engine ? engine->GetPackagesInfoStorage() : nullptr;
    if (!catalog) return;
    UpdateUtil::InfoFilesSnapshotPtr snapshot = catalog->GetSnapshot();
    if (!snapshot || !snapshot->availableUpdates || snapshot->availableUpdates->empty()) return;
    // Only a start that happened counts: after a failed one the next event tries again.
    if (StartOrvoInstallUpdates()) last_auto_install = UpdateUtil::LocalNow();
}

bool COrvoTrayNotifyApp::StartOrvoInstallUpdates() { return options.run_orvo(L"-install_updates"); }

void COrvoTrayNotifyApp::StartOrvoShowUpdates() { options.run_orvo(L"-show_updates"); }

void COrvoTrayNotifyApp::StartOrvo() { options.run_orvo(L""); }

void COrvoTrayNotifyApp::PostQuit() { PostThreadMessageW(m_nThreadID, WM_QUIT, 0, 0); }
