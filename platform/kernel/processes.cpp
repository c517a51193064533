/*
 * Starts child processes with posix_spawn behind the Windows process calls and follows them to
 * their end. CreateProcessW splits the command line, finds the program, spawns it and creates one
 * ChildState, shared by the returned handles and a detached thread running Reap. Reap blocks until
 * the child ends, stores the exit code under the mutex, and only then frees the pid and wakes the
 * waits. GetExitCodeProcess and TerminateProcess use the same state under that mutex.
 */
#include "platform/kernel/processes.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/ascii.h"
#include "platform/base/process.h"
#include "platform/base/scoped_handle.h"
#include "platform/kernel/sync.h"
#include "platform/base/text.h"
#include "platform/base/utf.h"

extern char** environ;

namespace {

using platform::IsBlank;

// What the reaper and the handles share about one child.
struct ChildState {
    // Set before the reaper thread starts and not changed afterwards, so it is read without the
    // mutex.
    pid_t pid = -1;
    platform::ScopedFd pidfd;
    std::mutex mutex;
    bool ended = false;             // under mutex; the child is reaped only after it is set
    bool terminated = false;        // under mutex
    DWORD terminateCode = 0;        // under mutex
    DWORD exitCode = STILL_ACTIVE;  // under mutex
    uint32_t endedWord = 0;         // 1 once ended (futex word of the waits)
};

class ProcessObject : public platform::WaitableObject {
public:
    explicit ProcessObject(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
    Outcome TryWait(bool) override {
        // The acquire load pairs with the release store in Reap, so a thread that sees 1 also sees
        // the final exit code. The argument is ignored: an ended process stays signalled, and a
        // wait takes nothing from it.
        return __atomic_load_n(&state_->endedWord, __ATOMIC_ACQUIRE) ? Outcome::Signalled : Outcome::NotSignalled;
    }
    void AddSleepSources(platform::SleepSources& sources) override {
        // A pidfd polls readable once the child ends, which may be just before Reap sets
        // endedWord. The wake is therefore only a hint, and TryWait decides.
        if (sources.preferDescriptors && state_->pidfd) {
            sources.descriptors.push_back(state_->pidfd.Get());
        } else {
            // With 0 as the expected value the kernel refuses to sleep if the word is already 1,
            // so an end between TryWait and the sleep is not missed.
            sources.futexes.push_back(platform::FutexSleep{&state_->endedWord, 0, false});
        }
    }
    const std::shared_ptr<ChildState>& state() const { return state_; }

private:
    std::shared_ptr<ChildState> state_;
};

// Waits for the child to end, notes its exit code and reaps it.
void Reap(std::shared_ptr<ChildState> state) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    int rc;
    // WNOWAIT leaves the child a zombie, which keeps its pid from being reused while
    // TerminateProcess may still send a signal to it.
    while ((rc = waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT)) == -1 && errno == EINTR) {}
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (rc != 0) {
            // Reaped elsewhere (SIGCHLD ignored, say): the status is lost.
            state->exitCode = 0;
        } else if (state->terminated) {
            // The requested code replaces the real status; otherwise a child killed by SIGKILL (9)
            // would report 128 + 9 = 137.
            state->exitCode = state->terminateCode;
        } else if (info.si_code == CLD_EXITED) {
            state->exitCode = static_cast<DWORD>(info.si_status);
        } else {
            state->exitCode = 128u + static_cast<DWORD>(info.si_status);
        }
        state->ended = true;
    }
    int status = 0;
    // The pid is released here, after `ended` is set, so no later TerminateProcess call signals
    // it.
    while (waitpid(state->pid, &status, 0) == -1 && errno == EINTR) {}
    // Published last: whoever is woken finds the exit code in place and the child reaped.
    __atomic_store_n(&state->endedWord, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, &state->endedWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// stat follows symbolic links, so a link to a regular file counts, while a folder of the same name
// does not end the search. Execute permission is left to posix_spawn, whose error reaches the
// caller.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's OS path, "" when it is not found.
std::string FindProgram(const std::wstring& name) {
    std::string os = platform::OsPath(name);
    if (os.empty()) return std::string();
    std::vector<std::string> candidates{os};
    size_t slash = os.rfind('/');
    // Only the last path part decides about ".exe": "v1.2/tool" has no dot in "tool", so
    // "v1.2/tool.exe" is tried as well.
    std::string file = slash == std::string::npos ? os : os.substr(slash + 1);
    if (file.find('.') == std::string::npos) candidates.push_back(os + ".exe");

    // A name with a folder is tried only there; the search folders below are for bare names.
    if (slash != std::string::npos) {
        for (const std::string& c : candidates) {
            if (IsRegularFile(c)) return c;
        }
        return std::string();
    }
    std::vector<std::string> folders;
    std::string module = platform::OsPath(platform::ModulePath());
    size_t moduleSlash = module.rfind('/');
    if (moduleSlash != std::string::npos) folders.push_back(module.substr(0, moduleSlash));
    folders.push_back(".");
    if (const char* path = std::getenv("PATH")) {
        std::string all(path);
        size_t start = 0;
        for (;;) {
            size_t colon = all.find(':', start);
            std::string folder = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // An empty PATH entry means the current folder: "/bin::/usr/bin" gives "/bin", "." and
            // "/usr/bin".
            folders.push_back(folder.empty() ? "." : folder);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    // Folders form the outer loop, so "tool.exe" in an earlier folder wins over "tool" in a later
    // one.
    for (const std::string& folder : folders) {
        for (const std::string& c : candidates) {
            std::string full = folder + "/" + c;
            if (IsRegularFile(full)) return full;
        }
    }
    return std::string();
}

// Converts byte by byte, as each byte of this code page is a whole character, then joins the
// result into UTF-8.
std::string AnsiToUtf8(const char* text, size_t length) {
    std::wstring wide;
    for (size_t i = 0; i < length; ++i) {
        wide.push_back(platform::Cp1251ToWide(static_cast<unsigned char>(text[i])));
    }
    return platform::Utf16ToUtf8(wide);
}

// "name=value" strings of an environment block, up to its empty string.
std::vector<std::string> EnvironmentBlock(LPVOID block, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        const wchar_t* p = static_cast<const wchar_t*>(block);
        while (*p) {
            size_t n = std::wcslen(p);
            out.push_back(platform::Utf16ToUtf8(p, n));
            // Steps over the string and its terminator: after "A=1" n is 3 and p moves by 4. If it
            // then stands on another terminator, the block ends.
            p += n + 1;
        }
    } else {
        const char* p = static_cast<const char*>(block);
        while (*p) {
            size_t n = std::strlen(p);
            out.push_back(AnsiToUtf8(p, n));
            p += n + 1;
        }
    }
    return out;
}

// Builds the null-terminated pointer array that posix_spawn expects. The pointers lead into the
// strings' own buffers, so the vector must outlive the result and stay unchanged while it is used.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

std::shared_ptr<ProcessObject> LookupProcess(HANDLE handle) { return platform::LookupHandleAs<ProcessObject>(handle); }

}  // namespace

namespace platform {

// Reads the program name first, under its own simpler quoting rules, then the arguments one by
// one. A blank line gives an empty vector, and a quotation mark that is never closed runs to the
// end of the line.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> args;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) return args;

    // The program name: quotation marks group, backslashes are plain characters.
    std::wstring program;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
        if (line[i] == L'"') {
            quoted = !quoted;
        } else {
            program.push_back(line[i]);
        }
        ++i;
    }
    args.push_back(program);

    for (;;) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) break;
        std::wstring arg;
        quoted = false;
        while (i < n) {
            // Backslashes are counted first because their meaning depends on what follows the run.
            size_t slashes = 0;
            while (i < n && line[i] == L'\\') {
                ++slashes;
                ++i;
            }
            if (i < n && line[i] == L'"') {
                // Three backslashes and a quotation mark give one backslash and a literal mark;
                // two give one backslash, and the mark then opens or closes a quoted part.
                arg.append(slashes / 2, L'\\');
                if (slashes % 2) {
                    arg.push_back(L'"');
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    arg.push_back(L'"');  // "" inside quotes: a literal quotation mark
                    // Both marks are consumed and the quoted part goes on, so "a""b" is one
                    // argument, a"b.
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            // No quotation mark follows, so the backslashes are plain characters, as in
            // C:\dir\file.
            arg.append(slashes, L'\\');
            if (i >= n || (!quoted && IsBlank(line[i]))) break;
            arg.push_back(line[i]);
            ++i;
        }
        // Added even when empty, so that a bare "" on the line is passed on as an empty argument.
        args.push_back(arg);
    }
    return args;
}

// Escapes for the argument rules of SplitCommandLine. Its result does not suit the program name,
// where that function takes backslashes literally and would keep the doubled ones.
std::wstring QuoteCommandLineArgument(const std::wstring& argument) {
    // An empty argument must be quoted or it would vanish from the line. Backslashes alone need no
    // quoting, since they are special only before a quotation mark.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out(1, L'"');
    size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            // One backslash before a quotation mark becomes three: two are read back as one, and
            // the third makes the mark literal.
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        slashes = 0;
        out.push_back(c);
    }
    // The closing mark follows these, so they are doubled; a single one left at the end would turn
    // that mark into a literal character.
    out.append(slashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

}  // namespace platform

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW, LPPROCESS_INFORMATION processInformation) {
    std::vector<std::wstring> wideArgs =
        platform::SplitCommandLine(commandLine ? std::wstring(commandLine) : std::wstring());
    // applicationName only chooses the file to run; argv[0] still comes from the command line when
    // there is one.
    std::wstring programName =
        applicationName ? std::wstring(applicationName) : (wideArgs.empty() ? std::wstring() : wideArgs[0]);
    if (programName.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a command line the child still gets an argv[0].
    if (wideArgs.empty()) wideArgs.push_back(programName);
    std::string program = FindProgram(programName);
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string folder;
    if (currentDirectory) {
        folder = platform::OsPath(currentDirectory);
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    std::vector<std::string> args;
    for (const std::wstring& a : wideArgs) args.push_back(platform::Utf16ToUtf8(a));
    // Taken only after args is complete, because a growing vector would move the strings the
    // pointers lead to.
    std::vector<char*> argv = Pointers(args);
    std::vector<std::string> env;
    std::vector<char*> envp;
    // A block with no strings still gives a non-null envp holding only the terminator, so the
    // child starts with an empty environment rather than the caller's.
    if (environment) {
        env = EnvironmentBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
        envp = Pointers(env);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (!inheritHandles) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and an empty signal mask.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno, so err is what gets
    // translated below.
    int err =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        platform::SetLastErrorFromErrno(err);
        return FALSE;
    }

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    // Opened before the reaper thread starts, while the pid still belongs to this child. If this
    // fails, waits sleep on endedWord instead.
    state->pidfd.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    try {
        // The thread holds its own reference to the state, so closing the handles early neither
        // frees it nor stops the reaping.
        std::thread(Reap, state).detach();
    } catch (const std::exception&) {
        // No thread for the reaper: reap here, without blocking, what has ended already; the
        // child stays a zombie until this process ends otherwise.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
    }

    if (processInformation) {
        // Two separate objects share one state: both handles are signalled when the process ends,
        // and closing one leaves the other usable.
        processInformation->hProcess = platform::InsertHandle(std::make_shared<ProcessObject>(state));
        processInformation->hThread = platform::InsertHandle(std::make_shared<ProcessObject>(state));
        processInformation->dwProcessId = static_cast<DWORD>(pid);
        processInformation->dwThreadId = static_cast<DWORD>(pid);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The final code can be visible slightly before a wait on the handle succeeds, as Reap sets
// `ended` before endedWord. A child terminated with code 259 reads the same as a running one.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    std::shared_ptr<ProcessObject> object = LookupProcess(process);
    if (!object) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(object->state()->mutex);
    *exitCode = object->state()->ended ? object->state()->exitCode : STILL_ACTIVE;
    return TRUE;
}

// Returns once the signal is sent, not when the child is gone; wait on the handle for that.
BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    std::shared_ptr<ProcessObject> object = LookupProcess(process);
    if (!object) return FALSE;
    ChildState& state = *object->state();
    // Held until after kill, so Reap cannot set `ended` and release the pid in between.
    std::lock_guard<std::mutex> lock(state.mutex);
    // Not reaped before `ended` is set, so the pid is still this child's.
    if (state.ended) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The first caller's code is kept; a repeated call only sends the signal again.
    if (!state.terminated) {
        state.terminated = true;
        state.terminateCode = exitCode;
    }
    kill(state.pid, SIGKILL);
    return TRUE;
}

// Needs no lock, as the pid is fixed. It is still returned after the child has ended, when the
// system may have given the number to another process.
DWORD GetProcessId(HANDLE process) {
    std::shared_ptr<ProcessObject> object = LookupProcess(process);
    if (!object) return 0;
    return static_cast<DWORD>(object->state()->pid);
}
