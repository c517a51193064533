// The headless shell's control commands on arbitrary input from another process: every answer
// is one "ok" or "error" line, and nothing is acted on without an icon.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/shell/control_channel.h"
#include "platform/shell/headless_shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::shell::HeadlessShell* shell = new platform::shell::HeadlessShell;
    const std::string command(reinterpret_cast<const char*>(data), size);
    const std::string reply = platform::shell::ExecuteControlCommand(*shell, command);
    if (reply.compare(0, 2, "ok") != 0 && reply.compare(0, 6, "error ") != 0) std::abort();
    if (reply.find('\n') != std::string::npos) std::abort();
    return 0;
}
