/*
 * Runs one nginx process for a test, out of a temporary folder that holds its configuration, logs
 * and documents. The constructor prepares the folder, Start writes the configuration and spawns
 * nginx, and StopServer ends it, at the latest from the destructor. Start also picks the port, so
 * a URL is usable only after Start has succeeded.
 */
#include "tests/support/nginx.h"

#include <sys/stat.h>

#include <fstream>

namespace orvo_test {

NginxServer::NginxServer(const std::string& extraServerConfig) : dir_("orvo-nginx"), extra_(extraServerConfig) {
    docroot_ = dir_.file("www");
    ::mkdir(docroot_.c_str(), 0755);
    ::mkdir(dir_.file("tmp").c_str(), 0755);
    ::chmod(dir_.path().c_str(), 0755);
}

NginxServer::~NginxServer() { StopServer(); }

void NginxServer::StopServer() {
    peer::Stop(pid_);
    // With -1 here a repeated call does nothing, since peer::Stop returns at once for such a pid;
    // the destructor relies on this after an explicit stop.
    pid_ = -1;
}

std::string NginxServer::Missing() { return peer::FindProgram("nginx").empty() ? "nginx (not found in PATH)" : ""; }

bool NginxServer::Start() {
    const std::string program = peer::FindProgram("nginx");
    if (program.empty()) {
        error_ = Missing();
        return false;
    }
    // FreePort releases the port before nginx binds it, so another process can take it in between.
    // Each attempt therefore picks a port again and rewrites the configuration.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = peer::FreePort();
        std::string d = dir_.path();
        std::ofstream conf(dir_.file("nginx.conf"), std::ios::trunc);
        // With no daemon and no master process, the spawned process is itself the server, so pid_
        // can be watched and stopped directly.
        conf << "daemon off;\n"
             << "master_process off;\n"
             << "worker_processes 1;\n"
             << "user root;\n"
             << "pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log info;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  access_log " << d << "/access.log;\n"
             << "  client_body_temp_path " << d << "/tmp/body;\n"
             << "  proxy_temp_path " << d << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << d << "/tmp/scgi;\n"
             << "  default_type application/octet-stream;\n"
             << "  sendfile on;\n"
             << "  keepalive_timeout 30;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    server_name localhost;\n"
             << "    root " << docroot_ << ";\n"
             << "    " << extra_ << "\n"
             << "  }\n"
             << "}\n";
        // Flushes the configuration to disk before nginx reads it.
        conf.close();
        pid_ = peer::Spawn({program, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, d + "/stdout.log");
        // The wait lasts 10 s at most and ends early when the process has exited.
        if (pid_ > 0 && peer::WaitForPort(port_, pid_, 10000)) return true;
        StopServer();
    }
    std::ifstream log(dir_.file("error.log"));
    // Stays empty when there is no log to read.
    error_.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return false;
}

void NginxServer::WriteFile(const std::string& relative, const std::string& bytes) const {
    WriteFileBytes(FilePath(relative), bytes);
}

std::wstring NginxServer::Url(const std::string& path) const {
    std::string url = NarrowUrl(path);
    // Widens byte by byte, which suits ASCII only; other characters need percent-encoding in path.
    return std::wstring(url.begin(), url.end());
}

std::string NginxServer::NarrowUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::AccessLog() const { return ReadFileBytes(dir_.file("access.log")); }

}  // namespace orvo_test
