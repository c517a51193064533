/*
 * Runs the Python update server as a child process and talks to it through files in a temporary
 * folder: a control file carries the rules to it, and a JSON-lines log brings the recorded
 * requests back. Start resets both files, spawns the script and learns the port from a line on the
 * child's standard output, so URLs are useful only after it. Requests parses the log anew on each
 * call with the small JSON reader, whose exceptions mark a line that can't be used yet. JsonQuote
 * and HexOf help tests to write rule texts.
 */
#include "tests/support/update_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/peer_process.h"

namespace orvo_test {

namespace {

const char kPython[] = "/usr/bin/python3";

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A small reader for the flat JSON objects of the request log.
class JsonReader {
public:
    // Only a reference is kept, so the text must outlive the reader.
    explicit JsonReader(const std::string& text) : s_(text) {}

    void SkipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Moves on only when c is next after white space, so callers can use it both to test for an
    // empty list and to loop over commas.
    bool Consume(char c) {
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Consume(c)) throw std::runtime_error(std::string("JSON: expected ") + c);
    }
    // At the end of the text this gives '\0', which opens no string, list or object, so SkipValue
    // treats it as an empty scalar.
    char Peek() {
        SkipSpace();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }
    // Strings of the log are ASCII (ensure_ascii): \uXXXX below 0x100 become that byte, others UTF-8.
    std::string String() {
        Expect('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A text cut off after a backslash leaves the loop here, and the Expect for the
            // closing quote then throws.
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                unsigned code = std::stoul(s_.substr(pos_, 4), nullptr, 16);
                pos_ += 4;
                if (code < 0x100) {
                    out.push_back(static_cast<char>(code));
                } else if (code < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
                }
                break;
            }
            // The quote, the backslash and the slash stand for themselves after a backslash.
            default: out.push_back(e); break;
            }
        }
        Expect('"');
        return out;
    }
    // Stops before the delimiter and leaves it for the caller's Consume or Expect. The text isn't
    // checked here; the number conversions in ParseRecord throw when it doesn't start with a
    // number.
    std::string Scalar() {
        SkipSpace();
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' &&
               !std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
        return s_.substr(start, pos_ - start);
    }
    // Steps over a value of any shape, calling itself for nested lists and objects, so that a key
    // ParseRecord doesn't know can't put the reader out of step.
    void SkipValue() {
        char c = Peek();
        if (c == '"') {
            String();
        } else if (c == '[' || c == '{') {
            char close = c == '[' ? ']' : '}';
            Expect(c);
            // The loop below expects at least one element, so an empty list or object has to be
            // handled first.
            if (Consume(close)) return;
            do {
                if (close == '}') {
                    String();
                    Expect(':');
                }
                SkipValue();
            } while (Consume(','));
            Expect(close);
        } else {
            Scalar();
        }
    }

private:
    const std::string& s_;
    size_t pos_ = 0;
};

// Takes two digits at a time and drops an odd last one: "4869f" gives "Hi". A pair that doesn't
// start as a hex number makes stoi throw.
std::string Unhex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Accepts the keys in any order and leaves the defaults for those that are absent. Throws on a
// malformed or cut-off record, which Requests relies on to leave out unfinished lines.
UpdateServerRequest ParseRecord(const std::string& line) {
    UpdateServerRequest r;
    JsonReader in(line);
    in.Expect('{');
    if (in.Consume('}')) return r;
    do {
        const std::string key = in.String();
        in.Expect(':');
        if (key == "method") {
            r.method = in.String();
        } else if (key == "target") {
            r.target = in.String();
        } else if (key == "path") {
            r.path = in.String();
        } else if (key == "query") {
            r.query = in.String();
        } else if (key == "body_length") {
            r.body_length = static_cast<size_t>(std::stoull(in.Scalar()));
        } else if (key == "client_port") {
            r.client_port = std::stoi(in.Scalar());
        } else if (key == "body_sha256") {
            r.body_sha256 = in.String();
        } else if (key == "body_hex") {
            r.body = Unhex(in.String());
        } else if (key == "headers") {
            in.Expect('[');
            if (!in.Consume(']')) {
                // Each header is a two-element list, [name, value]; repeated names stay separate
                // entries in their order.
                do {
                    in.Expect('[');
                    std::string name = in.String();
                    in.Expect(',');
                    std::string value = in.String();
                    in.Expect(']');
                    r.headers.emplace_back(name, value);
                } while (in.Consume(','));
                in.Expect(']');
            }
        } else {
            in.SkipValue();
        }
    } while (in.Consume(','));
    in.Expect('}');
    return r;
}

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative values, which a plain char above
        // 0x7F can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string UpdateServerRequest::Header(const std::string& name) const {
    for (const auto& h : headers) {
        if (SameNoCase(h.first, name)) return h.second;
    }
    return std::string();
}

// Tells an absent header from an empty one, for which Header gives the same "".
bool UpdateServerRequest::HasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (SameNoCase(h.first, name)) return true;
    }
    return false;
}

// A folder given in the options may exist already, as the result of mkdir is not looked at. Only
// its last level is created, so the parent must be there.
TestUpdateServer::TestUpdateServer(const UpdateServerOptions& options) : options_(options), dir_("orvo-update-server") {
    repo_ = options_.repo.empty() ? dir_.file("repo") : options_.repo;
    ::mkdir(repo_.c_str(), 0755);
}

TestUpdateServer::~TestUpdateServer() { Stop(); }

std::string TestUpdateServer::ScriptPath() {
    // A variable that is set but empty counts as not set.
    if (const char* path = std::getenv("ORVO_TEST_UPDATE_SERVER")) {
        if (*path) return path;
    }
    return std::string(ORVO_SOURCE_DIR) + "/tools/test_update_server/update_server.py";
}

std::string TestUpdateServer::Missing() {
    if (!FileExists(kPython)) return std::string("python3 (") + kPython + " is missing)";
    if (!FileExists(ScriptPath())) return "the test update server (" + ScriptPath() + " is missing)";
    return std::string();
}

bool TestUpdateServer::Start() {
    // A second Start while the server runs keeps its rules and its recorded requests.
    if (pid_ > 0) return true;
    error_ = Missing();
    if (!error_.empty()) return false;
    // Start begins without rules, so a test has to call SetRules after it; rules set earlier are
    // lost here.
    SetRules("[]");
    WriteFileBytes(dir_.file("requests.jsonl"), std::string());
    int out[2];
    // Close-on-exec keeps both pipe ends out of unrelated children. A stray copy of the write end
    // would hold the pipe open after the server has ended.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    const std::string script = ScriptPath();
    const std::string log = dir_.file("requests.jsonl");
    const std::string control = dir_.file("control.json");
    const std::string errors = dir_.file("stderr.txt");
    std::vector<std::string> args = {kPython, script, "--port",    "0",     "--repo",     repo_,
                                     "--log", log,    "--control", control, "--protocol", options_.protocol};
    // Standard output carries the port line; standard error goes to its file, fresh each start.
    WriteFileBytes(errors, std::string());
    peer::SpawnOptions spawn;
    spawn.logPath = errors;
    spawn.stdoutFd = out[1];
    // The parent's write end is closed right after this, so that read reports the end of the pipe
    // if the server dies before printing its port, instead of waiting out the deadline.
    const pid_t pid = peer::Spawn(args, spawn);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        error_ = "cannot start " + std::string(kPython);
        return false;
    }
    pid_ = pid;

    std::string line;
    // One deadline covers the whole line: a piece arriving after 3 seconds leaves 17 for the rest,
    // not another 20.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        // A read may bring only part of the line, so pieces are collected until the line feed.
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // From "PORT 40123" and a line feed, atoi starts after the five-character prefix and gives
    // 40123.
    if (line.compare(0, 5, "PORT ") == 0) port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0) {
        error_ = "the server did not report its port: " + line + " " + StderrLog();
        Stop();
        return false;
    }
    return true;
}

// The log files stay until the object is destroyed, so Requests and StderrLog can still be read
// after a stop.
void TestUpdateServer::Stop() {
    peer::Stop(pid_, 2000);
    pid_ = -1;
}

std::wstring TestUpdateServer::Url(const std::string& path) const {
    const std::string narrow = NarrowUrl(path);
    // Widens byte by byte, which is right for ASCII only; other characters in a path must be
    // percent-encoded.
    return std::wstring(narrow.begin(), narrow.end());
}

std::string TestUpdateServer::NarrowUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestUpdateServer::WriteRepoFile(const std::string& name, const std::string& bytes) const {
    WriteFileBytes(RepoFile(name), bytes);
}

void TestUpdateServer::SetRules(const std::string& rulesJson) {
    const std::string target = dir_.file("control.json");
    // The temporary file lies in the same folder, since rename can replace a file in one step only
    // within one file system. The server so finds either the old rules or the new ones, never half
    // a file.
    const std::string temp = target + ".tmp";
    // The list goes in unchecked: "[]" makes {"rules": []}, and invalid JSON reaches the server as
    // it is.
    WriteFileBytes(temp, "{\"rules\": " + rulesJson + "}\n");
    std::rename(temp.c_str(), target.c_str());
}

// A record left out because it was unfinished appears in a later call, so tests that wait for a
// request should call again.
std::vector<UpdateServerRequest> TestUpdateServer::Requests() const {
    std::vector<UpdateServerRequest> result;
    std::istringstream in(ReadFileBytes(dir_.file("requests.jsonl")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            result.push_back(ParseRecord(line));
        } catch (const std::exception&) {
            // a line being written: ignore it
        }
    }
    return result;
}

void TestUpdateServer::ClearRequests() const { WriteFileBytes(dir_.file("requests.jsonl"), std::string()); }

std::vector<UpdateServerRequest> TestUpdateServer::RequestsTo(const std::string& path) const {
    std::vector<UpdateServerRequest> result;
    for (auto& r : Requests()) {
        // Compares with the decoded path without its query, so a request for "/a?x=1" is found
        // under "/a".
        if (r.path == path) result.push_back(r);
    }
    return result;
}

std::string TestUpdateServer::StderrLog() const { return ReadFileBytes(dir_.file("stderr.txt")); }

std::string JsonQuote(const std::string& bytes) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string HexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High half first: 0xAF gives "af". The unsigned type keeps both indexes between 0 and 15.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace orvo_test
