#pragma once
// Starts the test update server (tools/test_update_server/update_server.py, run with
// /usr/bin/python3) on 127.0.0.1 with an ephemeral port, over a repository folder, and stops it
// when destroyed. The server speaks protocol version 2, 3 or both, records every request in a
// JSON-lines log that Requests() reads back, and fails per path as the rules of SetRules say
// (see the script's description of the rules).
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvo_test {

// One recorded request.
struct UpdateServerRequest {
    std::string method;
    std::string target;                                        // as in the request line
    std::string path;                                          // percent-decoded, without the query
    std::string query;                                         // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    size_t body_length = 0;
    int client_port = 0;  // the client's port of the connection it came on
    std::string body_sha256;
    std::string body;  // the body bytes (the first MiB)

    // The first header of that name (any letter case), "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct UpdateServerOptions {
    std::string protocol = "3";  // "2", "3" or "both"
    std::string repo;            // repository folder; empty: a fresh one inside the server's folder
};

class TestUpdateServer {
public:
    explicit TestUpdateServer(const UpdateServerOptions& options = UpdateServerOptions());
    ~TestUpdateServer();
    TestUpdateServer(const TestUpdateServer&) = delete;
    TestUpdateServer& operator=(const TestUpdateServer&) = delete;

    // False (with the reason in error()) when the server did not come up.
    bool Start();
    void Stop();
    bool Running() const { return pid_ > 0; }
    // The server's process, -1 when it is not running.
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    const std::string& error() const { return error_; }
    const std::string& repo() const { return repo_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::wstring Url(const std::string& path = std::string()) const;
    std::string NarrowUrl(const std::string& path = std::string()) const;

    // Writes a file into the repository folder.
    void WriteRepoFile(const std::string& name, const std::string& bytes) const;
    std::string RepoFile(const std::string& name) const { return repo_ + "/" + name; }

    // Replaces the failure rules: rulesJson is the JSON list of rules ("[...]"); "[]" clears.
    // The control file is replaced atomically; the server reads it before the next request.
    void SetRules(const std::string& rulesJson);
    void ClearRules() { SetRules("[]"); }

    // The requests recorded so far, in arrival order; ClearRequests forgets them.
    std::vector<UpdateServerRequest> Requests() const;
    void ClearRequests() const;
    // The requests whose path is exactly path.
    std::vector<UpdateServerRequest> RequestsTo(const std::string& path) const;

    std::string StderrLog() const;
    // The script that is run (ORVO_TEST_UPDATE_SERVER overrides it).
    static std::string ScriptPath();
    // What is missing of /usr/bin/python3 and the script, "" when both are there.
    static std::string Missing();

private:
    UpdateServerOptions options_;
    TempDir dir_;
    std::string repo_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A JSON string literal (with quotes) of bytes: ASCII as is, other bytes as \u00XX (Latin-1 code
// points). The server sends a "body" text as UTF-8, so give bodies with non-ASCII bytes as
// "body_hex" with HexOf.
std::string JsonQuote(const std::string& bytes);
// Lower-case hex of bytes.
std::string HexOf(const std::string& bytes);

}  // namespace orvo_test
