/*
 * Exercises the registry calls against hives that are kept as export text files, one per root. The
 * fixture resets the store before each test, tracks the keys opened through its helpers and closes
 * them afterwards. Many tests read a value back from the live hive and once more after its file
 * was replaced on disk, which forces a new parse and so checks the text format along with the
 * calls. The later tests watch the files beside the hive, the memory needed for reading, and
 * transactions, whose hive writes are counted through the write hook.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <atomic>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/base/scoped_handle.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "platform/base/sandbox.h"
#include "tests/support/heap_peak.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/registry_reset.h"

namespace {

constexpr LSTATUS kOk = ERROR_SUCCESS;

// Gives the raw bytes of the wide string, with the terminator unless told otherwise. A wchar_t has
// four bytes here, so L"x" makes 8 bytes.
std::string WideBytes(const std::wstring& text, bool withNul = true) {
    std::string bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t));
    return bytes;
}

// Writes the low byte first and keeps 16 bits of each character, so it fits only text without
// characters above U+FFFF. It builds the expected and the prepared contents of hive files.
std::string Utf16Le(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

// Makes this process read the hive from its file again (a new inode, as another writer leaves).
void ReloadFromDisk(HKEY root) {
    const std::string path = platform::RegistryHivePath(root);
    std::string bytes = orvo_test::ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty());
    // The file is removed before it is written, because writing over it in place would keep the
    // inode.
    ASSERT_EQ(unlink(path.c_str()), 0);
    orvo_test::WriteFileBytes(path, bytes);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // Both the stored hives and the environment switch outlive a single test, so both are put
        // back before the key calls begin.
        orvo_test::ResetRegistry();
        unsetenv("ORVO_REGISTRY_MACHINE_READ_ONLY");
    }
    void TearDown() override {
        for (HKEY key : opened_) RegCloseKey(key);
        // Machine writes can be refused through this flag or through the variable. Both are undone
        // here even if a test stopped early, or the next tests could not write to the machine
        // hive.
        platform::SetRegistryMachineReadOnly(false);
        unsetenv("ORVO_REGISTRY_MACHINE_READ_ONLY");
    }

    // The key is recorded for TearDown, so callers must not close it themselves. A failure is
    // reported here and the returned key is then null.
    HKEY Create(HKEY root, const wchar_t* path, REGSAM sam = KEY_READ | KEY_WRITE) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, &disposition),
                  kOk);
        opened_.push_back(key);
        return key;
    }

    HKEY Open(HKEY root, const wchar_t* path, REGSAM sam = KEY_READ) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, path, 0, sam, &key), kOk);
        opened_.push_back(key);
        return key;
    }

    // The length is taken from the string and not from a terminator, so embedded and missing NULs
    // reach the registry as given.
    static void Set(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  kOk);
    }

    // Asks for the size first and then reads into a buffer of exactly that size. The second call
    // gets its own size variable, which lets the two answers be compared. A missing value gives
    // false without a test failure, so tests can also use this to check absence.
    static bool Get(HKEY key, const wchar_t* name, DWORD& type, std::string& bytes) {
        DWORD size = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != kOk) return false;
        bytes.assign(size, '\0');
        DWORD size2 = size;
        // An empty value has no byte to point at, so null is passed for its data.
        if (RegQueryValueExW(key, name, nullptr, &type, size ? reinterpret_cast<BYTE*>(&bytes[0]) : nullptr, &size2) !=
            kOk) {
            return false;
        }
        EXPECT_EQ(size2, size);
        return true;
    }

    // Keys handed out by Create and Open, closed together in TearDown.
    std::vector<HKEY> opened_;
};

TEST_F(Registry, CreateMakesMissingParentsAndReportsDisposition) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quillbrae\\Orvo\\Common", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key, &disposition),
              kOk);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // Keys from direct calls are not in the fixture's list, so the test closes them itself.
    RegCloseKey(key);

    // Every parent exists now.
    for (const wchar_t* path : {L"Software", L"Software\\Quillbrae", L"Software\\Quillbrae\\Orvo"}) {
        HKEY parent = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &parent), kOk) << path;
        RegCloseKey(parent);
    }
    // A second create opens it, also with other letter case and a trailing backslash.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\quillbrae\\ORVO\\common\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              kOk);
    // The disposition is what proves that the other spelling reached the same key, since a create
    // call would also succeed by making a second one.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
}

TEST_F(Registry, OpenMissingKeyAndBadPaths) {
    // Starts with a value that is not null, to show that a failed open clears the output handle.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // A path may neither begin with a separator nor hold an empty element between two of them;
    // both are bad names and not missing keys.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"\\Software", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"A\\\\B", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_BAD_PATHNAME);
    // An arbitrary number is recognised as no handle, for opening as well as for closing.
    EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), L"A", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
    // A root opened with an empty path is the root itself; closing it does nothing.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"", 0, KEY_READ, &key), kOk);
    EXPECT_EQ(key, HKEY_CURRENT_USER);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), kOk);
}

TEST_F(Registry, ClosedHandleIsInvalid) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), kOk);
    EXPECT_EQ(RegCloseKey(key), kOk);
    // Closing twice is an error and not a silent success, and the stale handle is refused for
    // writing too.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, QueryProbesSizeAndReportsShortBuffer) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Probe");
    Set(key, L"Text", REG_SZ, WideBytes(L"hello"));
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, &size), kOk);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // Five letters and the terminator are 6 units, 24 bytes; sizes count bytes and not characters.
    EXPECT_EQ(size, 6 * sizeof(wchar_t));

    wchar_t small[3] = {L'x', L'x', L'x'};
    // The buffer holds 12 bytes and the value needs 24. The call fails but still reports the type
    // and the full size, so a caller can allocate and try again.
    size = sizeof(small);
    type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6 * sizeof(wchar_t));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    wchar_t exact[6];
    size = sizeof(exact);
    // The value was stored as "Text" and is asked for as "text". A buffer of exactly the needed
    // size is enough.
    ASSERT_EQ(RegQueryValueExW(key, L"text", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size), kOk);
    EXPECT_STREQ(exact, L"hello");

    // Existence only, no size.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, nullptr, nullptr), kOk);
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Data without a size pointer is refused, because the call could not know the length of the
    // buffer.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(exact), nullptr),
              ERROR_INVALID_PARAMETER);
    // Null data with a size is refused; size 0 with null data stores an empty value.
    EXPECT_EQ(RegSetValueExW(key, L"Bad", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Empty", 0, REG_BINARY, nullptr, 0), kOk);
    // 99 is there to show that the query really writes the zero.
    size = 99;
    EXPECT_EQ(RegQueryValueExW(key, L"Empty", nullptr, &type, nullptr, &size), kOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
}

TEST_F(Registry, DefaultValueHasTheEmptyName) {
    HKEY key = Create(HKEY_CLASSES_ROOT, L"CLSID\\{X}\\LocalServer32");
    // A null name and an empty name both mean the default value: it is written with one and read
    // with the other.
    Set(key, nullptr, REG_SZ, WideBytes(L"\"/opt/app/orvo.exe\""));
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(Get(key, L"", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"\"/opt/app/orvo.exe\""));
    ReloadFromDisk(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(Get(key, nullptr, type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"\"/opt/app/orvo.exe\""));
    // In the file the default value is written as @ without quotes, while the quotes inside its
    // text are escaped by backslashes.
    EXPECT_NE(orvo_test::ReadFileBytes(platform::RegistryHivePath(HKEY_CLASSES_ROOT))
                  .find(Utf16Le(L"@=\"\\\"/opt/app/orvo.exe\\\"\"\r\n")),
              std::string::npos);
}

// One value to be stored. The label is used as the value's name as well, so labels must differ
// from each other.
struct ValueCase {
    const char* label;
    DWORD type;
    std::string bytes;
};

std::vector<ValueCase> ValueCases() {
    std::string longBinary;
    // Only the low byte of each product is kept, so i = 37 gives 259 and stores 3. The result is a
    // run of varied bytes longer than any other case.
    for (int i = 0; i < 300; ++i) longBinary += static_cast<char>(i * 7);
    uint32_t dword = 0x12345678;
    uint64_t qword = 0x0102030405060708ull;
    // Many of these are no well-formed strings but still have a string type: without terminator,
    // with a NUL inside, or with a length that is no whole number of units. Six bytes of "ab" are
    // one and a half units. The literals with a NUL need an explicit length, or they would end at
    // it. "one" and "two" get their second closing NUL from WideBytes.
    return {
        {"plain text", REG_SZ, WideBytes(L"C:\\Program Files\\Orvo\\")},
        {"quotes and backslashes", REG_SZ, WideBytes(L"say \"hi\" \\\\server\\share")},
        {"only the terminator", REG_SZ, WideBytes(L"")},
        {"size zero", REG_SZ, std::string()},
        {"no terminator", REG_SZ, WideBytes(L"abc", false)},
        {"embedded NUL", REG_SZ, WideBytes(std::wstring(L"a\0b", 3))},
        {"line break and tab", REG_SZ, WideBytes(L"one\r\ntwo\tthree")},
        {"Cyrillic", REG_SZ, WideBytes(L"Привет, мир")},
        {"odd byte count", REG_SZ, std::string("\x41\x00\x00", 3)},
        {"half a wide unit", REG_SZ, WideBytes(L"ab").substr(0, 6)},
        {"unit beyond UTF-16", REG_SZ, std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8)},
        {"expandable", REG_EXPAND_SZ, WideBytes(L"%ProgramFiles%\\Orvo")},
        {"multi string", REG_MULTI_SZ, WideBytes(std::wstring(L"one\0two\0", 8))},
        {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
        {"short dword", REG_DWORD, std::string("\x01\x02\x03", 3)},
        {"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8)},
        {"binary", REG_BINARY, std::string("\x00\xff\x10\x00", 4)},
        {"empty binary", REG_BINARY, std::string()},
        {"long binary", REG_BINARY, longBinary},
        {"none", REG_NONE, std::string("\x01", 1)},
        {"unknown type", 0x12345u, std::string("xyz")},
    };
}

// The same body over each root: every hive keeps types and bytes.
class RegistryRoot : public Registry, public ::testing::WithParamInterface<HKEY> {};

// The generator names each instance after its root; without it gtest would only number them.
INSTANTIATE_TEST_SUITE_P(Roots, RegistryRoot,
                         ::testing::Values(HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT),
                         [](const ::testing::TestParamInfo<HKEY>& info) {
                             return info.param == HKEY_CURRENT_USER    ? std::string("CurrentUser")
                                    : info.param == HKEY_LOCAL_MACHINE ? std::string("LocalMachine")
                                                                       : std::string("ClassesRoot");
                         });

TEST_P(RegistryRoot, ValuesKeepTypeAndBytesThroughTheFile) {
    const HKEY root = GetParam();
    const auto cases = ValueCases();
    HKEY key = Create(root, L"Software\\Values");
    for (const auto& c : cases) {
        // The label is widened character by character, which works because the labels are ASCII.
        std::wstring name(c.label, c.label + std::strlen(c.label));
        Set(key, name.c_str(), c.type, c.bytes);
    }
    // The first pass reads the hive as this process holds it, the second after it was parsed from
    // its file. A failure in pass 1 alone therefore points at the text format.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) ReloadFromDisk(root);
        for (const auto& c : cases) {
            std::wstring name(c.label, c.label + std::strlen(c.label));
            DWORD type = 0;
            std::string bytes;
            ASSERT_TRUE(Get(key, name.c_str(), type, bytes)) << c.label;
            EXPECT_EQ(type, c.type) << c.label << " pass " << pass;
            EXPECT_EQ(bytes, c.bytes) << c.label << " pass " << pass;
        }
    }
}

TEST_F(Registry, HiveFileIsARegistryExportInUtf16) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Quillbrae\\OrvoUpdate\\Settings");
    Set(key, L"auto_check", REG_SZ, WideBytes(L"true"));
    uint32_t v = 10;
    Set(key, L"Count", REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4));
    Set(key, L"Path", REG_EXPAND_SZ, WideBytes(L"%A%"));
    Create(HKEY_CURRENT_USER, L"Software\\Empty");

    const std::string file = orvo_test::ReadFileBytes(platform::RegistryHivePath(HKEY_CURRENT_USER));
    ASSERT_GE(file.size(), 2u);
    // FF FE is the byte-order mark of little-endian UTF-16; it is cut off before the text is
    // compared.
    EXPECT_EQ(file.substr(0, 2), std::string("\xFF\xFE"));
    // Every parent gets a section of its own, even without values, and the sections follow the
    // order of creation. The number 10 becomes 0000000a. The expandable string is written as bytes
    // of 16-bit units, so %A% with its terminator takes 8 bytes in the file although it takes 16
    // in memory.
    const std::string expected = Utf16Le(
        L"Windows Registry Editor Version 5.00\r\n\r\n"
        L"[HKEY_CURRENT_USER\\Software]\r\n\r\n"
        L"[HKEY_CURRENT_USER\\Software\\Quillbrae]\r\n\r\n"
        L"[HKEY_CURRENT_USER\\Software\\Quillbrae\\OrvoUpdate]\r\n\r\n"
        L"[HKEY_CURRENT_USER\\Software\\Quillbrae\\OrvoUpdate\\Settings]\r\n"
        L"\"auto_check\"=\"true\"\r\n"
        L"\"Count\"=dword:0000000a\r\n"
        L"\"Path\"=hex(2):25,00,41,00,25,00,00,00\r\n\r\n"
        L"[HKEY_CURRENT_USER\\Software\\Empty]\r\n\r\n");
    EXPECT_EQ(file.substr(2), expected);
    // The hive of the current user is private to the user.
    struct stat st;
    ASSERT_EQ(stat(platform::RegistryHivePath(HKEY_CURRENT_USER).c_str(), &st), 0);
    // 077 covers all rights of the group and of others, and none of them may be set.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(platform::RegistryHivePath(HKEY_CURRENT_USER),
              platform::LocationPath(platform::Location::RegistryCurrentUser) + "/HKEY_CURRENT_USER.reg");
    EXPECT_EQ(platform::RegistryHivePath(HKEY_LOCAL_MACHINE),
              platform::LocationPath(platform::Location::RegistryMachine) + "/HKEY_LOCAL_MACHINE.reg");
}

TEST_F(Registry, ReadsAHandWrittenExport) {
    // UTF-8 without byte-order mark, continuation lines, upper-case hex, comments, a deleted value.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; settings of the machine\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quillbrae\\Orvo]\n"
        "@=\"default\"\n"
        "\"OrvoRoot\"=\"C:\\\\Orvo\\\\\"\n"
        "\"Gone\"=\"x\"\n"
        "\"Gone\"=-\n"
        "\"List\"=hex(7):61,00,00,00,\\\n"
        "  62,00,00,00,00,00\n"
        "\"Flags\"=dword:FF\n"
        "\"Имя\"=\"Значение\"\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quillbrae\\Orvo\\Common\\OldUpdateClientOptions]\n"
        "\"auto_check\"=dword:00000001\n";
    // The file is written past the registry calls, as an editor would do it, and the following
    // open has to pick it up.
    orvo_test::WriteFileBytes(platform::RegistryHivePath(HKEY_LOCAL_MACHINE), text);
    HKEY key = Open(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo");
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(Get(key, L"", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"default"));
    ASSERT_TRUE(Get(key, L"OrvoRoot", type, bytes));
    // Backslashes are doubled in the file and single in the value.
    EXPECT_EQ(bytes, WideBytes(L"C:\\Orvo\\"));
    // The entry with a minus sign removes the value that the line before it has set.
    EXPECT_FALSE(Get(key, L"Gone", type, bytes));
    ASSERT_TRUE(Get(key, L"List", type, bytes));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The ten bytes on the two joined lines are five 16-bit units: a, NUL, b, NUL, NUL. In memory
    // they take 20 bytes, because each unit is widened to four.
    EXPECT_EQ(bytes, WideBytes(std::wstring(L"a\0b\0", 4)));
    ASSERT_TRUE(Get(key, L"Flags", type, bytes));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // Two upper-case digits are accepted where the writer puts eight; 255 is stored with its low
    // byte first.
    EXPECT_EQ(bytes, std::string("\xff\x00\x00\x00", 4));
    ASSERT_TRUE(Get(key, L"ИМЯ", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"Значение"));
    // The second section of the file is a key below a parent that no line of the file names.
    HKEY old = Open(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\Common\\OldUpdateClientOptions");
    ASSERT_TRUE(Get(old, L"auto_check", type, bytes));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
}

TEST_F(Registry, CorruptHiveIsReportedAndNeverOverwritten) {
    const std::string path = platform::RegistryHivePath(HKEY_CURRENT_USER);
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"not a hive\r\n", "line 1: no registry export header"},
        {"Windows Registry Editor Version 5.00\r\n\"orphan\"=\"x\"\r\n", "line 2: value outside a key"},
        {"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", "line 2: key of another root"},
        {"Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=hex:zz\r\n", "line 3: bad hex bytes"},
        {"Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"open\r\n",
         "line 3: bad string value"},
        {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=hex:00,\\",
         "line 4: continued hex value at end of file"},
        {"Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A\\\\B]\r\n",
         "line 2: empty element in key path"},
    };
    EXPECT_EQ(platform::RegistryHiveProblem(HKEY_CURRENT_USER), "");
    for (const auto& c : cases) {
        const char* text = c.text;
        orvo_test::WriteFileBytes(path, text);
        EXPECT_EQ(platform::RegistryHiveProblem(HKEY_CURRENT_USER), c.problem) << text;
        HKEY key = nullptr;
        // The hive as a whole is refused. That holds even where the text names key A, as in the
        // case with the bad hex bytes.
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"A", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"B", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_REGISTRY_CORRUPT);
        // The create call above would have had to save the hive. The text must be unchanged after
        // it, since saving would replace what could not be parsed.
        EXPECT_EQ(orvo_test::ReadFileBytes(path), text);
        // Takes the broken text away, so neither the next case nor a later test starts from it.
        unlink(path.c_str());
    }
}

// What a program needs of the store: folders that can be made and read, hive files that can be
// read or are missing. A hive that does not parse is no such problem.
TEST_F(Registry, TheStoreIsUsableUnlessAFolderOrHiveFileCannotBeHad) {
    orvo_test::TempDir sandbox("orvo-store");
    // The root of the sandbox is process-wide, so the old one is kept and put back at the end.
    const std::string previous = platform::SandboxRoot();
    setenv("ORVO_PLATFORM_ROOT", sandbox.path().c_str(), 1);
    const std::string user = sandbox.file("registry/user"), machine = sandbox.file("registry/machine");
    EXPECT_EQ(platform::RegistryStoreProblem(), "");
    EXPECT_TRUE(orvo_test::IsDir(user) && orvo_test::IsDir(machine)) << "made";
    orvo_test::WriteFileBytes(user + "/HKEY_CURRENT_USER.reg", "not a hive\r\n");
    // Text that does not parse can still be read, so the store counts as usable; such a hive is
    // reported by RegistryHiveProblem instead.
    EXPECT_EQ(platform::RegistryStoreProblem(), "");
    // A folder in the place of the hive file exists but cannot be read as a file, and that does
    // make the store unusable.
    ASSERT_TRUE(platform::EnsureDirectory(machine + "/HKEY_CLASSES_ROOT.reg"));
    EXPECT_EQ(platform::RegistryStoreProblem(),
              "the hive file " + machine + "/HKEY_CLASSES_ROOT.reg cannot be read: Is a directory");
    orvo_test::RemoveTree(sandbox.file("registry"));
    // With a plain file where the registry folder should be, the folders below it cannot be made.
    orvo_test::WriteFileBytes(sandbox.file("registry"), "");
    EXPECT_EQ(platform::RegistryStoreProblem(),
              "the registry folder " + user + " cannot be used: " + sandbox.file("registry") + ": Not a directory");
    setenv("ORVO_PLATFORM_ROOT", previous.c_str(), 1);
}

// As a standard user (nobody) whose sandbox holds its own registry folder but no machine
// folder, which it may not make: nothing to read there is an empty hive, no problem.
ORVO_TEST_CHILD(RegistryStoreAsStandardUser) {
    // The groups go first and the user id last, because a process that has given up root may no
    // longer change its groups. Exit code 10 marks that the change of user did not succeed, which
    // needs a start as root.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    const std::string problem = platform::RegistryStoreProblem();
    // The parent sees only the exit code, so the text of the problem goes to standard error.
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
}

TEST_F(Registry, AMachineFolderThatAStandardUserMayNotMakeIsAnEmptyHive) {
    orvo_test::TempDir sandbox("orvo-store-user");
    // The other user has to pass through the sandbox folder to reach anything below it.
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
    const std::string user = sandbox.file("registry/user");
    ASSERT_TRUE(platform::EnsureDirectory(user, 0700));
    // This folder stays with its creator and gives others no right to write, so the child cannot
    // make the machine folder in it. Only the user folder is handed over below.
    ASSERT_EQ(chmod(sandbox.file("registry").c_str(), 0755), 0);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    EXPECT_EQ(
        orvo_test::ChildProcess::Start("RegistryStoreAsStandardUser", {}, {"ORVO_PLATFORM_ROOT=" + sandbox.path()})
            .Wait(),
        0);
    // The absent folder proves that the child really had the case of a missing machine hive.
    EXPECT_FALSE(orvo_test::IsDir(sandbox.file("registry/machine")));
}

TEST_F(Registry, EnumerationFollowsCreationOrder) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Order");
    for (const wchar_t* name : {L"zeta", L"Alpha", L"mid", L"beta"}) Set(key, name, REG_SZ, WideBytes(name));
    Set(key, L"ALPHA", REG_SZ, WideBytes(L"again"));  // overwriting keeps place and spelling
    // Removes "mid" by another spelling. The order then is zeta, Alpha, beta, and the value added
    // next comes after beta although its name was there before.
    ASSERT_EQ(RegDeleteValueW(key, L"MID"), kOk);
    Set(key, L"Mid", REG_SZ, WideBytes(L"new"));  // a new value goes last
    for (const wchar_t* name : {L"b2", L"A1", L"c3"}) Create(key, name);

    for (int pass = 0; pass < 2; ++pass) {
        // The second pass shows that the order is kept by the file and not only in memory.
        if (pass) ReloadFromDisk(HKEY_CURRENT_USER);
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[64];
            // The size is set anew in each round, since the call replaces it by the length of the
            // name found.
            DWORD nameSize = 64, type = 0;
            LSTATUS status = RegEnumValueW(key, i, name, &nameSize, nullptr, &type, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            ASSERT_EQ(status, kOk);
            // The returned length does not count the terminator, although the buffer must have
            // room for it.
            EXPECT_EQ(nameSize, std::wcslen(name));
            names.push_back(name);
        }
        EXPECT_EQ(names, (std::vector<std::wstring>{L"zeta", L"Alpha", L"beta", L"Mid"}));
        std::vector<std::wstring> keys;
        for (DWORD i = 0;; ++i) {
            wchar_t name[64];
            DWORD nameSize = 64;
            LSTATUS status = RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            ASSERT_EQ(status, kOk);
            keys.push_back(name);
        }
        EXPECT_EQ(keys, (std::vector<std::wstring>{L"b2", L"A1", L"c3"}));
    }
}

TEST_F(Registry, EnumerationReportsShortBuffers) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Short");
    Set(key, L"name", REG_SZ, WideBytes(L"0123456789"));
    Create(key, L"child");
    wchar_t name[8];
    DWORD nameSize = 4;  // "name" needs 5 with its terminator
    EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = 5;
    BYTE data[8];
    DWORD dataSize = sizeof(data);
    EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, data, &dataSize), ERROR_MORE_DATA);
    // The name fits this time but 8 bytes cannot hold the data. Ten digits and the terminator are
    // 11 units, 44 bytes, and that size is reported with the error.
    EXPECT_EQ(dataSize, 11 * sizeof(wchar_t));
    nameSize = 5;
    DWORD type = 0;
    dataSize = 0;
    // With null data the call only reports the size, so zero bytes of room are no error here.
    ASSERT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, nullptr, &dataSize), kOk);
    EXPECT_EQ(dataSize, 11 * sizeof(wchar_t));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(RegEnumValueW(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    nameSize = 5;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // "child" needs 6 units with its terminator, so 5 failed above; on success the length comes
    // back as 5.
    nameSize = 6;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), kOk);
    EXPECT_EQ(nameSize, 5u);
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, NamesCompareWithoutCaseInLatinAndCyrillic) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Ключ\\ÉtéÑ");
    Set(key, L"Значение", REG_SZ, WideBytes(L"1"));
    Set(key, L"Ёлка", REG_SZ, WideBytes(L"2"));
    // Every element of the path differs in case from the one created, including the accented Latin
    // and the Cyrillic letters.
    HKEY again = Open(HKEY_CURRENT_USER, L"SOFTWARE\\КЛЮЧ\\éTÉñ");
    DWORD type = 0;
    std::string bytes;
    EXPECT_TRUE(Get(again, L"ЗНАЧЕНИЕ", type, bytes));
    EXPECT_TRUE(Get(again, L"зНАЧЕНИе", type, bytes));
    EXPECT_TRUE(Get(again, L"ёЛКА", type, bytes));
    // A name that is only the beginning of another must not match it.
    EXPECT_FALSE(Get(again, L"Значени", type, bytes));
    EXPECT_FALSE(Get(again, L"Елка", type, bytes));  // Ё is a letter of its own
    // The spelling of creation is kept.
    wchar_t name[32];
    DWORD size = 32;
    ASSERT_EQ(RegEnumValueW(again, 0, name, &size, nullptr, nullptr, nullptr, nullptr), kOk);
    EXPECT_STREQ(name, L"Значение");
    // Keys keep the spelling of their creation as well, though this one was opened in upper case
    // meanwhile.
    HKEY parent = Open(HKEY_CURRENT_USER, L"software");
    size = 32;
    ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &size, nullptr, nullptr, nullptr, nullptr), kOk);
    EXPECT_STREQ(name, L"Ключ");
}

TEST_F(Registry, QueryInfoCountsAndLongestLengths) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Info");
    // All outputs start at 9, so zeros can only come from the call.
    DWORD subKeys = 9, values = 9, maxName = 9, maxData = 9, maxSub = 9;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                               nullptr, nullptr),
              kOk);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(subKeys, 0u);
    Set(key, L"abc", REG_SZ, WideBytes(L"x"));
    Set(key, L"abcdef", REG_BINARY, std::string(3, 'x'));
    Set(key, L"a", REG_SZ, WideBytes(L"longest text"));
    Create(key, L"sub");
    Create(key, L"longer sub");
    FILETIME ft{0, 0};
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                               nullptr, &ft),
              kOk);
    // The longest names count characters without the terminator: "abcdef" gives 6 and "longer sub"
    // 10. The longest data counts bytes with the terminator: "longest text" is 13 units.
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 13 * sizeof(wchar_t));
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSub, 10u);
    // A FILETIME counts steps of 100 nanoseconds since 1601, so a real modification time has a
    // high half other than zero.
    EXPECT_NE(ft.dwHighDateTime, 0u);
}

TEST_F(Registry, DeletingValuesAndKeys) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Del\\A\\B");
    Set(key, L"v", REG_SZ, WideBytes(L"x"));
    HKEY del = Open(HKEY_CURRENT_USER, L"Software\\Del", KEY_READ);
    EXPECT_EQ(RegDeleteValueW(key, L"V"), kOk);
    // The value was already removed by the call with the other spelling.
    EXPECT_EQ(RegDeleteValueW(key, L"v"), ERROR_FILE_NOT_FOUND);
    // A key with subkeys is not deleted by the plain form.
    EXPECT_EQ(RegDeleteKeyW(del, L"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(del, L"missing"), ERROR_FILE_NOT_FOUND);
    // An empty name would mean the root itself, which is refused.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(del, L"A\\B"), kOk);  // the handle's own rights do not matter
    // The handle to the deleted key is still a valid handle but has lost its key, so the error
    // differs from that of a closed handle.
    EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1), ERROR_KEY_DELETED);
    DWORD type;
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, &type, nullptr, nullptr), ERROR_KEY_DELETED);

    // Recursive deletion, both spellings.
    Create(HKEY_CURRENT_USER, L"Software\\Del\\T1\\x\\y");
    Create(HKEY_CURRENT_USER, L"Software\\Del\\T2\\x\\y");
    // The name is given in lower case while the key was created in upper case.
    EXPECT_EQ(RegDeleteTreeW(del, L"t1"), kOk);
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Del\\T2"), kOk);
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Del\\T2"), ERROR_FILE_NOT_FOUND);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Del\\T1", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Del\\T2", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    DWORD subKeys = 9;
    ASSERT_EQ(RegQueryInfoKeyW(del, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              kOk);
    // Only A is left below the key: its child B was deleted on its own, and the two trees went
    // whole.
    EXPECT_EQ(subKeys, 1u);  // A

    // RegDeleteTreeW without a subkey empties the key and keeps it.
    HKEY a = Create(HKEY_CURRENT_USER, L"Software\\Del\\A");
    Set(a, L"w", REG_SZ, WideBytes(L"y"));
    Create(a, L"c");
    // The value "w" and the subkey "c" must both go while the handle stays usable, as the query
    // after it shows.
    ASSERT_EQ(RegDeleteTreeW(a, nullptr), kOk);
    DWORD values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(a, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              kOk);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    // A key created again under the same path is visible through an old handle.
    Create(HKEY_CURRENT_USER, L"Software\\Del\\A\\B");
    // The key is found again and only the value is missing, so the error is no longer that of a
    // deleted key. A handle follows the path and not one particular key.
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, AccessMasksAreChecked) {
    Create(HKEY_CURRENT_USER, L"Software\\Acc");
    // The flags for the 32-bit and 64-bit views are accepted but select nothing: what the writing
    // handle stores with one is read through this handle with the other.
    HKEY readOnly = Open(HKEY_CURRENT_USER, L"Software\\Acc", KEY_READ | KEY_WOW64_64KEY);
    EXPECT_EQ(RegSetValueExW(readOnly, L"v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1),
              ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // Creating a subkey needs write access on the parent handle, even if the new key is wanted for
    // reading only.
    EXPECT_EQ(RegCreateKeyExW(readOnly, L"sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    HKEY writeOnly = Open(HKEY_CURRENT_USER, L"Software\\Acc", KEY_WRITE | KEY_WOW64_32KEY);
    EXPECT_EQ(RegSetValueExW(writeOnly, L"v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1), kOk);
    DWORD type;
    // Writing does not include reading: the value just stored cannot be queried or enumerated
    // through this handle.
    EXPECT_EQ(RegQueryValueExW(writeOnly, L"v", nullptr, &type, nullptr, nullptr), ERROR_ACCESS_DENIED);
    wchar_t name[8];
    DWORD size = 8;
    EXPECT_EQ(RegEnumValueW(writeOnly, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(readOnly, L"v", nullptr, &type, nullptr, nullptr), kOk);
    HKEY all = Open(HKEY_CURRENT_USER, L"Software\\Acc", KEY_ALL_ACCESS);
    EXPECT_EQ(RegDeleteValueW(all, L"v"), kOk);
}

TEST_F(Registry, MachineRefusesWritesForAStandardUser) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo");
    Set(key, L"OrvoRoot", REG_SZ, WideBytes(L"C:\\Orvo\\"));
    // The same refusals are expected whether writing is switched off by the call or by the
    // environment variable.
    for (int way = 0; way < 2; ++way) {
        if (way == 0) platform::SetRegistryMachineReadOnly(true);
        else setenv("ORVO_REGISTRY_MACHINE_READ_ONLY", "1", 1);
        HKEY other = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\Common", 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE, nullptr, &other, nullptr),
                  ERROR_ACCESS_DENIED);
        // Wanting the key only for reading does not help, because the key does not exist and
        // making it would be a write.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo\\Common", 0, nullptr, 0, KEY_READ,
                                  nullptr, &other, nullptr),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo", 0, KEY_WRITE, &other),
                  ERROR_ACCESS_DENIED);
        // This handle was opened with write access before the restriction, so the check must
        // happen at each call and not only at opening.
        EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, L"x", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegDeleteValueW(key, L"OrvoRoot"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo"), ERROR_ACCESS_DENIED);
        // The recursive form must be refused as a whole; the reads below show that the key and its
        // value are still there.
        EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software"), ERROR_ACCESS_DENIED);
        // Reading still works, and an existing key opens for reading through the create call.
        DWORD type;
        std::string bytes;
        EXPECT_TRUE(Get(key, L"OrvoRoot", type, bytes));
        HKEY read = Open(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae\\Orvo", KEY_READ);
        EXPECT_TRUE(Get(read, L"OrvoRoot", type, bytes));
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quillbrae", 0, nullptr, 0, KEY_READ, nullptr, &other,
                                  &disposition),
                  kOk);
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
        RegCloseKey(other);
        // The other roots stay writable.
        HKEY user = Create(HKEY_CURRENT_USER, L"Software\\Quillbrae");
        Set(user, L"x", REG_BINARY, "x");
        HKEY classes = Create(HKEY_CLASSES_ROOT, L"CLSID");
        Set(classes, L"x", REG_BINARY, "x");
        // Both switches are cleared after either way, so the second round tests the variable
        // alone.
        platform::SetRegistryMachineReadOnly(false);
        unsetenv("ORVO_REGISTRY_MACHINE_READ_ONLY");
    }
    // The old handle can write again without being reopened.
    Set(key, L"x", REG_BINARY, "y");
}

TEST_F(Registry, RootsAreSeparateHives) {
    HKEY user = Create(HKEY_CURRENT_USER, L"Software\\Same");
    HKEY machine = Create(HKEY_LOCAL_MACHINE, L"Software\\Same");
    HKEY classes = Create(HKEY_CLASSES_ROOT, L"Software\\Same");
    Set(user, L"who", REG_SZ, WideBytes(L"user"));
    Set(machine, L"who", REG_SZ, WideBytes(L"machine"));
    Set(classes, L"who", REG_SZ, WideBytes(L"classes"));
    DWORD type;
    std::string bytes;
    ASSERT_TRUE(Get(user, L"who", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"user"));
    ASSERT_TRUE(Get(machine, L"who", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"machine"));
    ASSERT_TRUE(Get(classes, L"who", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"classes"));
    // Values on the root key itself.
    Set(HKEY_CURRENT_USER, L"top", REG_SZ, WideBytes(L"t"));
    // Values of the root itself belong to no subkey, and they too must survive the way through the
    // file.
    ReloadFromDisk(HKEY_CURRENT_USER);
    ASSERT_TRUE(Get(HKEY_CURRENT_USER, L"top", type, bytes));
    EXPECT_EQ(bytes, WideBytes(L"t"));
}

TEST_F(Registry, SpecialCharactersInNames) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\[Odd] \"key\"");
    // Each name holds something that has a meaning in the file format: quotes, backslashes, a line
    // break, the equals sign, the mark of the default value and the start of a comment.
    const std::wstring names[] = {L"with \"quotes\"", L"back\\slash\\", L"line\nbreak", L"=equals=", L"@", L";raw"};
    for (const auto& name : names) Set(key, name.c_str(), REG_SZ, WideBytes(name));
    ReloadFromDisk(HKEY_CURRENT_USER);
    HKEY again = Open(HKEY_CURRENT_USER, L"Software\\[odd] \"KEY\"");
    for (const auto& name : names) {
        DWORD type;
        std::string bytes;
        ASSERT_TRUE(Get(again, name.c_str(), type, bytes));
        EXPECT_EQ(bytes, WideBytes(name));
    }
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              kOk);
    EXPECT_EQ(values, 6u);
    // The value named "@" must come back as an ordinary one. If it were written without quotes, it
    // would be read as the default value.
    EXPECT_EQ(RegQueryValueExW(again, L"", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ThreadsOfOneProcessShareHandlesAndLoseNothing) {
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes names of its own through the one shared handle and reads every value
        // back at once, so it must see its own change while the others save theirs.
        threads.emplace_back([key, t] {
            for (DWORD i = 0; i < 25; ++i) {
                const std::wstring name = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4), kOk);
                DWORD back = 99, size = 4;
                EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size),
                          kOk);
                EXPECT_EQ(back, i);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The count is taken from the file, so 4 threads with 25 values each must all have been saved,
    // not only kept in memory.
    ReloadFromDisk(HKEY_CURRENT_USER);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              kOk);
    EXPECT_EQ(values, 100u);
}

TEST_F(Registry, WritersFollowNoPlantedLink) {
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    const std::string folder = hive.substr(0, hive.find_last_of('/'));
    // The folder must exist before the links can be placed, as no write has made it yet.
    ASSERT_TRUE(platform::EnsureDirectory(folder, 0700));
    orvo_test::TempDir outside;
    // Of the two link targets one exists with known contents and the other does not exist, so a
    // write through a link shows either as a change or as a new file.
    const std::string victim = outside.file("victim");
    const std::string absent = outside.file("absent");
    struct Planted {
        const char* what;
        std::function<void()> plant;
    };
    const Planted cases[] = {
        {"links at the temporary and the lock",
         [&] {
             ASSERT_EQ(symlink(victim.c_str(), (hive + ".tmp").c_str()), 0);
             ASSERT_EQ(symlink(absent.c_str(), (hive + ".lock").c_str()), 0);
         }},
        {"a dangling link at the temporary", [&] { ASSERT_EQ(symlink(absent.c_str(), (hive + ".tmp").c_str()), 0); }},
        {"a stale temporary", [&] { orvo_test::WriteFileBytes(hive + ".tmp", "left by a writer that died"); }},
    };
    int round = 0;
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        // unlink removes a link itself and not its target, so each round starts clean of the last
        // one's leftovers.
        unlink((hive + ".tmp").c_str());
        unlink((hive + ".lock").c_str());
        orvo_test::WriteFileBytes(victim, "victim");
        c.plant();
        HKEY key = Create(HKEY_CURRENT_USER, L"Software\\Planted");
        // The number changes with each round, so a hive left by the round before cannot satisfy
        // the check at the end.
        const DWORD value = static_cast<DWORD>(++round);
        EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), kOk);
        EXPECT_EQ(orvo_test::ReadFileBytes(victim), "victim");
        struct stat st;
        // lstat does not follow links, so this fails only if nothing was created at that path.
        EXPECT_NE(lstat(absent.c_str(), &st), 0);
        ASSERT_EQ(lstat(hive.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The temporary name is gone after a finished write, while the lock stays behind as a
        // regular file in place of the link.
        EXPECT_NE(lstat((hive + ".tmp").c_str(), &st), 0);
        ASSERT_EQ(lstat((hive + ".lock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ReloadFromDisk(HKEY_CURRENT_USER);
        DWORD type = 0, read = 0, size = 4;
        EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), kOk);
        EXPECT_EQ(read, value);
    }
}

TEST_F(Registry, ReadingAHiveTakesASmallMultipleOfItsSize) {
    std::wstring text = L"Windows Registry Editor Version 5.00\r\n\r\n";
    // 400 keys with 10 strings of 1000 characters are 4 million characters: a little over 8 MB as
    // UTF-16 in the file and 16 MB as wide strings in memory.
    for (int k = 0; k < 400; ++k) {
        text += L"[HKEY_CURRENT_USER\\Software\\Big\\K" + std::to_wstring(k) + L"]\r\n";
        for (int v = 0; v < 10; ++v) {
            text += L"\"V" + std::to_wstring(v) + L"\"=\"" + std::wstring(1000, L'a' + v) + L"\"\r\n";
        }
        text += L"\"D\"=dword:00000001\r\n\"H\"=hex:01,02,03,04\r\n\r\n";
    }
    const std::string bytes = "\xFF\xFE" + Utf16Le(text);
    const std::string hive = platform::RegistryHivePath(HKEY_CURRENT_USER);
    orvo_test::WriteFileBytes(hive, bytes);
    // A starting text that no successful check returns, so the comparison with the empty string
    // proves that the hive was read.
    std::string problem = "unread";
    if (!orvo_test::HeapPeakIsExact()) GTEST_SKIP() << "needs a sanitizer allocator to measure the heap";
    const long long peak = static_cast<long long>(
        orvo_test::HeapPeakDuring([&] { problem = platform::RegistryHiveProblem(HKEY_CURRENT_USER); }));
    EXPECT_EQ(problem, "");
    // The bytes, the tree (wide strings hold four bytes per character) and one line.
    EXPECT_LT(peak, 4 * static_cast<long long>(bytes.size())) << "hive of " << bytes.size() << " bytes";
    HKEY key = Open(HKEY_CURRENT_USER, L"Software\\Big\\K399");
    DWORD type = 0;
    std::string value;
    ASSERT_TRUE(Get(key, L"V9", type, value));
    // Spot check at the far end of the file: the last string of the last key is made of 'a' + 9,
    // the letter j.
    EXPECT_EQ(value, WideBytes(std::wstring(1000, L'j')));
}

}  // namespace

namespace {

// Counts the hive's writes while it lives.
class WriteCounter {
public:
    WriteCounter() {
        // The stage "renamed" comes when the new hive has taken the place of the old one, so only
        // finished writes are counted. The hook holds a pointer to this object, which is why the
        // destructor must remove it.
        platform::SetRegistryWriteHook([this](const char* stage) {
            if (std::string(stage) == "renamed") ++writes;
        });
    }
    ~WriteCounter() { platform::SetRegistryWriteHook(nullptr); }
    // Atomic, so the count stays right on whichever thread the hook is called.
    std::atomic<int> writes{0};
};

// The names of a key's values in order; "(none)" when the key cannot be opened.
std::vector<std::wstring> ValueNames(HKEY root, const wchar_t* path, HANDLE transaction = nullptr) {
    // With a transaction the key shows that transaction's view, without one the hive as everyone
    // else sees it.
    CRegKey key(transaction);
    if (key.Open(root, path, KEY_READ) != kOk) return {L"(none)"};
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[64];
        DWORD size = 64;
        // Any error ends the list, not only the end of the values, and a name must fit into 64
        // units with its terminator.
        if (RegEnumValueW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != kOk) break;
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST_F(Registry, ATransactionIsSeenByOthersOnlyWholeAtItsCommit) {
    const wchar_t* servers = L"Software\\Tx\\Servers";
    Set(Create(HKEY_CURRENT_USER, servers), L"old", REG_SZ, WideBytes(L""));
    // Created after the preparing writes, so it counts only those made from here on.
    WriteCounter counter;
    platform::ScopedHandle transaction(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(transaction);
    {
        // The scope closes both keys before the commit; the changes belong to the transaction and
        // not to the handles.
        CRegKey settings(transaction.Get());
        ASSERT_EQ(settings.Create(HKEY_CURRENT_USER, L"Software\\Tx"), kOk);
        ASSERT_EQ(settings.RecursiveDeleteKey(L"Servers"), kOk);
        // Inside the transaction the key is gone at once, before anything has been committed.
        EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, servers, transaction.Get()), std::vector<std::wstring>{L"(none)"});
        CRegKey key(transaction.Get());
        DWORD disposition = 0;
        ASSERT_EQ(key.Create(settings, L"Servers", nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                             &disposition),
                  kOk);
        // "New" is right only in the transaction's view, where the old key was deleted; for others
        // it still exists.
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
        ASSERT_EQ(key.SetStringValue(L"new", L""), kOk);
        ASSERT_EQ(key.SetStringValue(L"newer", L""), kOk);
    }
    // The transaction sees its changes, everyone else the hive as it was, nothing written yet.
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, servers, transaction.Get()), (std::vector<std::wstring>{L"new", L"newer"}));
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, servers), std::vector<std::wstring>{L"old"});
    EXPECT_EQ(counter.writes, 0);
    ASSERT_TRUE(CommitTransaction(transaction.Get()));
    EXPECT_EQ(counter.writes, 1);  // one write of the hive for the deletion, the key and both values
    ReloadFromDisk(HKEY_CURRENT_USER);
    // The old value must be missing here: the deletion and the creation of the key are both in the
    // file.
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, servers), (std::vector<std::wstring>{L"new", L"newer"}));
    // Ended: nothing more goes through it.
    EXPECT_FALSE(CommitTransaction(transaction.Get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_NOT_ACTIVE));
    CRegKey late(transaction.Get());
    EXPECT_EQ(late.Open(HKEY_CURRENT_USER, servers), ERROR_TRANSACTION_NOT_ACTIVE);
}

TEST_F(Registry, ATransactionCommitsOnTheHiveAsItIsThenOrNotAtAll) {
    HKEY tx = Create(HKEY_CURRENT_USER, L"Software\\Tx");
    Create(tx, L"Doomed");
    struct Case {
        const char* name;
        bool commit;                 // commit (else close the handle uncommitted)
        bool deleteDoomedMeanwhile;  // another writer deletes the key the transaction writes in
        // For a commit this is also the last error expected when it fails. The case that is closed
        // uncommitted has nothing to compare.
        LSTATUS result;
    };
    const Case cases[] = {
        {"committed beside another writer", true, false, kOk},
        {"closed uncommitted", false, false, kOk},
        {"its key deleted meanwhile", true, true, ERROR_KEY_DELETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the parent first, so values of the previous case cannot be taken for this one's.
        RegDeleteTreeW(tx, nullptr);
        Create(tx, L"Doomed");
        HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        {
            CRegKey doomed(transaction);
            ASSERT_EQ(doomed.Open(HKEY_CURRENT_USER, L"Software\\Tx\\Doomed"), kOk);
            ASSERT_EQ(doomed.SetStringValue(L"mine", L"x"), kOk);
        }
        // Another writer meanwhile: its value stays, and the transaction's view does not see it.
        Set(tx, L"theirs", REG_SZ, WideBytes(L"y"));
        EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, L"Software\\Tx", transaction), std::vector<std::wstring>{});
        if (c.deleteDoomedMeanwhile) {
            // The deletion happens after the transaction wrote into the key, so the conflict can
            // only be found at the commit.
            ASSERT_EQ(RegDeleteKeyW(tx, L"Doomed"), kOk);
        }
        // The counter starts after the other writer's changes and therefore sees the commit alone.
        WriteCounter counter;
        if (c.commit) {
            const BOOL committed = CommitTransaction(transaction);
            EXPECT_EQ(committed != FALSE, c.result == kOk);
            if (!committed) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.result));
            }
        }
        // Closing the handle of an uncommitted transaction drops its changes.
        CloseHandle(transaction);
        const bool written = c.commit && c.result == kOk;
        EXPECT_EQ(counter.writes, written ? 1 : 0);
        ReloadFromDisk(HKEY_CURRENT_USER);
        // The other writer's value survives in all three cases. A commit that saved the
        // transaction's own older view of the hive would have lost it.
        EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, L"Software\\Tx"), std::vector<std::wstring>{L"theirs"});
        // An empty list means that the key exists without values, which is the result after
        // closing uncommitted. "(none)" means that the key is gone and was not brought back by the
        // failed commit, and "mine" that the commit went through.
        std::vector<std::wstring> doomed;
        if (c.deleteDoomedMeanwhile) doomed = {L"(none)"};
        if (written) doomed = {L"mine"};
        EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, L"Software\\Tx\\Doomed"), doomed);
    }
}
