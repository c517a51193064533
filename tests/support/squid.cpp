/*
 * Runs a squid process out of a folder made for it, which holds the configuration, the password
 * file, the logs and the captured output. Start checks the programs, picks a port, has WriteConfig
 * fill the folder and waits until the port answers, with up to three attempts. pid_ tells whether
 * a process is running and dir_ whether a folder exists; Stop clears only the first, so the logs
 * outlive the process. The next Start or the destructor disposes of the folder.
 */
#include "tests/support/squid.h"

#include <cstdlib>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace orvo_test {
namespace {

const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";

}  // namespace

// Names only the first thing missing, in the order squid, helpers, htpasswd.
std::string Squid::Missing() {
    if (peer::FindProgram("squid").empty()) return "squid (not found in PATH)";
    for (const char* helper : {kBasicHelper, kNtlmHelper}) {
        if (access(helper, X_OK) != 0) return std::string("squid's helper ") + helper;
    }
    if (peer::FindProgram("htpasswd").empty()) return "htpasswd of apache2-utils (not found in PATH)";
    return std::string();
}

Squid::Squid(const SquidOptions& options) : options_(options) {}

Squid::~Squid() {
    // squid has to be gone before its folder is removed, since it writes its logs there.
    Stop();
    if (!dir_.empty() && !std::getenv("ORVO_KEEP_SQUID")) RemoveTree(dir_);
    // Done for a kept folder as well, or it would still be removed with the test process.
    if (!dir_.empty()) peer::NoLongerRemoveWithTestProcess(dir_);
}

// Needs port_ set, as the number goes into the configuration. On failure dir_ may already be set;
// the next Start or the destructor cleans it up.
bool Squid::WriteConfig() {
    // Under TMPDIR only when it is set (its folders must then let the user proxy through).
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvo-squid-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        error_ = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    peer::RemoveWithTestProcess(dir_);
    // squid drops to the user proxy: its pid file and logs must be writable by it.
    chmod(dir_.c_str(), 0777);

    const std::string passwd = dir_ + "/passwd";
    // Creates the file even when there are no users, so that the Basic helper has one to open.
    WriteFileBytes(passwd, "");
    bool first = true;
    for (const auto& user : options_.users) {
        std::vector<std::string> argv = {peer::FindProgram("htpasswd"), "-b", "-m"};
        // -c creates the file anew, so it goes with the first user only; with the second it would
        // wipe out the first.
        if (first) argv.push_back("-c");
        argv.insert(argv.end(), {passwd, user.first, user.second});
        if (peer::RunProgram(argv) != 0) {
            error_ = "htpasswd failed";
            return false;
        }
        first = false;
    }
    // The helper reads it as the user proxy, not as the user who wrote it.
    chmod(passwd.c_str(), 0644);

    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << dir_ << "/squid.pid\n"
         << "cache_log " << dir_ << "/cache.log\n"
         << "access_log stdio:" << dir_ << "/access.log\n"
         << "cache_store_log none\n"
         << "buffered_logs off\n"
         << "coredump_dir " << dir_ << "\n"
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         << "shutdown_lifetime 0 seconds\n"
         << "pinger_enable off\n"
         << "netdb_filename none\n"
         // Its own name, so that squid never asks a name server for the machine's.
         << "visible_hostname localhost\n"
         << "forwarded_for off\n"
         << (options_.via ? "via on\n" : "via off\n") << "client_persistent_connections on\n"
         << "server_persistent_connections off\n";
    // Written before Basic because squid offers the schemes in the order of the configuration.
    if (options_.ntlm) {
        conf << "auth_param ntlm program " << kNtlmHelper << "\n"
             << "auth_param ntlm children 2\n"
             << "auth_param ntlm keep_alive on\n";
    }
    if (options_.basic) {
        conf << "auth_param basic program " << kBasicHelper << " " << passwd << "\n"
             << "auth_param basic children 2\n"
             << "auth_param basic realm " << options_.realm << "\n"
             << "auth_param basic credentialsttl 1 minute\n";
    }
    // squid takes the first http_access line that matches. Other destinations are denied ahead of
    // the authed line, so they are refused without a request for credentials.
    conf << "acl loopback_dst dst 127.0.0.0/8\n";
    if (options_.basic || options_.ntlm) {
        conf << "acl authed proxy_auth REQUIRED\n"
             << "http_access deny !loopback_dst\n"
             << "http_access allow authed\n";
    } else {
        conf << "http_access allow loopback_dst\n";
    }
    conf << "http_access deny all\n";
    WriteFileBytes(dir_ + "/squid.conf", conf.str());
    chmod((dir_ + "/squid.conf").c_str(), 0644);
    return true;
}

// Each attempt takes a new port and folder, because another process can grab the free port before
// squid binds it. Starting again after Stop also discards the logs of the earlier run.
bool Squid::Start() {
    if (pid_ > 0) return true;
    error_ = Missing();
    if (!error_.empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!dir_.empty()) {
            RemoveTree(dir_);
            peer::NoLongerRemoveWithTestProcess(dir_);
            dir_.clear();
        }
        port_ = static_cast<unsigned short>(peer::FreePort());
        if (port_ == 0 || !WriteConfig()) return false;
        // -N keeps squid from going into the background, so pid_ stays the process to watch and
        // stop.
        pid_ = peer::Spawn({peer::FindProgram("squid"), "-N", "-f", dir_ + "/squid.conf"}, dir_ + "/squid.out");
        if (pid_ <= 0) {
            error_ = "cannot start squid";
            pid_ = -1;
            return false;
        }
        if (peer::WaitForPort(port_, pid_, 30000)) return true;
        // The logs are copied into the message now, since the next attempt deletes their folder.
        error_ = "squid did not start: " + CacheLog() + ReadFileBytes(dir_ + "/squid.out");
        Stop();
    }
    return false;
}

void Squid::Stop() {
    if (pid_ <= 0) return;
    // A clean shutdown (about two seconds even with shutdown_lifetime 0) lets squid reap its
    // helpers; SIGKILL only when it hangs.
    peer::Stop(pid_, 10000);
    // Makes a second Stop, such as the destructor's, do nothing and lets Start run again.
    pid_ = -1;
}

// Before the first Start dir_ is empty and the path would point into the root folder.
std::string Squid::AccessLog() const { return dir_.empty() ? "" : ReadFileBytes(dir_ + "/access.log"); }
std::string Squid::CacheLog() const { return dir_.empty() ? "" : ReadFileBytes(dir_ + "/cache.log"); }

}  // namespace orvo_test
