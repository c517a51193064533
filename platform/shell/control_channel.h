#pragma once
// The control channel of the headless shell: a Unix stream socket "control.sock" in the user's
// shell folder (platform::Location::Shell, mode 0700) through which another process acts as the
// user. Only peers of the same user are served. One command line per connection, answered with
// one line, "ok[ <detail>]" or "error <reason>"; the commands are those of
// ControlCommandsHelp:
//   state                                  the state line of the headless shell ("no icon ..."
//                                          while no icon is shown)
//   click | double-click | context-menu    mouse events on the icon
//   balloon-click | balloon-timeout | balloon-close
//   menu <id>                              chooses the command in the open menu; when none is
//                                          open, opens the context menu first (waits up to 10 s),
//                                          also while no icon is shown (the menu handed for the
//                                          icon, SetIconMenu); an id the menu lacks dismisses it
//   menu dismiss                           closes the open menu without a choice
// The process's shell serves the channel from when it is made (the first shell call) until the
// process ends, the first process of the user that makes one; a socket left by a process that
// ended is taken over.
#include <functional>
#include <string>

#include "platform/base/types.h"

namespace platform {
namespace shell {

class HeadlessShell;

// Starts serving on a thread of its own (once per process); false when the socket cannot be
// had: *problem says why ("the path P is longer than 107 bytes", a system error), or is empty
// when another live process serves it.
bool StartControlChannel(HeadlessShell& shell, std::string* problem);
// Says once per process, on standard error and to the report set below, that the process serves
// no control channel and why (the problem of StartControlChannel).
void ReportNoControlChannel(const std::string& problem);
// Where that report goes besides standard error (the program's log); null for none. Called on
// the thread that made the shell.
void SetControlChannelReport(std::function<void(const std::string& report)> report);
// Runs one command line against the shell and returns the reply line (without line feed).
std::string ExecuteControlCommand(HeadlessShell& shell, const std::string& command);
// Whether the line is one of the commands, its argument of the right form.
bool IsControlCommand(const std::string& command);
// The commands with their arguments, one indented line each, for a usage text.
std::string ControlCommandsHelp();
// The socket's path, in the shell folder that a serving process made; a client makes nothing
// (LocationPath(Location::Shell) + "/control.sock" when there is no such folder).
std::string ControlSocketPath();
// Sends one command to the process serving the channel and stores its reply; false (reply:
// the reason) when nobody serves it or no answer came within timeoutMs.
bool SendControlCommand(const std::string& command, std::string* reply, DWORD timeoutMs = 30000);

}  // namespace shell
}  // namespace platform
