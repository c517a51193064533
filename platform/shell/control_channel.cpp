/*
 * Lets another process of the same user drive the tray icon, balloon and menu through a Unix
 * socket, and holds the client side as well. StartControlChannel binds the socket and hands it to
 * a detached thread running Serve, which polls the listener and the waiting connections together.
 * A finished line goes through ReadCommand and Finish to ExecuteControlCommand, which acts on the
 * HeadlessShell and returns the reply. Commands run on that one thread, so a menu command that
 * waits for its menu delays the others. The socket's identity is recorded for the exit handler
 * that removes it.
 */
#include "platform/shell/control_channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/sandbox.h"
#include "platform/base/scoped_handle.h"
#include "platform/shell/headless_shell.h"

namespace platform {
namespace shell {
namespace {

// Longest command in bytes, line feed not counted. ReadLine uses the same limit for replies.
const size_t kMaxCommand = 256;
// Generous: a loaded machine may hold a client back between its connect and its command. Each
// connection waits on its own, so a silent one holds no other back.
const int kCommandWaitMs = 10000;
const DWORD kMenuWaitMs = 10000;
// Connections waiting for their command; past this the one waiting longest is turned away.
const size_t kMaxWaiting = 32;

// Path, device and inode of the socket this process bound. The path is empty until
// StartControlChannel has succeeded in listening.
struct Served {
    std::mutex mutex;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

Served& ServedSocket() {
    // Never destroyed, so the exit handler RemoveServedSocket can use it whatever the order of
    // static destruction.
    static Served* served = new Served;
    return *served;
}

struct Sink {
    std::mutex mutex;
    std::function<void(const std::string&)> report;
};

Sink& ReportSink() {
    static Sink* sink = new Sink;
    return *sink;
}

// The shell folder, private to this user.
bool PrepareFolder(std::string* folder) { return PreparePrivateFolder(Location::Shell, folder); }

bool MakeAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // An equal length is refused too, because the terminating zero needs a byte: with a 108-byte
    // sun_path, 107 bytes fit and 108 do not.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Tells a live socket from a leftover file by connecting to it. The probe closes without sending
// anything, which the serving process takes as an empty command.
bool SomeoneServes(const sockaddr_un& address) {
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Reads up to a line feed within timeoutMs.
bool ReadLine(int fd, std::string* line, int timeoutMs) {
    line->clear();
    char c;
    while (line->size() <= kMaxCommand) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        // One byte at a time, so nothing after the line feed is taken from the socket.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // If the peer closes after sending some text, that text counts as the line; with no text
        // there is no answer.
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

// A reply is one short line: it fits the socket's buffer, so a client that does not read it
// holds nothing back (whatever does not fit at once is dropped).
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error here; without it SIGPIPE could end the
        // whole process.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool SamePeerUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, so the peer cannot choose them. A failed query counts
    // as a different user.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

int64_t NowMs() {
    // Monotonic, so setting the system clock neither cuts short nor stretches a connection's
    // deadline.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A connection of the same user, waiting for its command line.
struct Waiting {
    ScopedFd fd;
    std::string line;
    int64_t deadline;
};

// Reads what the connection has sent; true when it is finished: a whole command in *command
// (empty: none came, or it was too long).
bool ReadCommand(Waiting& waiting, std::string* command) {
    char buffer[kMaxCommand + 1];
    for (;;) {
        ssize_t n = recv(waiting.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Nothing more for now: the part received stays in waiting.line and the connection goes
        // back to Serve's poll.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) {
            command->clear();
            return true;
        }
        if (n == 0) {  // the client ended its side: what it sent is the command
            *command = waiting.line;
            return true;
        }
        waiting.line.append(buffer, static_cast<size_t>(n));
        // Only the first line is used and anything after it is ignored. 256 characters and a line
        // feed make a command; 257 and a line feed give an empty one, answered as an error.
        size_t feed = waiting.line.find('\n');
        if (feed != std::string::npos) {
            *command = feed <= kMaxCommand ? waiting.line.substr(0, feed) : std::string();
            return true;
        }
        // Already too long without a line feed. Stopping here bounds the memory one client can
        // take.
        if (waiting.line.size() > kMaxCommand) {
            command->clear();
            return true;
        }
    }
}

// Answers and closes. An empty command stands for a timeout, an eviction, a read error or an
// overlong line, and gets the error reply without reaching the shell.
void Finish(Waiting& waiting, const std::string& command, HeadlessShell* shell) {
    WriteAll(waiting.fd.Get(), command.empty() ? "error no command\n" : ExecuteControlCommand(*shell, command) + "\n");
    waiting.fd.Reset();
}

void AcceptWaiting(int listener, std::vector<Waiting>& waiting, HeadlessShell* shell) {
    // Takes all pending connections, until accept4 reports that none is left.
    for (;;) {
        ScopedFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!SamePeerUser(fd.Get())) {
            WriteAll(fd.Get(), "error not the same user\n");
            continue;
        }
        // New connections are appended and Serve keeps their order, so the front one has waited
        // longest.
        if (waiting.size() >= kMaxWaiting) {
            Finish(waiting.front(), std::string(), shell);
            waiting.erase(waiting.begin());
        }
        waiting.push_back({std::move(fd), std::string(), NowMs() + kCommandWaitMs});
    }
}

// Serves every connection at once: each has its own deadline for its command, and commands are
// run in the order they are complete.
void Serve(int listener, HeadlessShell* shell) {
    // Non-blocking, because AcceptWaiting calls accept4 until it fails; a blocking listener would
    // stop the thread there and leave the waiting connections unserved.
    int flags = fcntl(listener, F_GETFL);
    if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) return;
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    for (;;) {
        // Rebuilt each round with the listener at index 0, so waiting[i] matches polled[i + 1].
        polled.assign(1, pollfd{listener, POLLIN, 0});
        int64_t next = -1;
        for (const Waiting& w : waiting) {
            polled.push_back(pollfd{w.fd.Get(), POLLIN, 0});
            if (next < 0 || w.deadline < next) next = w.deadline;
        }
        // With no connection waiting, poll sleeps until one comes. Otherwise it sleeps until the
        // nearest deadline: next 12000 at time 9500 gives 2500 ms, and at 12300 it gives 0, not a
        // negative value that would mean forever.
        int timeout = next < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next - NowMs()));
        if (poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (polled[0].revents & (POLLERR | POLLNVAL)) return;
        // The connections polled are the first polled.size() - 1 entries; accepted ones come after.
        const int64_t now = NowMs();
        size_t kept = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            std::string command;
            const bool ready = i + 1 < polled.size() && polled[i + 1].revents != 0;
            // Input is looked at before the deadline, so a command that arrived while an earlier
            // one kept this thread busy still runs, even if its time has passed.
            if (ready && ReadCommand(waiting[i], &command)) {
                Finish(waiting[i], command, shell);
            } else if (waiting[i].deadline <= now) {
                Finish(waiting[i], std::string(), shell);
            } else {
                waiting[kept++] = std::move(waiting[i]);
            }
        }
        // Unfinished connections were moved to the front in their old order; this drops the rest.
        waiting.resize(kept);
        if (polled[0].revents & POLLIN) AcceptWaiting(listener, waiting, shell);
    }
}

void RemoveServedSocket() {
    Served& served = ServedSocket();
    std::lock_guard<std::mutex> lock(served.mutex);
    struct stat st;
    // Device and inode must match as well as the path. If the file was replaced by another
    // process's socket, that one stays.
    if (!served.path.empty() && lstat(served.path.c_str(), &st) == 0 && st.st_dev == served.dev &&
        st.st_ino == served.ino) {
        unlink(served.path.c_str());
    }
}

bool ParseId(const std::string& text, UINT_PTR* id) {
    // At most 9 digits, so the largest id is 999999999 and the conversion cannot overflow 32 bits.
    // Signs and spaces are refused.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *id = static_cast<UINT_PTR>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

std::string Reply(bool ok, const std::string& error) { return ok ? "ok" : "error " + error; }

struct NamedEvent {
    const char* name;
    HeadlessShell::Event event;
};

const NamedEvent kEvents[] = {
    {"click", HeadlessShell::Event::Click},
    {"double-click", HeadlessShell::Event::DoubleClick},
    {"context-menu", HeadlessShell::Event::ContextMenu},
    {"balloon-click", HeadlessShell::Event::BalloonClick},
    {"balloon-timeout", HeadlessShell::Event::BalloonTimeout},
    {"balloon-close", HeadlessShell::Event::BalloonClose},
};

const char kMenuPrefix[] = "menu ";

// Id 0 stands for dismiss, so "menu 0" and "menu dismiss" do the same. Neither opens a menu just
// to close it.
std::string ChooseMenu(HeadlessShell& shell, const std::string& argument) {
    UINT_PTR id = 0;
    if (argument != "dismiss" && !ParseId(argument, &id)) return "error menu takes a command id or dismiss";
    std::string error;
    if (!shell.Snapshot().menuOpen) {
        if (id == 0) return "error no menu is open";
        // The context-menu event asks for the menu, and WaitForMenu then blocks until it is open;
        // choosing earlier would find no menu to choose from.
        if (!shell.Deliver(HeadlessShell::Event::ContextMenu, &error)) return "error " + error;
        if (!shell.WaitForMenu(kMenuWaitMs)) return "error the menu did not open";
    }
    return Reply(shell.ChooseMenuItem(id, &error), error);
}

}  // namespace

void ReportNoControlChannel(const std::string& problem) {
    static std::atomic<bool> told{false};
    // exchange lets just one caller through, even when several threads report at once.
    if (told.exchange(true)) return;
    const std::string report = "no control socket (orvo-trayctl cannot reach this process): " + problem;
    std::fprintf(stderr, "orvo shell: %s\n", report.c_str());
    std::fflush(stderr);
    std::function<void(const std::string&)> sink;
    {
        // The function is copied under the lock and called outside it, so a sink that calls
        // SetControlChannelReport does not deadlock.
        std::lock_guard<std::mutex> lock(ReportSink().mutex);
        sink = ReportSink().report;
    }
    if (sink) sink(report);
}

void SetControlChannelReport(std::function<void(const std::string& report)> report) {
    std::lock_guard<std::mutex> lock(ReportSink().mutex);
    ReportSink().report = std::move(report);
}

std::string ControlSocketPath() {
    std::string folder;
    // Used by clients too, so it looks for the folder and creates none.
    if (!FindPrivateFolder(Location::Shell, &folder)) folder = LocationPath(Location::Shell);
    return folder + "/control.sock";
}

std::string ExecuteControlCommand(HeadlessShell& shell, const std::string& command) {
    std::string error;
    for (const NamedEvent& named : kEvents) {
        if (command == named.name) return Reply(shell.Deliver(named.event, &error), error);
    }
    if (command == "state") return "ok " + shell.StateLine();
    // Length of "menu " with its space, 5: "menu 12" passes "12" on, while a bare "menu" is an
    // unknown command.
    const size_t prefix = sizeof kMenuPrefix - 1;
    if (command.compare(0, prefix, kMenuPrefix) == 0) return ChooseMenu(shell, command.substr(prefix));
    return "error unknown command";
}

// Checks the form only, without a shell. It follows the same cases as ExecuteControlCommand, so a
// new command has to be added to both.
bool IsControlCommand(const std::string& command) {
    for (const NamedEvent& named : kEvents) {
        if (command == named.name) return true;
    }
    const size_t prefix = sizeof kMenuPrefix - 1;
    UINT_PTR id = 0;
    if (command.compare(0, prefix, kMenuPrefix) == 0) {
        const std::string argument = command.substr(prefix);
        return argument == "dismiss" || ParseId(argument, &id);
    }
    return command == "state";
}

std::string ControlCommandsHelp() {
    return "  state                 the icon, its tooltip, balloon and menu as one line (\"no icon\" while\n"
           "                        none is shown)\n"
           "  click | double-click | context-menu\n"
           "                        on the icon\n"
           "  balloon-click | balloon-timeout | balloon-close\n"
           "                        on the balloon shown\n"
           "  menu <id>             chooses the command <id> in the context menu, which it opens when\n"
           "                        none is open (also while no icon is shown)\n"
           "  menu dismiss          closes the open menu without a choice\n";
}

bool StartControlChannel(HeadlessShell& shell, std::string* problem) {
    // Cleared first because false with an empty problem has its own meaning: another process
    // already serves the socket.
    problem->clear();
    std::string folder;
    if (!PrepareFolder(&folder)) {
        *problem = "the folder " + LocationPath(Location::Shell) + " cannot be used: " + std::strerror(errno);
        return false;
    }
    const std::string path = folder + "/control.sock";
    sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        *problem = "the path " + path + " is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    auto failed = [&](const char* step) {
        *problem = path + ": " + step + ": " + std::strerror(errno);
        return false;
    };
    ScopedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return failed("socket");
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A socket left by a process that ended is taken over; a live one is left alone.
        if (errno != EADDRINUSE) return failed("bind");
        if (SomeoneServes(address)) return false;
        if (unlink(path.c_str()) != 0) return failed("unlink");
        if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind");
    }
    struct stat st;
    if (listen(listener.Get(), 8) != 0) return failed("listen");
    // Records which file was bound, before the exit handler is registered, so that
    // RemoveServedSocket can recognise it.
    if (lstat(path.c_str(), &st) != 0) return failed("lstat");
    {
        Served& served = ServedSocket();
        std::lock_guard<std::mutex> lock(served.mutex);
        served.path = path;
        served.dev = st.st_dev;
        served.ino = st.st_ino;
    }
    // Registered only once the socket is listening, so a start that failed leaves no handler
    // behind.
    std::atexit(RemoveServedSocket);
    // The serving thread keeps the listener for the rest of the process.
    std::thread(Serve, listener.Release(), &shell).detach();
    return true;
}

bool SendControlCommand(const std::string& command, std::string* reply, DWORD timeoutMs) {
    sockaddr_un address;
    if (!MakeAddress(ControlSocketPath(), &address)) {
        *reply = "the control socket's path is too long";
        return false;
    }
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *reply = std::strerror(errno);
        return false;
    }
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *reply = "no notifier serves " + ControlSocketPath();
        return false;
    }
    WriteAll(fd.Get(), command + "\n");
    // Blocks the caller for the reply. The timeout has to allow for a menu command, which may
    // itself wait kMenuWaitMs on the serving side.
    bool ok = ReadLine(fd.Get(), reply, static_cast<int>(timeoutMs));
    fd.Reset();
    // Replaces any partial reply, so the text handed back on failure is a reason and not half an
    // answer.
    if (!ok) *reply = "no answer";
    return ok;
}

}  // namespace shell
}  // namespace platform
