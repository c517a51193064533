#include "platform/shell/control_channel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/sandbox.h"
#include "platform/shell/headless_shell.h"

namespace platform {
namespace shell {
namespace {

const size_t kMaxCommand = 256;
// Generous: a loaded machine may hold a client back between its connect and its command, or the
// window's thread before it opens the menu. Both stay below the client's wait for the reply.
const int kCommandWaitMs = 10000;
const DWORD kMenuWaitMs = 10000;

struct Served {
    std::mutex mutex;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

Served& ServedSocket() {
    static Served* served = new Served;
    return *served;
}

// The shell folder, private to this user.
bool PrepareFolder(std::string* folder) {
    *folder = LocationPath(Location::Shell);
    if (!EnsureDirectory(*folder, 0700)) return false;
    struct stat st;
    if (lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return (st.st_mode & 077) == 0 || chmod(folder->c_str(), 0700) == 0;
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SomeoneServes(const sockaddr_un& address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Reads up to a line feed within timeoutMs.
bool ReadLine(int fd, std::string* line, int timeoutMs) {
    line->clear();
    char c;
    while (line->size() <= kMaxCommand) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool SamePeerUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

void Serve(int listener, HeadlessShell* shell) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string command;
        if (!SamePeerUser(fd)) {
            WriteAll(fd, "error not the same user\n");
        } else if (ReadLine(fd, &command, kCommandWaitMs)) {
            WriteAll(fd, ExecuteControlCommand(*shell, command) + "\n");
        } else {
            WriteAll(fd, "error no command\n");
        }
        close(fd);
    }
}

void RemoveServedSocket() {
    Served& served = ServedSocket();
    std::lock_guard<std::mutex> lock(served.mutex);
    struct stat st;
    if (!served.path.empty() && lstat(served.path.c_str(), &st) == 0 && st.st_dev == served.dev &&
        st.st_ino == served.ino) {
        unlink(served.path.c_str());
    }
}

bool ParseId(const std::string& text, UINT_PTR* id) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *id = static_cast<UINT_PTR>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

std::string Reply(bool ok, const std::string& error) { return ok ? "ok" : "error " + error; }

std::string ChooseMenu(HeadlessShell& shell, const std::string& argument) {
    UINT_PTR id = 0;
    if (argument != "dismiss" && !ParseId(argument, &id)) return "error menu takes a command id or dismiss";
    std::string error;
    if (!shell.Snapshot().menuOpen) {
        if (id == 0) return "error no menu is open";
        if (!shell.Deliver(HeadlessShell::Event::ContextMenu, &error)) return "error " + error;
        if (!shell.WaitForMenu(kMenuWaitMs)) return "error the menu did not open";
    }
    return Reply(shell.ChooseMenuItem(id, &error), error);
}

}  // namespace

std::string ControlSocketPath() { return LocationPath(Location::Shell) + "/control.sock"; }

std::string ExecuteControlCommand(HeadlessShell& shell, const std::string& command) {
    std::string error;
    using Event = HeadlessShell::Event;
    struct Named {
        const char* name;
        Event event;
    };
    static const Named events[] = {
        {"click", Event::Click},
        {"double-click", Event::DoubleClick},
        {"context-menu", Event::ContextMenu},
        {"balloon-click", Event::BalloonClick},
        {"balloon-timeout", Event::BalloonTimeout},
        {"balloon-close", Event::BalloonClose},
    };
    for (const Named& named : events) {
        if (command == named.name) return Reply(shell.Deliver(named.event, &error), error);
    }
    if (command == "state") return "ok " + shell.StateLine();
    if (command.compare(0, 5, "menu ") == 0) return ChooseMenu(shell, command.substr(5));
    return "error unknown command";
}

bool StartControlChannel(HeadlessShell& shell) {
    std::string folder;
    if (!PrepareFolder(&folder)) return false;
    const std::string path = folder + "/control.sock";
    sockaddr_un address;
    if (!MakeAddress(path, &address)) return false;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A socket left by a process that ended is taken over; a live one is left alone.
        if (errno != EADDRINUSE || SomeoneServes(address) || unlink(path.c_str()) != 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(listener);
            return false;
        }
    }
    struct stat st;
    if (listen(listener, 8) != 0 || lstat(path.c_str(), &st) != 0) {
        close(listener);
        return false;
    }
    {
        Served& served = ServedSocket();
        std::lock_guard<std::mutex> lock(served.mutex);
        served.path = path;
        served.dev = st.st_dev;
        served.ino = st.st_ino;
    }
    std::atexit(RemoveServedSocket);
    std::thread(Serve, listener, &shell).detach();
    return true;
}

bool SendControlCommand(const std::string& command, std::string* reply, DWORD timeoutMs) {
    sockaddr_un address;
    if (!MakeAddress(ControlSocketPath(), &address)) {
        *reply = "the control socket's path is too long";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *reply = std::strerror(errno);
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *reply = "no notifier serves " + ControlSocketPath();
        close(fd);
        return false;
    }
    WriteAll(fd, command + "\n");
    bool ok = ReadLine(fd, reply, static_cast<int>(timeoutMs));
    close(fd);
    if (!ok) *reply = "no answer";
    return ok;
}

}  // namespace shell
}  // namespace platform
