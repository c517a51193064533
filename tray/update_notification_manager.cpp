/*
 * Keeps the synchronisation state and the number of available updates, and derives the icon and
 * the tooltip from them when the catalog signals a change. The signal to notify takes a path of
 * its own: it builds a balloon and queues it in the tray window, whose click or timeout later
 * marks the updates as notified. The public class only forwards to the implementation object,
 * which asks for the tray window anew at each use because there may be none.
 */
#include "tray/update_notification_manager.h"

#include <list>

#include <boost/signals2/connection.hpp>

#include "tray/tray_resources.h"
#include "tray/tray_window.h"

// Signal slots and the balloon's click action capture this, so the object has to stay at one
// address; the outer class holds it by pointer.
class UpdateNotificationManager::UpdateNotificationManagerImpl {
public:
    UpdateNotificationManagerImpl(UpdateUtil::IPackagesInfoStorage* catalog_, std::function<void()> on_balloon_click_,
                                  std::function<OrvoCommon::TrayWindow*()> tray_window_)
        : catalog(catalog_), on_balloon_click(std::move(on_balloon_click_)), tray_window(std::move(tray_window_)) {
        if (catalog) {
            UpdateUtil::IPackagesInfoStorageSignaller& signaller = catalog->GetSignaller();
            connections.emplace_back(signaller.ConnectPackagesInfoChanged([this] { OnPackagesInfoChanged(); }));
            connections.emplace_back(signaller.ConnectUpdatesToNotify([this] { OnUpdatesToNotify(); }));
            connections.emplace_back(signaller.ConnectSynchronizeStateChanged(
                [this](UpdateUtil::SynchronizeType s) { OnSynchronizeStateChanged(s); }));
        }
        // No snapshot is read here: the fields start as Synchronized with 0 updates, so this sets
        // the plain tooltip and hides the icon until a signal brings a Refresh.
        UpdateTooltip();
        UpdateIcon();
    }

    void UpdateIcon() {
        UINT icon = IDI_TRAY_IDLE;
        // The state outranks the count. With 3 updates available, a running synchronisation shows
        // its own icon, a failed one the failure icon, and only in another state does the updates
        // icon appear.
        if (state == UpdateUtil::Synchronizing) {
            icon = IDI_TRAY_SYNCHRONIZING;
        } else if (state == UpdateUtil::SynchronizeFailed) {
            icon = IDI_TRAY_SYNCHRONIZE_FAILED;
        } else if (available_count != 0) {
            icon = IDI_TRAY_UPDATES_AVAILABLE;
        }
        OrvoCommon::TrayWindow* window = Window();
        if (!window) return;
        // The icons must be registered before SetIcon loads one by its id.
        OrvoTray::RegisterTrayResources();
        // Set before ShowIcon, so that an icon that was hidden appears with the right image.
        window->SetIcon(GetModuleHandleW(nullptr), icon);
        if (hide_when_idle && icon == IDI_TRAY_IDLE) {
            window->HideIcon();
        } else {
            window->ShowIcon();
        }
    }

    void UpdateTooltip() {
        std::wstring extra;
        // The same order of precedence as in UpdateIcon, so tooltip and icon tell the same thing.
        if (state == UpdateUtil::Synchronizing || state == UpdateUtil::SynchronizeFailed) {
            extra = UpdateUtil::MakeSynchronizeTooltip(state);
        } else if (available_count != 0) {
            extra = UpdateUtil::MakeUpdatesAvailableTooltip(available_count);
        }
        if (OrvoCommon::TrayWindow* window = Window()) window->SetTooltip(extra);
    }

    void Refresh() {
        UpdateUtil::InfoFilesSnapshotPtr snapshot = catalog ? catalog->GetSnapshot() : nullptr;
        // Without a catalog or a snapshot the count is 0, which reads as no updates.
        available_count = snapshot ? static_cast<uint32_t>(snapshot->GetAvailableUpdates()->size()) : 0;
        UpdateIcon();
        UpdateTooltip();
    }

    void OnPackagesInfoChanged() {
        if (!paused) Refresh();
    }

    void OnSynchronizeStateChanged(UpdateUtil::SynchronizeType new_state) {
        // A state that arrives while paused is not stored either, so state keeps its value from
        // before the pause.
        if (paused) return;
        state = new_state;
        Refresh();
    }

    void OnUpdatesToNotify() {
        // The notification setting is asked at each signal, not kept in a field.
        if (paused || !show_balloons || !catalog || !UpdateUtil::RegistryHelper::GetShowNotificationsEffective())
            return;
        UpdateUtil::InfoFilesSnapshotPtr snapshot = catalog->GetSnapshot();
        std::wstring title, text;
        if (!snapshot || !UpdateUtil::MakeUpdatesBalloonText(snapshot->GetAvailableUpdates(), title, text)) return;
        OrvoCommon::TrayWindow* window = Window();
        if (!window || title.empty() || text.empty()) return;
        OrvoCommon::TrayWindow::Balloon balloon;
        balloon.title = title;
        balloon.text = text;
        balloon.timeout = 10000;
        // A later reload's signal while this balloon waits or shows names the same versions.
        balloon.key = UnnotifiedVersions(*snapshot->GetAvailableUpdates());
        // This action needs the object itself for on_balloon_click, so the object must outlive the
        // balloon in the window's queue. The timeout action below holds only the catalog pointer.
        balloon.on_user_click = [this] { OnBalloonClick(); };
        UpdateUtil::IPackagesInfoStorage* marked = catalog;
        balloon.on_timeout = [marked] { marked->MarkUpdatesNotified(); };
        window->ShowBalloon(balloon);
    }

    // The full names of the updates not announced yet, one a line (their bytes widened: a key
    // that is only compared).
    static std::wstring UnnotifiedVersions(const UpdateUtil::PackageInfoMap& updates) {
        std::wstring names;
        for (const auto& update : updates) {
            const std::string& name = update.second.fullName;
            // Two unannounced updates A and B give "A\nB\n". When none is left the key is empty,
            // and ShowBalloon then makes no check for a repeat.
            if (UpdateUtil::RegistryHelper::IsUpdateUnnotified(update.second.parsedName)) {
                names.append(name.begin(), name.end()).push_back(L'\n');
            }
        }
        return names;
    }

    // The catalog needs no null check, as OnUpdatesToNotify creates a balloon only when there is
    // one. The click action runs before the updates are marked.
    void OnBalloonClick() {
        if (on_balloon_click) on_balloon_click();
        catalog->MarkUpdatesNotified();
    }

    // Null both when no function was given and when there is no window; callers have to check.
    OrvoCommon::TrayWindow* Window() const { return tray_window ? tray_window() : nullptr; }

    UpdateUtil::IPackagesInfoStorage* catalog;
    std::function<void()> on_balloon_click;
    std::function<OrvoCommon::TrayWindow*()> tray_window;
    uint32_t available_count = 0;
    UpdateUtil::SynchronizeType state = UpdateUtil::Synchronized;
    bool show_balloons = true;
    const bool hide_when_idle = true;
    bool paused = false;
    // Declared last and so destroyed first: the slots are disconnected before the fields they use
    // go.
    std::list<boost::signals2::scoped_connection> connections;
};

UpdateNotificationManager::UpdateNotificationManager(UpdateUtil::IPackagesInfoStorage* catalog,
                                                     std::function<void()> on_balloon_click,
                                                     std::function<OrvoCommon::TrayWindow*()> tray_window)
    : impl_(new UpdateNotificationManagerImpl(catalog, std::move(on_balloon_click), std::move(tray_window))) {}

// Defined here because unique_ptr can delete the implementation only where its class is complete.
UpdateNotificationManager::~UpdateNotificationManager() = default;

void UpdateNotificationManager::SetShowBalloons(bool show) { impl_->show_balloons = show; }

// Does not look at paused: it draws from the stored state and count, so it can also bring back an
// icon that HideIcon removed.
void UpdateNotificationManager::RefreshIcon() { impl_->UpdateIcon(); }

void UpdateNotificationManager::HideIcon() {
    if (OrvoCommon::TrayWindow* window = impl_->Window()) window->HideIcon();
}

void UpdateNotificationManager::Pause() { impl_->paused = true; }
