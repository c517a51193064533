// orvo-tray-notify: the tray notification module. It runs the start-up of the application
// object against the user's locations, or against the sandbox that ORVO_PLATFORM_ROOT names.
// The platform settings reminder_first_wait_ms and reminder_period_ms shorten the engine's
// auto-update reminder (the demo and the tests use them). A shell that can serve no control
// channel says so in the log too; a failure that ends the program is said on standard error.
// SIGTERM, SIGINT and SIGHUP end the running notifier as the menu's exit command does (one
// INFO record, the engine stopped, the icon removed, exit code 0); before its message loop runs
// (a delayed start) they end it at once.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/fallback.h"
#include "common/log.h"
#include "platform/messages/termination_signals.h"
#include "platform/shell/control_channel.h"
#include "platform/win32.h"
#include "tray/orvo_tray_notify_app.h"

namespace {

DWORD SettingMs(const char* key, DWORD fallback) {
    const std::string text = platform::PlatformSetting(key);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return fallback;
    return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    platform::TakeTerminationSignals([](int signal) {
        OrvoLog::Log<1>(L"OrvoTrayNotify")
            << L"Ending on the signal " << platform::Utf8ToUtf16(platform::TerminationSignalName(signal))
            << L", as on the exit command.";
    });
    platform::shell::SetControlChannelReport(
        [](const std::string& report) { OrvoLog::Log<2>(L"OrvoTrayNotify") << platform::Utf8ToUtf16(report); });
    TrayAppOptions options;
    options.reminder.firstWait = SettingMs("reminder_first_wait_ms", options.reminder.firstWait);
    options.reminder.period = SettingMs("reminder_period_ms", options.reminder.period);
    int code = 1;  // also when the application object fails
    std::string failure = "an exception of an unknown type";
    const bool ran = OrvoCommon::Attempt<OrvoCommon::AnyException>(L"OrvoTrayNotify", L"the notifier", [&] {
        try {
            COrvoTrayNotifyApp app(options);
            code = AfxWinMain(app, argc, argv);
        } catch (const std::exception& e) {
            failure = e.what();
            throw;
        }
    });
    if (!ran) std::fprintf(stderr, "orvo-tray-notify: ended by a failure: %s\n", failure.c_str());
    return code;
}
