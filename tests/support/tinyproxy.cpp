/*
 * Runs tinyproxy as a child process on a configuration written into the object's own temporary
 * folder. Start picks a port, writes the file, spawns the program and waits for the port, and a
 * failed attempt goes through StopProxy before the next. Log and the error text are read from
 * files in that folder.
 */
#include "tests/support/tinyproxy.h"

#include <sys/stat.h>

#include <fstream>

#include "tests/support/peer_process.h"

namespace orvo_test {

TinyProxy::TinyProxy(const std::string& login, const std::string& password)
    : dir_("orvo-tinyproxy"), login_(login), password_(password) {
    ::chmod(dir_.path().c_str(), 0777);
}

TinyProxy::~TinyProxy() { StopProxy(); }

void TinyProxy::StopProxy() {
    peer::Stop(pid_);
    // port_ keeps its last number; only pid_ tells that nothing runs.
    pid_ = -1;
}

std::string TinyProxy::Missing() {
    return peer::FindProgram("tinyproxy").empty() ? "tinyproxy (not found in PATH)" : "";
}

bool TinyProxy::Start() {
    const std::string program = peer::FindProgram("tinyproxy");
    if (program.empty()) {
        error_ = Missing();
        return false;
    }
    // A port found free can be taken before tinyproxy binds it, so each attempt picks another and
    // rewrites the configuration.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = peer::FreePort();
        std::ofstream conf(dir_.file("tinyproxy.conf"), std::ios::trunc);
        conf << "Port " << port_ << "\n"
             << "Listen 127.0.0.1\n"
             << "Timeout 60\n"
             << "MaxClients 50\n"
             << "LogLevel Info\n"
             << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\n"
             << "PidFile \"" << dir_.file("tinyproxy.pid") << "\"\n"
             << "Allow 127.0.0.1\n"
             << "DisableViaHeader Yes\n";
        if (!login_.empty()) conf << "BasicAuth " << login_ << " " << password_ << "\n";
        // Flushes the configuration before the child reads it.
        conf.close();
        pid_ = peer::Spawn({program, "-d", "-c", dir_.file("tinyproxy.conf")}, dir_.file("stdout.log"));
        if (pid_ > 0 && peer::WaitForPort(port_, pid_, 10000)) return true;
        StopProxy();
    }
    error_ = ReadFileBytes(dir_.file("stdout.log")) + ReadFileBytes(dir_.file("tinyproxy.log"));
    return false;
}

std::string TinyProxy::Log() const { return ReadFileBytes(dir_.file("tinyproxy.log")); }

}  // namespace orvo_test
