// The scoped owners: each closes what it holds exactly once, at the end of its scope, and gives
// it up on Release or a move.
#include "platform/base/scoped_handle.h"

#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/files/change_notification.h"
#include "platform/files/crt_files.h"
#include "platform/files/find.h"
#include "platform/kernel/sync.h"
#include "platform/network/sockets.h"
#include "platform/registry/registry.h"
#include "tests/support/last_error.h"

namespace {

using platform::ScopedFd;
using platform::ScopedHandle;
using platform::ScopedHKey;

// The event is never signalled, so a wait of 0 on it times out. IsOpen counts that as open, and
// only a failed wait as closed.
HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// True while the handle is in the process's table.
bool IsOpen(HANDLE handle) { return WaitForSingleObject(handle, 0) != WAIT_FAILED; }

// Reading the descriptor's flags changes nothing and fails once the number is closed.
bool FdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ScopedHandle, ClosesAtTheEndOfItsScope) {
    HANDLE raw = NewEvent();
    {
        ScopedHandle owner(raw);
        EXPECT_TRUE(owner.IsValid());
        EXPECT_EQ(owner.Get(), raw);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));
    // The raw value is kept outside the owner so that it can be tried again. No other handle is
    // made in between, which could otherwise take the same value.
    EXPECT_FALSE(CloseHandle(raw));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

// Win32 calls report failure with either value, depending on the call, so the owner must treat
// both as empty.
TEST(ScopedHandle, NullAndInvalidHandleValueHoldNothing) {
    for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        ScopedHandle owner(none);
        EXPECT_FALSE(owner);
    }
    ScopedHandle empty;
    EXPECT_EQ(empty.Get(), nullptr);
}

TEST(ScopedHandle, MoveHandsOverAndReleaseGivesUp) {
    HANDLE raw = NewEvent();
    ScopedHandle first(raw);
    // The source must be left empty, or both owners would close the same handle.
    ScopedHandle second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
    ScopedHandle third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), raw);
    EXPECT_EQ(third.Release(), raw);
    EXPECT_FALSE(third);
    EXPECT_TRUE(IsOpen(raw));  // released, not closed
    // After Release the closing falls to the caller; success here also shows that none of the
    // three owners had closed it.
    EXPECT_TRUE(CloseHandle(raw));
}

TEST(ScopedHandle, ResetClosesTheOldOneAndTakesTheNew) {
    HANDLE a = NewEvent(), b = NewEvent();
    ScopedHandle owner(a);
    // Reset closes the handle held before and owns the new one; without an argument it closes and
    // leaves the owner empty.
    owner.Reset(b);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
    owner.Reset();
    EXPECT_FALSE(IsOpen(b));
    EXPECT_FALSE(owner);
}

TEST(ScopedHKey, ReceivesAnOpenedKeyAndClosesIt) {
    // The key is created first because RegOpenKeyExW opens only existing keys. This handle is
    // closed at once, so the one checked below is the owner's alone.
    HKEY created = nullptr;
    ASSERT_WIN32_OK(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Scoped", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &created, nullptr));
    RegCloseKey(created);
    HKEY raw = nullptr;
    {
        ScopedHKey key;
        // Receive passes the empty owner's own storage as the output parameter, so the opened key
        // is owned as soon as the call returns.
        ASSERT_WIN32_OK(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Scoped", 0, KEY_READ, key.Receive()));
        raw = key.Get();
        ASSERT_NE(raw, nullptr);
        DWORD values = 7;
        // A query that succeeds shows the key is open inside the scope, so the error after it
        // comes from the owner's close.
        EXPECT_WIN32_OK(RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                         nullptr, nullptr, nullptr));
    }
    EXPECT_WIN32_ERROR(ERROR_INVALID_HANDLE, RegCloseKey(raw));
}

TEST(ScopedFd, ClosesTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        ScopedFd read(fds[0]);
        // Moving an int only copies it, so fds[1] still has the number for the check after the
        // scope.
        ScopedFd write(std::move(fds[1]));
        EXPECT_TRUE(FdIsOpen(fds[0]));
    }
    EXPECT_FALSE(FdIsOpen(fds[0]));
    EXPECT_FALSE(FdIsOpen(fds[1]));
    ScopedFd none;
    // Empty is -1 and not 0, since 0 is a valid descriptor.
    EXPECT_EQ(none.Get(), -1);
    EXPECT_FALSE(none);
}

TEST(ScopedCrtFile, ClosesTheStreamOrHandsItOver) {
    // The file is written under one owner and read under the next, so its contents show that the
    // first stream was closed properly.
    const std::wstring path = platform::Utf8ToUtf16(platform::SandboxRoot() + "/scoped_crt_file");
    {
        platform::ScopedCrtFile file(_wfopen(path.c_str(), L"wb"));
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fputs("kept", file.Get()), 1);
    }  // the close writes the buffered bytes back
    platform::ScopedCrtFile file(_wfopen(path.c_str(), L"rb"));
    ASSERT_TRUE(file);
    char read[8] = {};
    // Eight bytes are asked for and four arrive, so the file holds just the text. The zeroed
    // buffer supplies the terminator for the comparison below.
    EXPECT_EQ(std::fread(read, 1, sizeof read, file.Get()), 4u);
    EXPECT_STREQ(read, "kept");
    // A released stream must be closed by hand.
    EXPECT_EQ(std::fclose(file.Release()), 0);
    EXPECT_FALSE(file);
    // The path goes through a regular file as if it were a folder, so the open fails and the owner
    // gets a null stream, which counts as empty.
    EXPECT_FALSE(platform::ScopedCrtFile(_wfopen((path + L"/missing").c_str(), L"rb")));
}

TEST(ScopedSocket, ClosesTheSocket) {
    WSADATA data;
    // Winsock must be started before a socket is made, and is cleaned up only after the last
    // socket call.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(raw, INVALID_SOCKET);
    { platform::ScopedSocket owner(raw); }
    EXPECT_EQ(closesocket(raw), SOCKET_ERROR);  // already closed
    platform::ScopedSocket none;
    EXPECT_EQ(none.Get(), INVALID_SOCKET);
    WSACleanup();
}

TEST(ScopedFindHandle, ClosesTheSearch) {
    WIN32_FIND_DATAW found;
    const std::string settings = platform::LocationPath(platform::Location::Settings);
    ASSERT_TRUE(platform::EnsureDirectory(settings));
    const std::wstring folder = platform::Utf8ToUtf16(settings);
    // Gives the search something to match; FindFirstFileW returns no handle when nothing does.
    ScopedHandle file(CreateFileW((folder + L"/found.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    HANDLE raw = FindFirstFileW((folder + L"/*.txt").c_str(), &found);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    { platform::ScopedFindHandle search(raw); }
    // An open search would also return false once its matches ran out, but with
    // ERROR_NO_MORE_FILES. The error checked next is what proves the search was closed.
    EXPECT_FALSE(FindNextFileW(raw, &found));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    platform::ScopedFindHandle none;
    // An empty search is INVALID_HANDLE_VALUE, the value FindFirstFileW returns on failure, and
    // not null as in ScopedHandle.
    EXPECT_EQ(none.Get(), INVALID_HANDLE_VALUE);
}

TEST(ScopedChangeNotification, ClosesTheWatch) {
    const std::string settings = platform::LocationPath(platform::Location::Settings);
    // The folder must exist before it can be watched.
    ASSERT_TRUE(platform::EnsureDirectory(settings));
    HANDLE raw =
        FindFirstChangeNotificationW(platform::Utf8ToUtf16(settings).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    { platform::ScopedChangeNotification watch(raw); }
    // Asking for the next change needs a live watch, so the invalid handle error shows that the
    // owner closed it.
    EXPECT_FALSE(FindNextChangeNotification(raw));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    platform::ScopedChangeNotification none;
    EXPECT_FALSE(none);
}

}  // namespace
