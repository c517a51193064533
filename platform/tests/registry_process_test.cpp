// The registry between processes: changes are seen at once, concurrent writers lose nothing,
// readers never see a half-written hive and a writer killed half-way leaves the previous hive.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/base/sandbox.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

const wchar_t kKey[] = L"Software\\Shared";

// Opens the key or creates it, so no process depends on another having made it first. Null means
// failure, which the child programs turn into exit code 10.
HKEY OpenShared() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

LSTATUS SetDword(HKEY key, const std::wstring& name, DWORD value) {
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// A value of another type or length is an error even when the query succeeded, so callers compare
// only real DWORDs.
LSTATUS GetDword(HKEY key, const std::wstring& name, DWORD& value) {
    DWORD size = 4, type = 0;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (status == ERROR_SUCCESS && (type != REG_DWORD || size != 4)) return ERROR_INVALID_DATA;
    return status;
}

// Widens byte by byte, which is right only for ASCII; the names passed here are ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Looks every 10 ms and gives up once the sleeps add up to the timeout.
bool WaitForFile(const std::string& path, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// args: prefix, count. Writes prefix-0 .. prefix-(count-1) = i.
ORVO_TEST_CHILD(RegistryWriteMany) {
    HKEY key = OpenShared();
    if (!key) return 10;
    const int count = std::atoi(args.at(1).c_str());
    // The prefix keeps the names of concurrent writers apart, so every write must add a value and
    // none may replace another's.
    for (int i = 0; i < count; ++i) {
        if (SetDword(key, Wide(args.at(0) + "-" + std::to_string(i)), static_cast<DWORD>(i)) != ERROR_SUCCESS) {
            return 11;
        }
    }
    RegCloseKey(key);
    return 0;
}

// args: name, value. Waits until the value holds the given number.
ORVO_TEST_CHILD(RegistryAwaitValue) {
    HKEY key = OpenShared();
    if (!key) return 10;
    const DWORD expected = static_cast<DWORD>(std::atoi(args.at(1).c_str()));
    // About 30 seconds of polling. A failed read counts as "not yet", since the value may not have
    // been written so far.
    for (int i = 0; i < 3000; ++i) {
        DWORD value = 0;
        if (GetDword(key, Wide(args.at(0)), value) == ERROR_SUCCESS && value == expected) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 12;
}

// args: name, value.
ORVO_TEST_CHILD(RegistrySetValue) {
    HKEY key = OpenShared();
    if (!key) return 10;
    return SetDword(key, Wide(args.at(0)), static_cast<DWORD>(std::atoi(args.at(1).c_str()))) == ERROR_SUCCESS ? 0 : 11;
}

// args: marker file. Writes "during" but stops for good once its temporary hive is flushed.
ORVO_TEST_CHILD(RegistryStallBeforeRename) {
    HKEY key = OpenShared();
    if (!key) return 10;
    const std::string marker = args.at(0);
    // At the stage "written" the new hive is complete in its temporary file but has not replaced
    // the old one. The marker tells the parent that this point is reached; pause is looped because
    // it returns after a handled signal.
    platform::SetRegistryWriteHook([marker](const char* stage) {
        if (std::string(stage) == "written") {
            orvo_test::WriteFileBytes(marker, "x");
            for (;;) pause();
        }
    });
    SetDword(key, L"during", 1);
    // Reached only if the write came back without stalling, which makes the parent's check of the
    // exit code fail.
    return 13;
}

// args: final value. Reads "counter" until it reaches the final value; it must never go back
// and every read must succeed.
ORVO_TEST_CHILD(RegistryFollowCounter) {
    HKEY key = OpenShared();
    if (!key) return 10;
    const DWORD last = static_cast<DWORD>(std::atoi(args.at(0).c_str()));
    DWORD seen = 0;
    // Unlike the awaiting child, this one allows no failed read. Exit code 20 means a failed read,
    // 21 a value older than one already seen, 22 that the final value never came.
    for (int i = 0; i < 200000; ++i) {
        DWORD value = 0;
        LSTATUS status = GetDword(key, L"counter", value);
        if (status != ERROR_SUCCESS) return 20;
        if (value < seen) return 21;
        seen = value;
        if (seen == last) return 0;
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 22;
}

class RegistryProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        // The hive file goes before the key is opened, so each test begins with a new hive. The
        // hook is cleared too, as it is state of the whole process.
        unlink(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str());
        platform::SetRegistryWriteHook(nullptr);
        key_ = OpenShared();
        ASSERT_NE(key_, nullptr);
    }
    void TearDown() override { RegCloseKey(key_); }
    HKEY key_ = nullptr;
};

TEST_F(RegistryProcesses, EachSideSeesTheOtherSidesWrites) {
    ASSERT_EQ(SetDword(key_, L"v", 1), ERROR_SUCCESS);
    DWORD value = 0;
    ASSERT_EQ(GetDword(key_, L"v", value), ERROR_SUCCESS);  // this process has the hive cached now

    // The value is changed behind this process's back; the next read must notice that the cached
    // hive is out of date.
    auto writer = orvo_test::ChildProcess::Start("RegistrySetValue", {"v", "2"});
    ASSERT_EQ(writer.Wait(), 0);
    ASSERT_EQ(GetDword(key_, L"v", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);

    auto reader = orvo_test::ChildProcess::Start("RegistryAwaitValue", {"v", "3"});
    // Gives the reader time to see the old value first. The outcome does not depend on it, because
    // the reader polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(SetDword(key_, L"v", 3), ERROR_SUCCESS);
    EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(RegistryProcesses, ConcurrentWritersLoseNothing) {
    const int writers = 4, perWriter = 40;
    std::vector<orvo_test::ChildProcess> children;
    for (int w = 0; w < writers; ++w) {
        children.push_back(
            orvo_test::ChildProcess::Start("RegistryWriteMany", {"w" + std::to_string(w), std::to_string(perWriter)}));
    }
    // This process writes at the same time.
    for (int i = 0; i < perWriter; ++i) ASSERT_EQ(SetDword(key_, L"parent-" + std::to_wstring(i), i), ERROR_SUCCESS);
    // The children are waited for only after this process's own writes, so the five writers can
    // overlap.
    for (auto& child : children) EXPECT_EQ(child.Wait(), 0);

    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Five writers with 40 names each make 200 values. A writer that saved a hive without
    // another's latest change would lower the count.
    EXPECT_EQ(values, static_cast<DWORD>((writers + 1) * perWriter));
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < perWriter; ++i) {
            // 99 lies outside the written range 0 to 39, so it cannot pass for a value that was
            // read.
            DWORD value = 99;
            const std::wstring name = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i);
            ASSERT_EQ(GetDword(key_, name, value), ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(i));
        }
    }
}

TEST_F(RegistryProcesses, WriterKilledHalfWayLeavesThePreviousHive) {
    ASSERT_EQ(SetDword(key_, L"before", 1), ERROR_SUCCESS);
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    const std::string previous = orvo_test::ReadFileBytes(hive);
    orvo_test::TempDir dir;
    const std::string marker = dir.file("stalled");

    auto child = orvo_test::ChildProcess::Start("RegistryStallBeforeRename", {marker});
    // Killing the child before the marker exists would prove nothing, as it might not have begun
    // to write.
    ASSERT_TRUE(WaitForFile(marker, 30000));
    child.Kill(9);
    // Wait reports death by a signal as 128 plus its number, here 137.
    EXPECT_EQ(child.Wait(), 128 + 9);

    EXPECT_EQ(orvo_test::ReadFileBytes(hive), previous);
    DWORD value = 0;
    EXPECT_EQ(GetDword(key_, L"during", value), ERROR_FILE_NOT_FOUND);
    // The dead writer's lock is gone and its leftover temporary file does not matter.
    ASSERT_EQ(SetDword(key_, L"after", 1), ERROR_SUCCESS);
    // A separate process confirms that the write made after the kill reached the file and not only
    // this process's copy.
    auto reader = orvo_test::ChildProcess::Start("RegistryAwaitValue", {"after", "1"});
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(GetDword(key_, L"before", value), ERROR_SUCCESS);
    EXPECT_EQ(GetDword(key_, L"during", value), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryProcesses, ReaderNeverSeesATornOrStaleHive) {
    // Every version of the hive has the same size, so only inode and time tell them apart.
    const DWORD last = 150;
    ASSERT_EQ(SetDword(key_, L"counter", 0), ERROR_SUCCESS);
    // The counter already exists when the reader starts, so its very first read can succeed.
    auto reader = orvo_test::ChildProcess::Start("RegistryFollowCounter", {std::to_string(last)});
    // Each step replaces the hive while the reader is polling, which gives 150 chances to catch a
    // torn or outdated version.
    for (DWORD i = 1; i <= last; ++i) ASSERT_EQ(SetDword(key_, L"counter", i), ERROR_SUCCESS);
    EXPECT_EQ(reader.Wait(), 0);
}

}  // namespace
