/*
 * Checks the registry wrapper by storing values through the raw Reg calls and reading them back
 * through RegistryRead, RegistryWrite and the OrvoCommon key factories. Tests start from a reset
 * registry, and the flag that makes the machine part read-only is lifted after each one. Where the
 * log matters, a hive file is damaged on disk or rights are withheld, the failing calls run,
 * mostly in a child process, and the log files are then read and their records counted. The last
 * tests cover the lookup of the COM server path and the security attributes with a null DACL.
 */
#include "common/registry_access.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/log.h"
#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/base/sandbox.h"
#include "platform/security/security.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/registry_reset.h"

using OrvoCommon::RegistryRead;
using OrvoCommon::RegistryWrite;

namespace {

// Tests expect this key to be absent after the reset, so each one creates what it needs through
// RegistryWrite or SetRaw before it opens a reader.
const wchar_t kTestKey[] = L"Software\\Quillbrae\\Test";

// Gives the bytes of a wide string as a registry value stores them. The length comes from size(),
// so embedded NULs survive, and c_str() guarantees the one extra unit that withNul adds. With a
// four-byte wchar_t, L"abc" gives 16 bytes, or 12 without the NUL.
std::string WideBytes(const std::wstring& text, bool withNul = true) {
    return std::string(reinterpret_cast<const char*>(text.c_str()),
                       (text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t));
}

// Stores any type with any bytes, which the typed setters of RegistryWrite would not allow, and
// creates the key when it is missing. A failed ASSERT returns from this helper only, so the
// calling test runs on with the failure recorded.
void SetRaw(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type, const std::string& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Turns the outcome of a call into text, so that one EXPECT_EQ checks both that it threw and what
// it said. Only std::runtime_error is caught; an exception of another type leaves the helper and
// fails the test.
template <class F>
std::string ErrorText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// The read-only flag is set through a free function and would outlive the test that set it.
// Lifting it in TearDown, which gtest runs even after a failed ASSERT, keeps later tests able to
// create machine keys.
class CommonRegistry : public ::testing::Test {
protected:
    void SetUp() override { orvo_test::ResetRegistry(); }
    void TearDown() override { platform::SetRegistryMachineReadOnly(false); }
};

TEST_F(CommonRegistry, MissingKeyThrowsAndWriteCreatesIt) {
    EXPECT_EQ(ErrorText([] { RegistryRead r(HKEY_CURRENT_USER, kTestKey); }), "no registry key");
    // The reading factory for the current user does not create its key, unlike the machine one
    // tested further down.
    EXPECT_EQ(ErrorText([] { OrvoCommon::CreateRegKeyOrvoCommonCurrentUser(); }), "no registry key");
    {
        // Neither the test key nor "Deep" exists yet, so opening for writing has to create the
        // whole chain of parents.
        RegistryWrite w(HKEY_CURRENT_USER, std::wstring(kTestKey) + L"\\Deep\\Er");
        w.SetString(L"Name", L"значение");
        w.SetDWORD(L"Count", 0xDEADBEEF);
        // Every read works on a key opened for writing too.
        EXPECT_EQ(w.QueryString(L"name"), L"значение");
        // Value names are matched without regard to case, and the top bit of the number must
        // survive the round trip.
        EXPECT_EQ(w.QueryDWORD(L"COUNT"), 0xDEADBEEFu);
    }
    RegistryRead r(HKEY_CURRENT_USER, std::wstring(kTestKey) + L"\\Deep\\Er");
    EXPECT_EQ(r.QueryString(L"Name"), L"значение");
    DWORD type = 0, size = 0;
    // A null data pointer asks for the type and size alone, which shows how SetString stored the
    // text and not just how QueryString reads it.
    ASSERT_EQ(RegQueryValueExW(r.key, L"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 9 * sizeof(wchar_t));  // the terminating NUL is stored

    // The writing factory creates the key that the reading one reported missing above; after that
    // the reading factory opens it.
    auto common = OrvoCommon::CreateRegKeyOrvoCommonCurrentUserWrite();
    common->SetString(L"x", L"y");
    EXPECT_EQ(OrvoCommon::CreateRegKeyOrvoCommonCurrentUser()->QueryString(L"x"), L"y");
}

TEST_F(CommonRegistry, DeleteValueRemovesOnlyThatValueAndIgnoresMissingOnes) {
    RegistryWrite w(HKEY_CURRENT_USER, kTestKey);
    w.SetString(L"Keep", L"1");
    w.SetString(L"Drop", L"2");
    // The name is given in another case than it was stored in, and the value must still be found
    // and removed.
    w.DeleteValue(L"DROP");
    w.DeleteValue(L"Never");
    // A value that is gone yields the fallback, so this tells a real deletion from a value that
    // was merely emptied.
    EXPECT_EQ(w.QueryString(L"Drop", L"gone"), L"gone");
    EXPECT_EQ(w.QueryString(L"Keep"), L"1");
}

// The flag covers the machine root. The key is missing after the reset, so opening it for writing
// needs a creation, which is refused with a message of its own.
TEST_F(CommonRegistry, WriteFailureToCreateThrows) {
    platform::SetRegistryMachineReadOnly(true);
    EXPECT_EQ(ErrorText([] { RegistryWrite w(HKEY_LOCAL_MACHINE, kTestKey); }), "can't create registry key");
}

// One stored value and what QueryString should make of it. The label doubles as the value name, so
// labels must be unique and plain ASCII. The text is compared only when ok is true; a refused
// value must behave like a missing one.
struct StringCase {
    const char* label;
    DWORD type;
    std::string bytes;
    bool ok;
    std::wstring text;
};

TEST_F(CommonRegistry, QueryStringAcceptsOnlyTerminatedRegSz) {
    uint32_t dword = 5;
    // Accepted values end in a NUL that is dropped from the result, while a NUL further in is
    // kept, hence the explicit length 3 for "a\0b". With a four-byte wchar_t, cutting the eight
    // bytes of L"a" to six leaves the letter and half a terminator, and the text is still "a".
    const std::vector<StringCase> cases = {
        {"text", REG_SZ, WideBytes(L"C:\\Orvo\\"), true, L"C:\\Orvo\\"},
        {"only NUL", REG_SZ, WideBytes(L""), true, L""},
        {"embedded NUL", REG_SZ, WideBytes(std::wstring(L"a\0b", 3)), true, std::wstring(L"a\0b", 3)},
        {"part unit then NUL bytes", REG_SZ, WideBytes(L"a").substr(0, 6), true, L"a"},
        {"size 0", REG_SZ, std::string(), false, L""},
        {"no NUL", REG_SZ, WideBytes(L"abc", false), false, L""},
        {"expandable", REG_EXPAND_SZ, WideBytes(L"%ProgramFiles%"), false, L""},
        {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4), false, L""},
        {"binary", REG_BINARY, WideBytes(L"abc"), false, L""},
    };
    for (const auto& c : cases) {
        // The range constructor widens the label char by char, which is right for ASCII only.
        const std::wstring name(c.label, c.label + std::strlen(c.label));
        SetRaw(HKEY_CURRENT_USER, kTestKey, name, c.type, c.bytes);
    }
    RegistryRead r(HKEY_CURRENT_USER, kTestKey);
    for (const auto& c : cases) {
        const std::wstring name(c.label, c.label + std::strlen(c.label));
        if (c.ok) {
            EXPECT_EQ(r.QueryString(name), c.text) << c.label;
        } else {
            // A wrong type, an empty value and a lacking NUL give the same error as a missing
            // value, and the fallback overload covers them all in the same way.
            EXPECT_EQ(ErrorText([&] { r.QueryString(name); }), "registry value is absent") << c.label;
            EXPECT_EQ(r.QueryString(name, L"fallback"), L"fallback") << c.label;
        }
    }
    EXPECT_EQ(ErrorText([&] { r.QueryString(L"missing"); }), "registry value is absent");
    EXPECT_EQ(r.QueryString(L"missing", L"fallback"), L"fallback");
    // The fallback must not replace a value that is present and well formed.
    EXPECT_EQ(r.QueryString(L"text", L"fallback"), L"C:\\Orvo\\");
}

// The refused values break one condition at a time: "eight" has the right type but eight bytes,
// "binary" has four bytes but the wrong type. A check of only the type or only the size would let
// one of them through.
TEST_F(CommonRegistry, QueryDwordAcceptsOnlyRegDwordOfFourBytes) {
    uint32_t v = 1234;
    uint64_t big = 1;
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"ok", REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"eight", REG_DWORD, std::string(reinterpret_cast<const char*>(&big), 8));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"text", REG_SZ, WideBytes(L"1"));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"binary", REG_BINARY, std::string(reinterpret_cast<const char*>(&v), 4));
    RegistryRead r(HKEY_CURRENT_USER, kTestKey);
    EXPECT_EQ(r.QueryDWORD(L"ok"), 1234u);
    for (const wchar_t* name : {L"eight", L"text", L"binary", L"missing"}) {
        EXPECT_EQ(ErrorText([&] { r.QueryDWORD(name); }), "registry value is absent");
    }
}

TEST_F(CommonRegistry, QueryFilterOnKeyWithoutValuesCallsNothing) {
    RegistryWrite w(HKEY_CURRENT_USER, kTestKey);
    int calls = 0;
    // The filter would accept anything, so a single call would turn the result to true; false
    // therefore means that no value was offered.
    EXPECT_FALSE(w.QueryFilter([&](const wchar_t*, DWORD, const BYTE*, DWORD) {
        ++calls;
        return true;
    }));
    EXPECT_EQ(calls, 0);
}

// The expected lists depend on values being enumerated in the order they were stored: number,
// first, expand, second, third.
TEST_F(CommonRegistry, FindStringStopsAtTheAcceptedValue) {
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"number", REG_DWORD, std::string(4, '\0'));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"first", REG_SZ, WideBytes(L"one"));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"expand", REG_EXPAND_SZ, WideBytes(L"%TEMP%\\x"));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"second", REG_SZ, WideBytes(L"two"));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"third", REG_SZ, WideBytes(L"three"));
    RegistryRead r(HKEY_CURRENT_USER, kTestKey);
    std::vector<std::wstring> seen;
    // Returning true accepts the value and ends the enumeration, so "third" is not seen. The DWORD
    // and the expandable string are passed over without a call, because FindString offers REG_SZ
    // values only.
    EXPECT_TRUE(r.FindString([&](const std::wstring& name, const std::wstring& text) {
        seen.push_back(name + L"=" + text);
        return text == L"two";
    }));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"first=one", L"second=two"}));

    seen.clear();
    // The extended search offers REG_EXPAND_SZ as well. The text arrives as stored, with %TEMP%
    // not replaced.
    EXPECT_TRUE(r.FindStringExtended([&](const std::wstring& name, const std::wstring& text) {
        seen.push_back(name + L"=" + text);
        return name == L"expand";
    }));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"first=one", L"expand=%TEMP%\\x"}));

    seen.clear();
    // When the callback accepts nothing, all plain strings are visited and the result is false.
    EXPECT_FALSE(r.FindString([&](const std::wstring& name, const std::wstring&) {
        seen.push_back(name);
        return false;
    }));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"first", L"second", L"third"}));
}

TEST_F(CommonRegistry, FilterTextOfUnterminatedValueHoldsOnlyItsOwnData) {
    // A long value first, then a shorter one without its NUL: the shared buffer must not leak the
    // first value's tail into the second text.
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"long", REG_SZ, WideBytes(L"a much longer text"));
    // QueryString refuses a value without a NUL, but the searching functions do offer it, with the
    // text ended by the stored size.
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"short", REG_SZ, WideBytes(L"xy", false));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"empty", REG_SZ, std::string());
    RegistryRead r(HKEY_CURRENT_USER, kTestKey);
    std::vector<std::wstring> texts;
    r.FindString([&](const std::wstring&, const std::wstring& text) {
        texts.push_back(text);
        return false;
    });
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"a much longer text", L"xy", L""}));
    // The raw filter sees type, data and size as stored.
    std::vector<DWORD> sizes;
    // The first text has 18 letters and a NUL, so 19 units; "xy" has two units without a NUL; the
    // last value has no bytes. The filter reports these sizes without adding or removing a
    // terminator.
    r.QueryFilter([&](const wchar_t*, DWORD type, const BYTE*, DWORD size) {
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        sizes.push_back(size);
        return false;
    });
    EXPECT_EQ(sizes, (std::vector<DWORD>{19 * sizeof(wchar_t), 2 * sizeof(wchar_t), 0}));
}

// The registry changes while its values are enumerated: a value that grew past the buffer
// sized from the first count is skipped, and a key deleted meanwhile ends the enumeration
// (no index can succeed any more) instead of running on without end.
TEST_F(CommonRegistry, QueryFilterSkipsAValueThatGrewAndEndsOnADeletedKey) {
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"a", REG_SZ, WideBytes(L"one"));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"b", REG_SZ, WideBytes(L"two"));
    SetRaw(HKEY_CURRENT_USER, kTestKey, L"c", REG_SZ, WideBytes(L"three"));
    RegistryRead r(HKEY_CURRENT_USER, kTestKey);
    std::vector<std::wstring> seen;
    EXPECT_FALSE(r.QueryFilter([&](const wchar_t* name, DWORD, const BYTE*, DWORD) {
        seen.push_back(name);
        // The value is rewritten while "a" is being handled, before "b" is reached. The longest
        // value at the start was "three", six units with its NUL, and "b" now takes 501, so it no
        // longer fits.
        if (seen.size() == 1) SetRaw(HKEY_CURRENT_USER, kTestKey, L"b", REG_SZ, WideBytes(std::wstring(500, L'x')));
        return false;
    }));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a", L"c"}));

    seen.clear();
    EXPECT_FALSE(r.QueryFilter([&](const wchar_t* name, DWORD, const BYTE*, DWORD) {
        seen.push_back(name);
        // The reader still holds its open key when the tree under it is deleted. The enumeration
        // must notice at the next index and return false after the single call.
        EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
        return false;
    }));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a"}));
}

// The adapters can be called without a registry. They check the type first and build the text from
// data and size before they call the wrapped function.
TEST_F(CommonRegistry, FilterFunctorsOnTheirOwn) {
    int calls = 0;
    RegistryRead::QueryFilterString plain([&](const std::wstring& name, const std::wstring& text) {
        ++calls;
        return name == L"n" && text.empty();
    });
    // Null data with size 0 is a legal empty value and must give an empty text without the pointer
    // being read.
    EXPECT_TRUE(plain(L"n", REG_SZ, nullptr, 0));
    EXPECT_FALSE(plain(L"n", REG_EXPAND_SZ, nullptr, 0));
    EXPECT_FALSE(plain(L"n", REG_DWORD, nullptr, 0));
    // Only the REG_SZ call reached the wrapped function; the two other types were answered with
    // false beforehand.
    EXPECT_EQ(calls, 1);
    RegistryRead::QueryFilterStringExtended extended(
        [&](const std::wstring&, const std::wstring& text) { return text == L"%A%"; });
    const std::string data = WideBytes(L"%A%");
    EXPECT_TRUE(
        extended(L"n", REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())));
    // The size leaves out the terminator this time, and the text handed over must be the same as
    // with it.
    EXPECT_TRUE(extended(L"n", REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size() - sizeof(wchar_t))));
}

TEST_F(CommonRegistry, LocalMachineKeyIsCreatedWhenMissing) {
    auto key = OrvoCommon::CreateRegKeyOrvoCommonLocalMachine();
    ASSERT_TRUE(key);
    HKEY check = nullptr;
    // Opened with the raw call and the full path, so the check does not depend on the wrapper that
    // made the key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\Common", 0, KEY_READ, &check),
              ERROR_SUCCESS);
    RegCloseKey(check);
    // For a standard user an existing key still opens.
    platform::SetRegistryMachineReadOnly(true);
    EXPECT_TRUE(OrvoCommon::CreateRegKeyOrvoCommonLocalMachine());
}

using orvo_test::LogFolder;

// Counts matches, overlapping ones included, because the search resumes one character after the
// last hit: "aa" occurs twice in "aaa".
int Count(const std::wstring& text, const std::wstring& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Without the machine key and without the right to create it: logs and throws.
ORVO_TEST_CHILD(LocalMachineKeyWithoutRights) {
    // The exit code names the step that failed: 10 for the folder, 11 for a wrong message, 12 when
    // nothing was thrown. The parent expects 0.
    if (!platform::EnsureDirectory(LogFolder())) return 10;
    platform::SetRegistryMachineReadOnly(true);
    try {
        OrvoCommon::CreateRegKeyOrvoCommonLocalMachine();
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "no registry key" ? 0 : 11;
    }
    return 12;
}

TEST_F(CommonRegistry, LocalMachineKeyWithoutRightsLogsAndThrows) {
    const std::string folder = LogFolder();
    // The folder is cleared before the child starts, so the log read afterwards holds only what
    // the child wrote.
    orvo_test::RemoveTree(folder);
    auto child = orvo_test::ChildProcess::Start("LocalMachineKeyWithoutRights");
    ASSERT_EQ(child.Wait(), 0);
    const std::wstring log = orvo_test::ReadLogFiles(folder);
    orvo_test::RemoveTree(folder);
    // The logged reason is the failure to create the key, while the exception the child checks
    // says "no registry key". Both texts are part of the expected behaviour.
    const std::wstring expected =
        L"ERROR [CreateRegKeyOrvoCommonLocalMachine] Create failed: can't create registry key\r\n";
    size_t first = log.find(expected);
    ASSERT_NE(first, std::wstring::npos) << platform::Utf16ToUtf8(log);
    // The search resumes behind the first record, so a second record from the same function would
    // fail the test.
    EXPECT_EQ(log.find(L"[CreateRegKeyOrvoCommonLocalMachine]", first + expected.size()), std::wstring::npos);
}

TEST_F(CommonRegistry, CorruptHiveIsLoggedWithItsReason) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the logger of this process was made without a log folder";
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    // The file is written directly, past the registry calls, and its first line is not the export
    // header that the parser wants.
    orvo_test::WriteFileBytes(hive, "not a hive\r\n");
    EXPECT_THROW(RegistryRead(HKEY_CURRENT_USER, kTestKey), std::runtime_error);
    EXPECT_THROW(RegistryWrite(HKEY_CURRENT_USER, kTestKey), std::runtime_error);
    const std::wstring log = orvo_test::ReadLogFiles();
    const std::wstring expected = L"ERROR [Registry] Corrupt registry hive " + platform::Utf8ToUtf16(hive) +
                                  L": line 1: no registry export header\r\n";
    const size_t first = log.find(expected);
    ASSERT_NE(first, std::wstring::npos) << platform::Utf16ToUtf8(log);
    // Two constructors failed above, yet the hive was parsed once, so one record is expected.
    EXPECT_EQ(log.find(expected, first + 1), std::wstring::npos) << "once for the one reading of the hive";
    // The failed opening for writing must not replace the damaged file, or its contents would be
    // lost.
    EXPECT_EQ(orvo_test::ReadFileBytes(hive), "not a hive\r\n");
}

// Drops the rights that let root read and search past the mode bits; true when they are gone.
bool DropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface passes two 32-bit words per set. Both capabilities
    // dropped here have numbers below 32, so they lie in data[0], and data[1] is written back as
    // it was read.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~dropped;
    // The kernel demands that effective rights be a subset of the permitted ones. Clearing the
    // permitted bits also means that the process cannot raise them again.
    data[0].permitted &= ~dropped;
    data[0].inheritable &= ~dropped;
    return syscall(SYS_capset, &header, data) == 0;
}

const char kStillCorrupt[] = "Windows Registry Editor Version 5.00\r\n\"orphan\"=\"x\"\r\n";

// Reads and writes the user's hive as a check does, many times; then the hive is replaced by a
// corrupt one and read as often again. args: "drop" to read without root's override of the modes.
ORVO_TEST_CHILD(ReadABrokenHiveOften) {
    if (!platform::EnsureDirectory(LogFolder())) return 10;
    // Done before the first access to the hive and only in the child, so the test process keeps
    // its rights.
    if (!args.empty() && args[0] == "drop" && !DropFileAccessOverride()) return 11;
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    // Every read and write fails on the broken hive.
    auto readOften = [] {
        int failed = 0;
        for (int i = 0; i < 30; ++i) {
            try {
                RegistryRead(HKEY_CURRENT_USER, kTestKey);
            } catch (const std::runtime_error&) {
                ++failed;
            }
            try {
                RegistryWrite(HKEY_CURRENT_USER, kTestKey);
            } catch (const std::runtime_error&) {
                ++failed;
            }
        }
        // Thirty rounds with one read and one write each make 60 failures; fewer would mean that a
        // broken hive was opened.
        return failed == 60;
    };
    if (!readOften()) return 12;
    // The broken hive may be a folder or a file without any mode bits, so it is removed and made
    // anew and not overwritten in place.
    orvo_test::RemoveTree(hive);
    orvo_test::WriteFileBytes(hive, kStillCorrupt);
    return readOften() ? 0 : 13;
}

// A hive that cannot be read is logged with its reason as a corrupt one is; either is logged once
// for each reading of it that found it so, not by every read that fails on it.
TEST_F(CommonRegistry, BrokenHiveIsLoggedOncePerReading) {
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    const std::wstring record = L"ERROR [Registry] ";
    const std::wstring where = platform::Utf8ToUtf16(hive) + L": ";
    // The make step puts the hive into its broken state, args go to the child, and expected is the
    // record text without the common prefix and the line end.
    const struct {
        const char* label;
        std::function<void()> make;
        std::vector<std::string> args;
        std::wstring expected;
    } cases[] = {
        {"a folder in the hive's place",
         [&] { ASSERT_TRUE(platform::EnsureDirectory(hive)); },
         {},
         L"Unreadable registry hive " + where + L"Is a directory"},
        {"a hive file this process may not read",
         [&] {
             orvo_test::WriteFileBytes(hive, "Windows Registry Editor Version 5.00\r\n");
             // The contents are a valid header, so the mode is the only obstacle. Root would read
             // the file regardless, which is why this case passes "drop" to the child.
             ASSERT_EQ(chmod(hive.c_str(), 0), 0);
         },
         {"drop"},
         L"Unreadable registry hive " + where + L"Permission denied"},
        {"a corrupt hive",
         [&] { orvo_test::WriteFileBytes(hive, "not a hive\r\n"); },
         {},
         L"Corrupt registry hive " + where + L"line 1: no registry export header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvo_test::RemoveTree(LogFolder());
        // Removes what the previous case left, which can be a folder in the hive's place. The
        // parent folder is ensured next, because the file is written without the registry's help.
        orvo_test::RemoveTree(hive);
        ASSERT_TRUE(platform::EnsureDirectory(hive.substr(0, hive.find_last_of('/'))));
        c.make();
        auto child = orvo_test::ChildProcess::Start("ReadABrokenHiveOften", c.args);
        ASSERT_EQ(child.Wait(), 0);
        const std::wstring log = orvo_test::ReadLogFiles();
        const std::wstring later = L"Corrupt registry hive " + where + L"line 2: value outside a key";
        EXPECT_EQ(Count(log, record + c.expected + L"\r\n"), 1) << platform::Utf16ToUtf8(log);
        EXPECT_EQ(Count(log, record + later + L"\r\n"), 1) << "the next reading, of another file";
        // The child fails 60 times in each of the two states, yet only two records may mention a
        // hive. This count also catches a record whose wording differs from both expected ones.
        EXPECT_EQ(Count(log, L"registry hive "), 2) << platform::Utf16ToUtf8(log);
    }
    orvo_test::RemoveTree(LogFolder());
}

// The path is also the expected output of QueryExistingPath when ok is false, because that
// function hands back the unquoted text even if no such file exists.
struct PathCase {
    const char* label;
    std::wstring value;  // "%s" stands for an existing executable
    bool ok;
    std::wstring path;  // expected path text ("%s" likewise)
};

// Replaces only the first "%s"; a text without one is returned as it is.
std::wstring Expand(std::wstring text, const std::wstring& file) {
    size_t pos = text.find(L"%s");
    if (pos != std::wstring::npos) text.replace(pos, 2, file);
    return text;
}

TEST_F(CommonRegistry, ComServerPathFromTheLocalServerRegistration) {
    orvo_test::TempDir dir;
    const std::string file = dir.file("orvo.exe");
    orvo_test::WriteFileBytes(file, "MZ");
    const std::wstring wfile = platform::Utf8ToUtf16(file);
    const std::wstring subkey = std::wstring(L"CLSID\\") + OrvoCommon::kOrvoComClassId + L"\\LocalServer32";

    std::wstring path = L"unchanged";
    EXPECT_FALSE(OrvoCommon::GetOrvoComServerPath(&path));  // nothing registered
    EXPECT_EQ(path, L"unchanged");

    // One leading and one trailing quote are removed independently of each other. With an argument
    // behind the path the last character is no quote, so the inner one stays in the text and no
    // file of that name exists.
    const std::vector<PathCase> cases = {
        {"quoted", L"\"%s\"", true, L"%s"},
        {"bare", L"%s", true, L"%s"},
        {"quoted with argument", L"\"%s\" /automation", false, L"%s\" /automation"},
        {"missing file", L"\"%s.missing\"", false, L"%s.missing"},
        {"only a leading quote", L"\"%s", true, L"%s"},
        {"empty", L"", false, L""},
        {"two quotes", L"\"\"", false, L""},
    };
    for (const auto& c : cases) {
        SetRaw(HKEY_CLASSES_ROOT, subkey, L"", REG_SZ, WideBytes(Expand(c.value, wfile)));
        path = L"unchanged";
        EXPECT_EQ(OrvoCommon::GetOrvoComServerPath(&path), c.ok) << c.label;
        // The two functions differ on failure: GetOrvoComServerPath leaves the caller's string
        // alone, while QueryExistingPath has already written the text it tried.
        EXPECT_EQ(path, c.ok ? Expand(c.path, wfile) : L"unchanged") << c.label;
        std::wstring raw;
        EXPECT_EQ(OrvoCommon::QueryExistingPath(subkey, raw), c.ok) << c.label;
        EXPECT_EQ(raw, Expand(c.path, wfile)) << c.label;
    }
    EXPECT_TRUE(OrvoCommon::GetOrvoComServerPath(nullptr) == false);
    // A default value of another type gives false.
    SetRaw(HKEY_CLASSES_ROOT, subkey, L"", REG_EXPAND_SZ, WideBytes(wfile));
    EXPECT_FALSE(OrvoCommon::GetOrvoComServerPath(&path));
}

TEST_F(CommonRegistry, NullDaclSecurityAttributes) {
    SECURITY_ATTRIBUTES attributes;
    // Both structures start filled with junk, so a field that the function forgot to set would
    // show up in the checks below.
    std::memset(&attributes, 0xAB, sizeof(attributes));
    SECURITY_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0xCD, sizeof(descriptor));
    ASSERT_TRUE(OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor));
    EXPECT_EQ(attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(attributes.lpSecurityDescriptor, &descriptor);
    EXPECT_EQ(attributes.bInheritHandle, FALSE);
    // The output variables start at values other than the expected ones, so the results must come
    // from the call.
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
    // A DACL that is present but null grants access to everyone, whereas an absent one would mean
    // something else. Both facts are therefore checked.
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    EXPECT_FALSE(defaulted);
    platform::ObjectAccess access = platform::ObjectAccess::CreatorOnly;
    ASSERT_TRUE(platform::ObjectAccessFromAttributes(&attributes, &access));
    EXPECT_EQ(access, platform::ObjectAccess::AnyUser);
}

}  // namespace
