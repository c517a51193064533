// orvo-trayctl COMMAND...: sends one command to the headless shell of the running notifier (the
// same user, the same ORVO_PLATFORM_ROOT) and prints its answer; --help prints the commands.
// Exit code 0 for "ok" (and --help), 1 for an error answer, 2 when nothing was sent (a command
// that is none, printed with the usage) or no notifier answered. It makes no file or folder, so
// a mistyped ORVO_PLATFORM_ROOT leaves nothing behind.
#include <cstdio>
#include <string>

#include "platform/shell/control_channel.h"

namespace {

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: orvo-trayctl COMMAND [ARGUMENT]\n"
                 "acts as the user on the tray icon of the notifier running under ORVO_PLATFORM_ROOT\n"
                 "commands:\n%s"
                 "the notifier's menu commands: 94 start the main application, 95 install updates,\n"
                 "97 check for updates, 99 exit\n",
                 platform::shell::ControlCommandsHelp().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + std::string(argv[i]);
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (!platform::shell::IsControlCommand(command)) {
        if (!command.empty()) std::fprintf(stderr, "orvo-trayctl: no such command: %s\n", command.c_str());
        PrintUsage(stderr);
        return 2;
    }
    std::string reply;
    if (!platform::shell::SendControlCommand(command, &reply)) {
        std::fprintf(stderr, "orvo-trayctl: %s\n", reply.c_str());
        return 2;
    }
    std::printf("%s\n", reply.c_str());
    return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}
