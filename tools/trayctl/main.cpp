// orvo-trayctl COMMAND...: sends one command to the headless shell of the running notifier (the
// same user, the same ORVO_PLATFORM_ROOT) and prints its answer. Commands:
//   state                                  icon, tooltip, balloon and menu as one line
//   click | double-click | context-menu    on the icon
//   balloon-click | balloon-timeout | balloon-close
//   menu <id> | menu dismiss               choose in the context menu (opened when needed):
//                                          94 start, 95 install updates, 97 check, 99 exit
// Exit code 0 for "ok", 1 for an error answer, 2 when no notifier answers.
#include <cstdio>
#include <string>

#include "platform/shell/control_channel.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvo-trayctl COMMAND...\n");
        return 2;
    }
    std::string command;
    for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + std::string(argv[i]);
    std::string reply;
    if (!platform::shell::SendControlCommand(command, &reply)) {
        std::fprintf(stderr, "orvo-trayctl: %s\n", reply.c_str());
        return 2;
    }
    std::printf("%s\n", reply.c_str());
    return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}
