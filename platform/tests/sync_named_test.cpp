// Named events and mutexes: namespaces, lifetime, security and behaviour across real processes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/base/scoped_handle.h"
#include "platform/security/security.h"
#include "platform/kernel/scoped_mapping.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_internal.h"
#include "platform/base/utf.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/test_handles.h"
#include "tests/support/last_error.h"
#include "tests/support/temp_dir.h"

using orvo_test::ChildProcess;
using orvo_test::Exists;
using orvo_test::W;

namespace {

using orvo_test::Handle;

// A link is judged by its own mode, because lstat does not follow it. The mask keeps the sticky,
// setuid and setgid bits beside the nine permission bits, so 01777 and 0777 compare as different.
// A path that cannot be examined gives 0, which fails every comparison with a real mode here.
unsigned Mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Security attributes whose descriptor carries a NULL DACL, which grants access to everyone. sa
// points at the sd of the same object, so an instance has to stay alive for the calls it is passed
// to, and a copy would still point into the original.
struct NullDacl {
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{};
    NullDacl() {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        // TRUE says that a DACL is present, and the null pointer that it is the unrestricted one.
        // With FALSE the descriptor would carry no DACL and the default access would apply.
        SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
        sa = {sizeof(sa), &sd, FALSE};
    }
};

// The shared folder as root leaves it: root's, sticky and open to all.
void ExpectSharedFolderOfRoot(const std::string& folder) {
    struct stat st;
    // An ASSERT in this void helper returns from the helper, not from the test that called it. It
    // keeps the two checks below from reading an unfilled st.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// Lets other users reach the sandbox's global folder (only folders inside the sandbox are
// changed; the sandbox must lie in folders that others may pass through). Why not, or "".
std::string OpenGlobalFolderToOthers() {
    // The callers start children that switch to another uid, which takes root. A non-empty result
    // is used as the reason for skipping, so an ordinary user's run reports a skip instead of a
    // failure.
    if (geteuid() != 0) return "needs root to run a child as another user";
    const std::string root = platform::SandboxRoot();
    if (root.empty()) return "needs the test sandbox";
    std::string folder = platform::LocationPath(platform::Location::GlobalObjects);
    if (!platform::EnsureDirectory(folder)) return "no global folder";
    // Walks from the parent of the global folder up to the sandbox root, root included. With root
    // "/t/s" and folder "/t/s/a/g" it changes "/t/s/a" and "/t/s", then stops at "/t", which is
    // shorter than root. The global folder itself is left out, so its mode stays what the platform
    // layer gave it.
    for (std::string path = folder.substr(0, folder.find_last_of('/')); path.size() >= root.size();
         path = path.substr(0, path.find_last_of('/'))) {
        struct stat st;
        // Adds search permission for group and others but no read permission: 0700 becomes 0711.
        // Another user can then reach a path it knows without being able to list the folders on
        // the way.
        if (lstat(path.c_str(), &st) == 0) chmod(path.c_str(), (st.st_mode & 07777) | 0011);
    }
    // Folders above the sandbox are examined and left unchanged. The walk ends when cutting the
    // last component leaves an empty string, as "/t" does.
    for (std::string path = root.substr(0, root.find_last_of('/')); !path.empty();
         path = path.substr(0, path.find_last_of('/'))) {
        struct stat st;
        // Uses stat where the loop above uses lstat: passing through a linked folder depends on
        // the permissions of the link's target.
        if (stat(path.c_str(), &st) != 0 || !(st.st_mode & 0001)) return path + " is closed to other users";
    }
    return std::string();
}

// ---- children ----

// args: event name. Waits for the event to be set, acknowledges, checks it was reset.
ORVO_TEST_CHILD(SyncFollowEvent) {
    // All four objects must already exist, since the child just opens them. Each failing step has
    // its own exit code, so the parent's check on the code shows where the sequence broke.
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, W(args[0]).c_str());
    HANDLE ack = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\follow-ack");
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\follow-go");
    HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\follow-done");
    if (!event || !ack || !go || !done) return 2;
    // The event is manual-reset, so this wait leaves it set. The time-out expected further down
    // can therefore come from nothing but the parent's ResetEvent.
    if (WaitForSingleObject(event, 30000) != WAIT_OBJECT_0) return 3;
    SetEvent(ack);
    // The parent sets this after its reset. Without the step, the poll below could run before the
    // reset and see the event still set.
    if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) return 4;
    if (WaitForSingleObject(event, 0) != WAIT_TIMEOUT) return 5;  // the parent reset it
    SetEvent(done);
    return 0;
}

// args: index. Creates "Local\raced" once "Local\race-go" is set; 10 when it created it, 11 when
// it opened it; holds it until "Local\race-release".
ORVO_TEST_CHILD(SyncRaceCreate) {
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\race-go");
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\race-release");
    // Every child has a done event of its own, so the parent can wait for all of them together and
    // knows that none is missing.
    HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, W("Local\\race-done-" + args[0]).c_str());
    if (!go || !release || !done) return 2;
    if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) return 3;
    // The request for initial ownership counts for the call that creates the mutex. A call that
    // finds it existing gets a handle without ownership, which is what tells the racers apart
    // below.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\raced");
    // Taken at once, before another call can overwrite it. It is the one sign of whether this call
    // created or opened the mutex.
    DWORD error = GetLastError();
    if (!mutex) return 4;
    bool created = error == ERROR_SUCCESS;
    // The creator owns it; the others do not.
    bool ownsIt = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    // Gives back just the acquisition made by the poll. The creator still owns the mutex once from
    // its creation, so the polls of slower children keep timing out.
    if (ownsIt) ReleaseMutex(mutex);
    // Two independent signs must agree: the last error says who created the mutex, the poll says
    // who owns it. A second creator, or an opener that was handed ownership, ends here.
    if (created != ownsIt) return 5;
    SetEvent(done);
    // Keeps the handle open until all children have reported. If the creator left early, the name
    // could vanish and a late child would rightly create it a second time.
    if (WaitForSingleObject(release, 30000) != WAIT_OBJECT_0) return 6;
    if (created) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return created ? 10 : 11;
}

// args: mutex name, "kill" or "exit". Takes the mutex, tells "Local\owner-ready", then hangs
// (killed by the parent) or ends without releasing.
ORVO_TEST_CHILD(SyncOwnMutex) {
    // The parent has made the mutex beforehand, so the TRUE has no effect and ERROR_ALREADY_EXISTS
    // is the expected outcome. Ownership comes from the wait that follows.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, W(args[0]).c_str());
    if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 3;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\owner-ready");
    if (!ready) return 4;
    // Sent after the mutex is taken. The parent starts its own wait on this signal and can then
    // count on finding the mutex owned.
    SetEvent(ready);
    // Keeps the process alive for the parent's SIGKILL. The bound lets the child end by itself if
    // that signal does not come.
    if (args[1] == "kill") std::this_thread::sleep_for(std::chrono::seconds(60));
    // Returns while still owning the mutex and with its handle open, which is the "exit" way of
    // abandoning it.
    return 0;
}

// Creates a set event and holds it until "Local\holder-quit".
ORVO_TEST_CHILD(SyncHoldEvent) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, L"Local\\held");
    // Insists on ERROR_SUCCESS, so that this process is really the creator. Had it opened an
    // existing event, the parent's test of outliving the creator would prove nothing.
    if (!event || GetLastError() != ERROR_SUCCESS) return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\holder-ready");
    HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\holder-quit");
    if (!ready || !quit) return 3;
    SetEvent(ready);
    return WaitForSingleObject(quit, 30000) == WAIT_OBJECT_0 ? 0 : 4;
}

// Creates objects and dies without any clean-up.
ORVO_TEST_CHILD(SyncCrashWithObjects) {
    // The event is set and the mutex below is owned. State carried over into a later object of
    // either name would therefore show.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, L"Local\\crash-event");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\crash-mutex");
    if (!event || !mutex) return 2;
    // SIGKILL cannot be caught, so no destructor, exit handler or handle close runs. The return
    // below is reached just if raising the signal failed.
    raise(SIGKILL);
    return 3;
}

// args: name. Reports the last error of creating an event under a mutex's name.
ORVO_TEST_CHILD(SyncCreateEventOnMutex) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, W(args[0]).c_str());
    if (event) return 1;
    return GetLastError() == ERROR_INVALID_HANDLE ? 0 : 2;
}

// Runs as another user (nobody) against the parent's global objects; returns a bit per failure.
ORVO_TEST_CHILD(SyncOtherUser) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Clearing the supplementary groups first keeps root's group memberships from opening
    // files to this user.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 1;
    int failures = 0;
    HANDLE shared = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\shared-event");
    if (!shared) {
        failures |= 2;
    } else {
        if (WaitForSingleObject(shared, 0) != WAIT_OBJECT_0) failures |= 4;  // the parent set it
        // Resetting and then polling shows that the handle really changes the shared state and
        // does not merely report success.
        if (!ResetEvent(shared)) failures |= 8;
        if (WaitForSingleObject(shared, 0) != WAIT_TIMEOUT) failures |= 8;
    }
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, L"Global\\shared-event");
    // Creating under an existing name must open the object even though it belongs to another user,
    // and must say so through the last error.
    if (!again || GetLastError() != ERROR_ALREADY_EXISTS) failures |= 16;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\shared-mutex");
    // The conditions run left to right, so the release is tried after a successful wait, when this
    // thread owns the mutex.
    if (!mutex || WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) {
        failures |= 32;
    }
    // Neither remove nor replace the creator's object.
    const std::string file = platform::sync_detail::NamedObjectFile(L"Global\\shared-event");
    // The global folder is sticky: an entry can be removed or renamed by the entry's owner, the
    // folder's owner or root. Write permission on the object's file does not help here.
    if (unlink(file.c_str()) == 0) failures |= 64;
    // Any user may add a file to the folder, so the rename has a source that exists. What has to
    // stop it is the sticky rule protecting the target.
    const std::string other = file + "-mine";
    std::ofstream(other) << "x";
    if (rename(other.c_str(), file.c_str()) == 0) failures |= 64;
    // After a refused rename the helper file is still there under its own name, and this user may
    // remove it as its owner.
    unlink(other.c_str());
    // The creator-only object stays closed to this user.
    HANDLE privateEvent = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\private-event");
    // The error has to be ERROR_ACCESS_DENIED. "Not found" would mean that the object was missing,
    // not that it was closed to this user.
    if (privateEvent || GetLastError() != ERROR_ACCESS_DENIED) failures |= 128;
    if (!shared || !SetEvent(shared)) failures |= 256;  // leave it set for the parent
    return failures;
}

// args: uid, "event" or "mutex", name, "hold" or "once". Runs as that user; creates the object
// with a NULL DACL (a mutex owned) and, with "hold", tells "Global\\as-user-ready" and keeps it
// until "Global\\as-user-quit". Returns 10 when it created the object, 11 when it opened it, 100 +
// the last error when creating failed.
ORVO_TEST_CHILD(SyncCreateAsUser) {
    const uid_t uid = static_cast<uid_t>(std::stoul(args[0]));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 1;
    NullDacl everyone;
    const std::wstring name = W(args[2]);
    // A created mutex starts owned and a created event starts set, so an observer in another
    // process can recognise the new object by its state.
    HANDLE object = args[1] == "mutex" ? CreateMutexW(&everyone.sa, TRUE, name.c_str())
                                       : CreateEventW(&everyone.sa, TRUE, TRUE, name.c_str());
    // Kept in a variable because the opens and the wait in the "hold" branch can change the last
    // error before it is needed for the exit code.
    const DWORD error = GetLastError();
    // The cap keeps the result at 250 or less, within the eight bits of an exit status.
    // ERROR_ACCESS_DENIED, which is 5, comes out as 105.
    if (!object) return static_cast<int>(100 + std::min<DWORD>(error, 150));
    if (args[3] == "hold") {
        // The signal events have to be global: the parent and this process run as different users,
        // and "Local\" leads to a folder private to one user.
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\as-user-ready");
        HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\as-user-quit");
        if (!ready || !quit) return 2;
        SetEvent(ready);
        if (WaitForSingleObject(quit, 30000) != WAIT_OBJECT_0) return 3;
    }
    return error == ERROR_ALREADY_EXISTS ? 11 : 10;
}

// args: name. 10 when creating the local event made it, 11 when it opened it.
ORVO_TEST_CHILD(SyncCreateLocal) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, W(args[0]).c_str());
    if (!event) return 2;
    // The handle is left open and goes with the process, so the answer describes the moment of the
    // call. A parent that holds the same event expects 11.
    return GetLastError() == ERROR_ALREADY_EXISTS ? 11 : 10;
}

// args: count. Adds count to the number in "counter" under "Local\\counter-mutex".
ORVO_TEST_CHILD(SyncCountUnderMutex) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\counter-mutex");
    if (!mutex) return 2;
    // The counter is a plain file with no locking of its own, so a correct sum depends entirely on
    // the mutex.
    const std::string file = platform::LocationPath(platform::Location::Temp) + "/counter";
    for (int i = 0, n = std::stoi(args[0]); i < n; ++i) {
        // The lock covers reading, adding and writing. If two processes both read 7 without it,
        // both would write 8 and one step would be lost.
        if (WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0) return 3;
        long value = 0;
        {
            // The inner block closes the reader before the file is truncated and written again.
            std::ifstream in(file);
            in >> value;
        }
        // The temporary stream is flushed and closed at the end of this statement, so the new
        // number is in the file before the mutex is released.
        std::ofstream(file, std::ios::trunc) << value + 1;
        if (!ReleaseMutex(mutex)) return 4;
    }
    return 0;
}

// ---- tests ----

// The bodies that hold in both namespaces run over "Local\" and "Global\".
class SyncNamespace : public ::testing::TestWithParam<const wchar_t*> {
protected:
    std::wstring Name(const wchar_t* name) const { return std::wstring(GetParam()) + name; }
};

// The name generator is needed because the parameters contain a backslash, which is not allowed in
// a test name.
INSTANTIATE_TEST_SUITE_P(Namespaces, SyncNamespace, ::testing::Values(L"Local\\", L"Global\\"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             // Converted to std::wstring so that the text is compared. Comparing
                             // the two const wchar_t pointers would compare addresses.
                             return std::wstring(info.param) == L"Local\\" ? "Local" : "Global";
                         });

TEST_P(SyncNamespace, CreateOrOpenSharesOneObject) {
    const std::wstring name = Name(L"shared");
    // Plants an unrelated error first. A create that succeeds without clearing the last error
    // would fail the check for ERROR_SUCCESS below.
    SetLastError(ERROR_ACCESS_DENIED);
    Handle first(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(first.Get(), nullptr);
    EXPECT_LAST_ERROR(ERROR_SUCCESS);
    // The later create's reset mode and initial state are ignored: the object exists.
    Handle second(CreateEventW(nullptr, FALSE, TRUE, name.c_str()));
    ASSERT_NE(second.Get(), nullptr);
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    // The second call asked for a set event, so a time-out shows that it joined the existing unset
    // one.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // manual reset, as created
    Handle opened(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_NE(opened.Get(), nullptr);
    // The third handle resets and the first one observes, so handles from creating and from
    // opening share one state.
    ResetEvent(opened);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
}

TEST(SyncNamed, OpenOfMissingObjectFails) {
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Local\\absent"), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\absent"), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    // Opening needs a name to look for. Creating differs: a null name there gives an unnamed
    // object.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
}

TEST(SyncNamed, NameOfAnotherKindFails) {
    Handle mutex(CreateMutexW(nullptr, FALSE, L"Local\\kind"));
    ASSERT_NE(mutex.Get(), nullptr);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Local\\kind"), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Local\\kind"), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    // The opposite direction under a second name: here the event exists and the mutex is refused.
    Handle event(CreateEventW(nullptr, TRUE, FALSE, L"Local\\kind2"));
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Local\\kind2"), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    // The refused calls must leave the mutex in place and usable under its name.
    Handle reopened(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\kind"));
    EXPECT_NE(reopened.Get(), nullptr);
    // Another process sees the kind from the object itself.
    EXPECT_EQ(ChildProcess::Start("SyncCreateEventOnMutex", {"Local\\kind"}).Wait(), 0);
}

TEST(SyncNamed, NamespacesAndNames) {
    // Names that could collide or leave their folder if they were used unchanged as file names:
    // different case, dots, slashes, a percent sign, letters outside ASCII. "%41" and "A" are both
    // listed because 0x41 is the code of "A", so an escape that left the percent sign alone could
    // confuse them.
    const std::vector<std::wstring> distinct = {
        L"Local\\n1",        L"Global\\n1",       L"Local\\N1",  L"Local\\..", L"Local\\.hidden",
        L"Local\\a/b",       L"Local\\../escape", L"Local\\%41", L"Local\\A",  L"Local\\\x0424\x0430\x0439\x043B",
        L"Local\\with space"};
    // All handles stay open until the test ends. Two names that led to one file would therefore
    // make the later create report ERROR_ALREADY_EXISTS.
    std::vector<std::unique_ptr<Handle>> handles;
    for (const auto& name : distinct) {
        handles.push_back(std::make_unique<Handle>(CreateEventW(nullptr, TRUE, FALSE, name.c_str())));
        ASSERT_NE(handles.back()->Get(), nullptr) << platform::Utf16ToUtf8(name);
        EXPECT_LAST_ERROR(ERROR_SUCCESS) << platform::Utf16ToUtf8(name);
        const std::string file = platform::sync_detail::NamedObjectFile(name);
        // 7 is the length of the prefix "Global\", backslash included.
        const std::string folder =
            platform::LocationPath(name.compare(0, 7, L"Global\\") == 0 ? platform::Location::GlobalObjects
                                                                        : platform::Location::LocalObjects);
        // The file must lie directly in its namespace folder. With a raw "../escape" or "a/b" the
        // last slash would fall elsewhere and the folders would differ.
        EXPECT_EQ(file.substr(0, file.find_last_of('/')), folder);
        EXPECT_TRUE(Exists(file));
    }
    // No prefix means "Local\".
    Handle plain(CreateEventW(nullptr, TRUE, FALSE, L"n1"));
    // "n1" meets the "Local\n1" that is still held in handles.
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);

    struct Bad {
        std::wstring name;
        DWORD error;
    };
    // In order: a second backslash after a known prefix, an unknown prefix, a prefix with nothing
    // after it, and a name of 300 characters.
    const Bad bad[] = {
        {L"Local\\a\\b", ERROR_PATH_NOT_FOUND},
        {L"Session\\1\\x", ERROR_PATH_NOT_FOUND},
        {L"Local\\", ERROR_INVALID_NAME},
        {L"Global\\" + std::wstring(300, L'x'), ERROR_FILENAME_EXCED_RANGE},
    };
    // Create and open must refuse a malformed name with the same error. In particular, the open
    // must not answer that the object was not found.
    for (const Bad& b : bad) {
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, b.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), b.error);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, b.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), b.error);
    }
}

TEST(SyncNamed, FoldersAndFilesCarryTheAccess) {
    NullDacl everyone;
    Handle shared(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\everyone"));
    Handle privateOne(CreateMutexW(nullptr, FALSE, L"Global\\private"));
    Handle local(CreateEventW(nullptr, TRUE, FALSE, L"Local\\mine"));
    ASSERT_TRUE(shared.Get() && privateOne.Get() && local.Get());
    EXPECT_EQ(Mode(platform::LocationPath(platform::Location::GlobalObjects)), 01777u);
    EXPECT_EQ(Mode(platform::LocationPath(platform::Location::LocalObjects)), 0700u);
    // A NULL DACL turns into read and write for everyone, whereas objects made without security
    // attributes stay with their owner at 0600, even in the global namespace.
    EXPECT_EQ(Mode(platform::sync_detail::NamedObjectFile(L"Global\\everyone")), 0666u);
    EXPECT_EQ(Mode(platform::sync_detail::NamedObjectFile(L"Global\\private")), 0600u);
    EXPECT_EQ(Mode(platform::sync_detail::NamedObjectFile(L"Local\\mine")), 0600u);
    // Handing the folder to another user takes root, and so does taking it back.
    if (geteuid() == 0) {
        // A global folder that a user made (and could remove others' objects from) is taken over.
        const std::string global = platform::LocationPath(platform::Location::GlobalObjects);
        ASSERT_EQ(chown(global.c_str(), 65534, 65534), 0);
        // Creating any object is what triggers the repair. The objects made above are still open
        // while the folder changes hands.
        Handle more(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\more"));
        EXPECT_NE(more.Get(), nullptr);
        ExpectSharedFolderOfRoot(global);
    }
}

TEST(SyncNamed, LocalFolderThatIsNotTheUsersOwnIsPassedOver) {
    const std::string folder = platform::LocationPath(platform::Location::LocalObjects);
    Handle first(CreateEventW(nullptr, TRUE, FALSE, L"Local\\x"));
    ASSERT_NE(first.Get(), nullptr);
    // Closes the object so that the create further down has to go through the folder again instead
    // of finding the event already there.
    first.Reset();
    // The user's own folder with a wider mode is made private again.
    chmod(folder.c_str(), 0777);
    Handle second(CreateEventW(nullptr, TRUE, FALSE, L"Local\\x"));
    EXPECT_NE(second.Get(), nullptr);
    EXPECT_EQ(Mode(folder), 0700u);
    second.Reset();
    // A link planted in its place, and (as root) a folder another user made first: another
    // private folder serves, the same for every process of the user.
    struct Case {
        const char* what;
        bool needsRoot;
        // undo has to restore exactly what plant changed, because the next case starts from the
        // same ordinary folder.
        std::function<void()> plant, undo;
    };
    const std::string moved = folder + ".moved";
    const Case cases[] = {
        {"a link", false,
         [&] {
             ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
             // The link leads to the user's own private folder, so following it would work. The
             // layer has to refuse it for being a link, not for what lies behind it.
             ASSERT_EQ(symlink(moved.c_str(), folder.c_str()), 0);
         },
         [&] {
             // unlink removes the link and not its target, which frees the name for moving the
             // real folder back.
             unlink(folder.c_str());
             rename(moved.c_str(), folder.c_str());
         }},
        {"another user's folder", true, [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); },
         [&] { chown(folder.c_str(), 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        c.plant();
        Handle mine(CreateEventW(nullptr, TRUE, FALSE, L"Local\\y"));
        EXPECT_NE(mine.Get(), nullptr);
        EXPECT_LAST_ERROR(ERROR_SUCCESS);
        // Asked after the create, while the obstacle is still in place, so the path shows the
        // folder that is now serving.
        const std::string file = platform::sync_detail::NamedObjectFile(L"Local\\y");
        EXPECT_NE(file.substr(0, file.find_last_of('/')), folder);
        EXPECT_EQ(Mode(file.substr(0, file.find_last_of('/'))), 0700u);
        // The file would be here if the planted link had been followed.
        EXPECT_FALSE(Exists(moved + "/y"));
        // The child works out the folder by itself. 11 means it arrived at the same substitute and
        // opened the parent's event; with a folder of its own it would have returned 10.
        EXPECT_EQ(ChildProcess::Start("SyncCreateLocal", {"Local\\y"}).Wait(), 11);
        mine.Reset();
        c.undo();
    }
}

TEST_P(SyncNamespace, ObjectLivesWhileAnyHandleIsOpen) {
    const std::wstring name = Name(L"life");
    const std::string file = platform::sync_detail::NamedObjectFile(name);
    Handle a(CreateEventW(nullptr, TRUE, TRUE, name.c_str()));
    Handle b(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    a.Reset();
    EXPECT_TRUE(Exists(file));
    // The object was created set through a. Closing a must neither destroy it nor change its state
    // while b remains.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    b.Reset();
    // Closing the last handle removes the file as well, so the following open fails as for a name
    // that was not used before.
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    // A new object of the name starts afresh.
    Handle c(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    EXPECT_LAST_ERROR(ERROR_SUCCESS);
    // The earlier object was set and this one is created unset, so a time-out shows that nothing
    // was carried over.
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
}

TEST(SyncNamed, AccessRightsOfOpenedHandles) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, L"Local\\rights"));
    Handle waitOnly(OpenEventW(SYNCHRONIZE, FALSE, L"Local\\rights"));
    Handle modifyOnly(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\rights"));
    ASSERT_TRUE(waitOnly.Get() && modifyOnly.Get());
    // A handle opened with SYNCHRONIZE alone may wait but not change the event; the modify-only
    // handle below is the mirror case.
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ResetEvent(waitOnly));
    EXPECT_TRUE(SetEvent(modifyOnly));
    EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    // Also confirms that the set through the modify-only handle reached the object and that the
    // refused reset did not.
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
    Handle mutex(CreateMutexW(nullptr, FALSE, L"Local\\rights-m"));
    Handle full(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Local\\rights-m"));
    // Acquired through one handle and released through the other: ownership lies with the thread
    // and the object, not with the handle used.
    EXPECT_EQ(WaitForSingleObject(full, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));  // the same object, owned by this thread
}

TEST(SyncNamed, SecondProcessSeesSetAndReset) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, L"Local\\follow"));
    Handle ack(CreateEventW(nullptr, FALSE, FALSE, L"Local\\follow-ack"));
    Handle go(CreateEventW(nullptr, FALSE, FALSE, L"Local\\follow-go"));
    Handle done(CreateEventW(nullptr, TRUE, FALSE, L"Local\\follow-done"));
    ChildProcess child = ChildProcess::Start("SyncFollowEvent", {"Local\\follow"});
    // Makes it likely that the child is already blocked when the event is set. The result does not
    // depend on it, since a manual-reset event stays set for a late waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(ack, 30000), WAIT_OBJECT_0);
    // Reset follows the acknowledgement, so the child cannot miss the set state, and precedes go,
    // so the child's poll cannot come too early.
    ResetEvent(event);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(child.Wait(), 0);
}

TEST(SyncNamed, CreationRaceHasExactlyOneCreator) {
    constexpr int kChildren = 5;
    for (int round = 0; round < 3; ++round) {
        // go and release are manual-reset, so one SetEvent lets all five children through. An
        // auto-reset event would wake one.
        Handle go(CreateEventW(nullptr, TRUE, FALSE, L"Local\\race-go"));
        Handle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\race-release"));
        std::vector<std::unique_ptr<Handle>> done;
        std::vector<HANDLE> doneHandles;
        std::vector<ChildProcess> children;
        for (int i = 0; i < kChildren; ++i) {
            std::wstring name = L"Local\\race-done-" + std::to_wstring(i);
            done.push_back(std::make_unique<Handle>(CreateEventW(nullptr, TRUE, FALSE, name.c_str())));
            doneHandles.push_back(done.back()->Get());
            children.push_back(ChildProcess::Start("SyncRaceCreate", {std::to_string(i)}));
        }
        // Lets the children start and block on go, so that their creates fall close together. A
        // child that comes later still passes, because go stays set.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetEvent(go);
        // Every child holds its handle before any lets go.
        ASSERT_EQ(WaitForMultipleObjects(kChildren, doneHandles.data(), TRUE, 30000), WAIT_OBJECT_0);
        SetEvent(release);
        int creators = 0, openers = 0;
        for (auto& child : children) {
            int rc = child.Wait();
            // Adds 1 when the code matches. A child that ended with a failure code counts in
            // neither sum, so the totals of 1 and 4 also show that all five succeeded.
            creators += rc == 10;
            openers += rc == 11;
        }
        EXPECT_EQ(creators, 1) << "round " << round;
        EXPECT_EQ(openers, kChildren - 1) << "round " << round;
        // Everyone closed it: gone.
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\raced"), nullptr);
    }
}

TEST(SyncNamed, OwnerThatEndsAbandonsTheMutex) {
    for (const char* how : {"kill", "exit"}) {
        // Created without an owner, so that the child can take it. This handle also keeps the
        // mutex in existence after the child has ended.
        Handle mutex(CreateMutexW(nullptr, FALSE, L"Local\\owned"));
        Handle ready(CreateEventW(nullptr, FALSE, FALSE, L"Local\\owner-ready"));
        ChildProcess child = ChildProcess::Start("SyncOwnMutex", {"Local\\owned", how});
        ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << how;
        // Starts with a value that differs from the expected result, so a waiter that stored
        // nothing is noticed.
        std::atomic<DWORD> result{0xDEAD};
        Handle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::thread waiter([&] {
            result = WaitForSingleObject(mutex, 60000);
            if (result == WAIT_ABANDONED_0) {
                // Owned now, once: a second wait is a plain recursive acquisition.
                if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) result = 0xBAD;
                // Two releases match the two acquisitions, the abandoned one and the recursive
                // one. They must come from this thread, as the owner, or the main thread's later
                // wait would time out.
                ReleaseMutex(mutex);
                ReleaseMutex(mutex);
            }
            SetEvent(finished);
        });
        // Gives the waiter time to block, so that the kill meets a sleeping wait and not one that
        // has yet to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::string(how) == "kill") {
            child.Kill(SIGKILL);
        }
        child.Wait();
        // The blocked waiter is woken by the owner's end, not by its own time running out.
        EXPECT_EQ(WaitForSingleObject(finished, 20000), WAIT_OBJECT_0) << how;
        waiter.join();
        EXPECT_EQ(result.load(), WAIT_ABANDONED_0) << how;
        // The abandonment is reported once. After the waiter's releases the mutex is an ordinary
        // free one again, hence WAIT_OBJECT_0 here.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << how;
        ReleaseMutex(mutex);
    }
}

TEST(SyncNamed, ObjectOutlivesItsCreatorProcess) {
    Handle ready(CreateEventW(nullptr, FALSE, FALSE, L"Local\\holder-ready"));
    Handle quit(CreateEventW(nullptr, TRUE, FALSE, L"Local\\holder-quit"));
    ChildProcess child = ChildProcess::Start("SyncHoldEvent");
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
    // Opened while the child still holds the event. After the child's exit there would be no
    // handle left and the name would be gone.
    Handle held(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Local\\held"));
    ASSERT_NE(held.Get(), nullptr);
    SetEvent(quit);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);
    // Asks for an unset event but joins the existing one, which shows that the name is still in
    // use with its creator gone.
    Handle again(CreateEventW(nullptr, TRUE, FALSE, L"Local\\held"));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    // Both handles have to go before the name disappears; closing held alone would leave the
    // object alive through again.
    held.Reset();
    again.Reset();
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Local\\held"), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
}

TEST(SyncNamed, CrashedProcessLeavesNothingStale) {
    ChildProcess child = ChildProcess::Start("SyncCrashWithObjects");
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. It confirms
    // that the child got as far as the raise.
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Local\\crash-event"), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\crash-mutex"), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    // The stale file was removed by the failed open.
    EXPECT_FALSE(Exists(platform::sync_detail::NamedObjectFile(L"Local\\crash-event")));

    // Creating over a stale file gives a fresh object.
    ChildProcess second = ChildProcess::Start("SyncCrashWithObjects");
    EXPECT_EQ(second.Wait(), 128 + SIGKILL);
    Handle mutex(CreateMutexW(nullptr, FALSE, L"Local\\crash-mutex"));
    EXPECT_LAST_ERROR(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // free, not abandoned
    ReleaseMutex(mutex);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, L"Local\\crash-event"));
    EXPECT_LAST_ERROR(ERROR_SUCCESS);
    // The dead process had created the event set, so finding it unset shows that the old state was
    // not taken over.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(SyncNamed, AnyUserMayUseButNotRemoveNullDaclObjects) {
    const std::string closed = OpenGlobalFolderToOthers();
    if (!closed.empty()) GTEST_SKIP() << closed;
    NullDacl everyone;
    // Created set, because the child first checks that it sees this state and then resets the
    // event itself.
    Handle shared(CreateEventW(&everyone.sa, TRUE, TRUE, L"Global\\shared-event"));
    Handle mutex(CreateMutexW(&everyone.sa, FALSE, L"Global\\shared-mutex"));
    Handle privateEvent(CreateEventW(nullptr, TRUE, FALSE, L"Global\\private-event"));
    ASSERT_TRUE(shared.Get() && mutex.Get() && privateEvent.Get());
    EXPECT_EQ(ChildProcess::Start("SyncOtherUser").Wait(), 0);
    // Looks from the creator's side: the child's attempts to remove and to replace the file must
    // have left it in place.
    EXPECT_TRUE(Exists(platform::sync_detail::NamedObjectFile(L"Global\\shared-event")));
    EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_OBJECT_0);  // set again by the other user
}

TEST(SyncNamed, StaleFilesOfAnotherUserAreTakenOver) {
    const std::string closed = OpenGlobalFolderToOthers();
    if (!closed.empty()) GTEST_SKIP() << closed;
    NullDacl everyone;
    // Both signal events need the NULL DACL, since the children that open them run as users other
    // than the parent.
    Handle ready(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\as-user-ready"));
    Handle quit(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\as-user-quit"));
    ASSERT_TRUE(ready.Get() && quit.Get());
    // What a process of user 65534 that died leaves: object files nobody holds, one private; and
    // a folder that user planted under an object's name.
    struct Left {
        const char* name;
        const char* kind;
        mode_t mode;
        bool folder;
    };
    const Left left[] = {{"Global\\left-private", "mutex", 0600, false},
                         {"Global\\left-shared", "event", 0666, false},
                         {"Global\\left-folder", "event", 0700, true}};
    for (const Left& l : left) {
        SCOPED_TRACE(l.name);
        const std::string file = platform::sync_detail::NamedObjectFile(W(l.name));
        if (l.folder) {
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        } else {
            // The content is filler and not state written by the layer, so the new object must
            // come from the creating call and not from what the file held.
            orvo_test::WriteFileBytes(file, std::string(4096, '\x5A'));
        }
        // Set explicitly because the umask may have narrowed the mode given when the file or
        // folder was made.
        ASSERT_EQ(chmod(file.c_str(), l.mode), 0);
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        // Another user makes the object anew and holds it; a third one opens that very object.
        ResetEvent(ready);
        // Both events are manual-reset and serve all three rounds. A quit left set would let the
        // next holder go at once, and a ready left set would let the parent run ahead of it.
        ResetEvent(quit);
        // Three users take part: 65534 owns the leftover, 65533 creates over it and 65532 opens
        // the result. The takeover thus has to work without being the leftover's owner.
        ChildProcess holder = ChildProcess::Start("SyncCreateAsUser", {"65533", l.kind, l.name, "hold"});
        ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << holder.Wait(0);
        // 11 shows that the second user joined the holder's object. 10 would mean that it had
        // replaced a live object as if it were stale.
        EXPECT_EQ(ChildProcess::Start("SyncCreateAsUser", {"65532", l.kind, l.name, "once"}).Wait(), 11);
        if (std::string(l.kind) == "mutex") {
            Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, W(l.name).c_str()));
            ASSERT_NE(mutex.Get(), nullptr);
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);  // the holder owns it
        } else {
            Handle event(OpenEventW(SYNCHRONIZE, FALSE, W(l.name).c_str()));
            ASSERT_NE(event.Get(), nullptr);
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // the holder made it set
        }
        SetEvent(quit);
        // 10 means that the holder created the object, so the leftover was not mistaken for an
        // existing one.
        EXPECT_EQ(holder.Wait(), 10);
    }
}

TEST(SyncNamed, SharedFolderIsTrustedOnlyAsTheLayerMakesIt) {
    const std::string folder = platform::LocationPath(platform::Location::GlobalObjects);
    NullDacl everyone;
    {
        // Made by the layer; then a link planted in its place is not followed.
        Handle made(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\trust"));
        ASSERT_NE(made.Get(), nullptr);
    }
    const std::string moved = folder + ".moved";
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    // The target is the folder the layer itself made, with the right owner and mode. The refusal
    // below is therefore due to the link alone.
    ASSERT_EQ(symlink(moved.c_str(), folder.c_str()), 0);
    // Unlike the local namespace, the global one has no substitute folder: all users must meet in
    // the same place, so the call fails.
    EXPECT_EQ(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\trust"), nullptr);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    unlink(folder.c_str());
    ASSERT_EQ(rename(moved.c_str(), folder.c_str()), 0);

    // The link case above runs for any user. From here on owners are changed and children run
    // under other uids, which needs root.
    const std::string closed = OpenGlobalFolderToOthers();
    if (!closed.empty()) GTEST_SKIP() << closed;
    // A folder another user made first (who could remove any object's file from it), or one that
    // is not sticky: other users do not use it.
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
    };
    // Each case breaks one condition and keeps the other: a sticky folder with the wrong owner,
    // then root's folder without the sticky bit.
    const Case cases[] = {{"made by user 65534", 65534, 01777}, {"not sticky", 0, 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        EXPECT_EQ(ChildProcess::Start("SyncCreateAsUser", {"65533", "mutex", "Global\\untrusted", "once"}).Wait(),
                  100 + static_cast<int>(ERROR_ACCESS_DENIED));
        // Root puts the folder right again.
        Handle repaired(CreateEventW(&everyone.sa, TRUE, FALSE, L"Global\\trust"));
        // The same folder is refused to an ordinary user but put right for root, which may change
        // its owner and mode.
        EXPECT_NE(repaired.Get(), nullptr);
        ExpectSharedFolderOfRoot(folder);
    }
    // The request refused in both cases now succeeds, so the refusals came from the state of the
    // folder and not from the user or the name.
    EXPECT_EQ(ChildProcess::Start("SyncCreateAsUser", {"65533", "mutex", "Global\\untrusted", "once"}).Wait(), 10);
}

// A namespace folder that cannot be made: the call says which and why; the next call that has
// its folder clears that.
TEST(SyncNamed, FolderThatCannotBeMadeIsNamedWithItsReason) {
    const std::string objects = platform::SandboxRoot() + "/objects";
    ASSERT_FALSE(objects.empty());
    orvo_test::RemoveTree(objects);
    // A plain file where the parent folder belongs makes both namespace folders impossible to
    // create, even for root, whom permissions would not stop.
    orvo_test::WriteFileBytes(objects, "");
    NullDacl everyone;
    const struct {
        const wchar_t* name;
        platform::Location location;
    } cases[] = {{L"Local\\blocked", platform::Location::LocalObjects},
                 {L"Global\\blocked", platform::Location::GlobalObjects}};
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::Utf16ToUtf8(c.name));
        EXPECT_EQ(CreateMutexW(&everyone.sa, FALSE, c.name), nullptr);
        // The message names the folder that was wanted, then the path that stood in the way, then
        // the system's text for the error. The two paths differ because the obstacle is the
        // parent.
        EXPECT_EQ(platform::NamedObjectProblem(), "the folder " + platform::LocationPath(c.location) +
                                                      " cannot be used: " + objects + ": Not a directory");
    }
    unlink(objects.c_str());
    for (const auto& c : cases) {
        Handle made(CreateMutexW(&everyone.sa, FALSE, c.name));
        EXPECT_NE(made.Get(), nullptr);
        // The successful call must clear the reason stored by the failures above, or a caller
        // would read an outdated one.
        EXPECT_EQ(platform::NamedObjectProblem(), "");
    }
}

TEST(SyncNamed, MutexExcludesAcrossProcesses) {
    // The counter's folder has to exist before the parent writes to it; the children open the file
    // without making the folder.
    platform::EnsureDirectory(platform::LocationPath(platform::Location::Temp));
    const std::string file = platform::LocationPath(platform::Location::Temp) + "/counter";
    std::ofstream(file) << 0;
    // Taken by the parent at creation, so that the children queue up behind it and start competing
    // together when it is released.
    Handle mutex(CreateMutexW(nullptr, TRUE, L"Local\\counter-mutex"));
    std::vector<ChildProcess> children;
    for (int i = 0; i < 3; ++i) children.push_back(ChildProcess::Start("SyncCountUnderMutex", {"150"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReleaseMutex(mutex);
    for (auto& child : children) EXPECT_EQ(child.Wait(), 0);
    long value = 0;
    std::ifstream(file) >> value;
    // Three children add 150 each, one at a time: 450. Any overlap between reading and writing
    // would lose a step and leave a smaller number.
    EXPECT_EQ(value, 450);
}

TEST(SyncNamed, PingPongLosesNoWakeup) {
    // The empty prefix stands for unnamed events, so the same exchange runs over both kinds.
    for (const wchar_t* prefix : {L"Local\\pp-", L""}) {
        std::wstring ping = *prefix ? std::wstring(prefix) + L"ping" : std::wstring();
        std::wstring pong = *prefix ? std::wstring(prefix) + L"pong" : std::wstring();
        // Auto-reset: a successful wait consumes the signal, so each round needs a fresh SetEvent
        // from the other side.
        Handle a(CreateEventW(nullptr, FALSE, FALSE, ping.empty() ? nullptr : ping.c_str()));
        Handle b(CreateEventW(nullptr, FALSE, FALSE, pong.empty() ? nullptr : pong.c_str()));
        constexpr int kRounds = 3000;
        std::atomic<int> echoed{0};
        std::thread echo([&] {
            for (int i = 0; i < kRounds; ++i) {
                // If a signal is lost the thread stops here. The main loop then gets no answer and
                // breaks as well, so the test ends with short counts instead of hanging.
                if (WaitForSingleObject(a, 30000) != WAIT_OBJECT_0) return;
                ++echoed;
                SetEvent(b);
            }
        });
        int answered = 0;
        for (int i = 0; i < kRounds; ++i) {
            // The next signal is sent after the previous answer has arrived, so two sets cannot
            // merge into one. 3000 rounds must therefore give exactly 3000 echoes and 3000
            // answers.
            SetEvent(a);
            if (WaitForSingleObject(b, 30000) != WAIT_OBJECT_0) break;
            ++answered;
        }
        echo.join();
        EXPECT_EQ(answered, kRounds);
        EXPECT_EQ(echoed.load(), kRounds);
    }
}

// Reads how often one thread has gone to sleep or yielded by itself, from the kernel's status file
// for that thread; -1 when there is no such line to read.
long VoluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests the start of the line, so "nonvoluntary_ctxt_switches:" does
        // not match. The label is 24 characters long, and stol skips the white space before the
        // number.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

TEST(SyncNamed, BlockedWaitMakesNoPeriodicWakeups) {
    Handle named(CreateEventW(nullptr, TRUE, FALSE, L"Local\\idle"));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<long> tid{0};
    std::atomic<DWORD> result{0xDEAD};
    // The wait without a bound is what is tested; the thread's join has one.
    orvo_test::BoundedThread waiter("the blocked wait", [&] {
        // The kernel's thread id is needed, since the folders under /proc/self/task are named by
        // it and not by the pthread handle. Storing it also tells the main thread that the waiter
        // is running.
        tid = syscall(SYS_gettid);
        HANDLE both[] = {named.Get(), stop.Get()};
        result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    });
    orvo_test::WaitUntil([&] { return tid.load() != 0; }, "waiting thread");
    // Lets the thread settle into its sleep, so that the switch made on going to sleep is counted
    // in before.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after = VoluntarySwitches(tid);
    EXPECT_GE(before, 0);
    // A wait that polled every 100 ms would add about 30 switches in the three seconds. One is
    // tolerated.
    EXPECT_LE(after - before, 1) << "the waiting thread woke up while nothing happened";
    // Ends the unbounded wait and shows that the long sleeper can still be woken; index 0 is the
    // named event.
    SetEvent(named);
    waiter.Join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(SyncNamed, WaitsBesideUnnamedEventsAndDescriptors) {
    Handle named(CreateEventW(nullptr, FALSE, FALSE, L"Local\\beside"));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE both[] = {named.Get(), stop.Get()};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(stop);
    });
    // The second entry is the unnamed event, so the result is index 1: a wait that includes a
    // named event must still be woken by an unnamed one.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0 + 1);
    setter.join();
    SetEvent(named);
    // Both events are signalled now, as stop is manual-reset and still set. The lowest index wins,
    // and this consumes the auto-reset named event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(platform::EventPollFd(named), -1);
    EXPECT_LAST_ERROR(ERROR_NOT_SUPPORTED);

    // A descriptor-only object with a named event: the named event still wakes the wait.
    class ReadEnd : public platform::WaitableObject {
    public:
        // Borrows the descriptor and does not close it; the test closes both ends of the pipe
        // itself.
        explicit ReadEnd(int fd) : fd_(fd) {}
        Outcome TryWait(bool) override {
            // Zero time-out, so this is a check and not a wait. It reads nothing from the pipe,
            // and the object stays signalled while data is there.
            pollfd p{fd_, POLLIN, 0};
            return poll(&p, 1, 0) == 1 ? Outcome::Signalled : Outcome::NotSignalled;
        }
        // Says that this object is not woken through a futex. The wait has to watch the descriptor
        // supplied below and the named event in one sleep.
        bool SleepsOnFutex() const override { return false; }
        void AddSleepSources(platform::SleepSources& s) override { s.descriptors.push_back(fd_); }

    private:
        int fd_;
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HANDLE reader = platform::InsertHandle(std::make_shared<ReadEnd>(fds[0]));
    HANDLE mixed[] = {reader, named.Get()};
    std::thread namedSetter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Opens the event anew by name, so the wake-up travels through the shared object and not
        // through the handle being waited on.
        Handle other(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\beside"));
        SetEvent(other);
    });
    // The pipe is still empty, so the named event at index 1 ends the wait and is consumed, which
    // leaves the pipe alone to satisfy the next one.
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 30000), WAIT_OBJECT_0 + 1);
    namedSetter.join();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 30000), WAIT_OBJECT_0);
    // The handle goes before the descriptors, so that no object is left referring to a closed or
    // reused number.
    CloseHandle(reader);
    close(fds[0]);
    close(fds[1]);
}

// An unmapped range is one msync refuses with ENOMEM.
bool Mapped(void* base, size_t size) { return msync(base, size, MS_ASYNC) == 0; }

TEST(ScopedMapping, SharesTheFileAndUnmapsWhenItGoes) {
    const long page = sysconf(_SC_PAGESIZE);
    platform::ScopedFd file(memfd_create("scoped-mapping", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    // A new memfd has length zero, and touching a mapped page beyond the end of the file raises
    // SIGBUS.
    ASSERT_EQ(ftruncate(file.Get(), page), 0);
    void* base = nullptr;
    {
        platform::ScopedMapping first = platform::MapSharedView(file.Get(), page);
        platform::ScopedMapping second = platform::MapSharedView(file.Get(), page);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_EQ(first.Get().size, static_cast<size_t>(page));
        // Written through one view and read through the other: both must map the same pages, which
        // a private mapping would not do.
        static_cast<char*>(first.Get().base)[7] = 'x';
        EXPECT_EQ(static_cast<char*>(second.Get().base)[7], 'x');
        // The bare address is kept to ask about the range after its owner has gone. It must not be
        // read or written then.
        base = first.Get().base;
        // Moving empties first and leaves the memory mapped. moved is now the one owner, so the
        // range is unmapped once, at the end of the block.
        platform::ScopedMapping moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(Mapped(base, page));
    }
    EXPECT_FALSE(Mapped(base, page));

    platform::ScopedMapping kept = platform::MapSharedView(file.Get(), page);
    ASSERT_TRUE(kept);
    // Release hands the range to the caller and leaves kept empty. The destructor then does
    // nothing, so the munmap below is needed to give the memory back.
    const platform::MappedView view = kept.Release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(Mapped(view.base, view.size));
    munmap(view.base, view.size);
}

TEST(ScopedMapping, FailedMapIsEmptyWithErrno) {
    // Cleared so that the EBADF checked at the end must come from the failed mapping and not from
    // an earlier call.
    errno = 0;
    platform::ScopedMapping none = platform::MapSharedView(-1, 4096);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Get().base, nullptr);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
