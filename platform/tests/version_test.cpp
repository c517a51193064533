/*
 * Reads the version record of the running program through the Win32 version calls and compares it
 * with the build version. Record() copies a file's whole record into a buffer and StringValue()
 * looks up one text in that copy, so a change to the module's record shows only after Record() is
 * called again. The tests that replace, strip or remove the record change state shared by the
 * process and put it back with RestoreModuleVersionForTesting. Others cover files without a
 * record, a faked module path and a record copied only in part.
 */
#include "platform/resources/version.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/base/process.h"

namespace {

std::vector<unsigned char> Record(const std::wstring& path) {
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    std::vector<unsigned char> buf(size);
    // Size 0 means that there is no record; the empty vector then tells the caller so.
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, buf.data()));
    }
    return buf;
}

std::wstring StringValue(const std::vector<unsigned char>& rec, const wchar_t* name) {
    LPVOID p = nullptr;
    UINT len = 0;
    // The block name is language and code page in hexadecimal: 0419, then 04b0, which is 1200. The
    // Translation value checked below holds the same pair.
    std::wstring q = std::wstring(L"\\StringFileInfo\\041904b0\\") + name;
    if (!VerQueryValueW(rec.data(), q.c_str(), &p, &len)) return L"<missing>";
    EXPECT_EQ(std::wcslen(static_cast<wchar_t*>(p)) + 1, len);
    // p points into rec, so the text is copied out and does not depend on the buffer's lifetime.
    return static_cast<wchar_t*>(p);
}

}  // namespace

TEST(VersionInfo, ProgramRecordCarriesTheBuildVersion) {
    std::wstring self = platform::ModulePath();
    auto rec = Record(self);
    ASSERT_FALSE(rec.empty());
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(rec.data(), L"\\", &p, &len));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), len);
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(VS_FFI_SIGNATURE, fixed->dwSignature);
    platform::ModuleVersion v = platform::BuildVersion();
    // The top CMakeLists.txt says project(orvo VERSION 1.0.0).
    EXPECT_EQ(1, v.major);
    EXPECT_EQ(0, v.minor);
    EXPECT_EQ(0, v.patch);
    EXPECT_EQ(0, v.build);
    // Each DWORD packs two 16-bit parts, the first in the high half: 1.0 becomes 0x00010000 and
    // the 0.0 below becomes 0.
    EXPECT_EQ(static_cast<DWORD>(v.major) << 16 | v.minor, fixed->dwFileVersionMS);
    EXPECT_EQ(static_cast<DWORD>(v.patch) << 16 | v.build, fixed->dwFileVersionLS);
    EXPECT_EQ(L"1.0.0.0", StringValue(rec, L"FileVersion"));
    // The lower-case spelling is deliberate: value names are found in any letter case.
    EXPECT_EQ(L"1.0.0.0", StringValue(rec, L"productversion"));
    EXPECT_EQ(L"Orvo", StringValue(rec, L"ProductName"));
    // The expected name is whatever follows the last slash, so the test does not depend on how its
    // program is called.
    EXPECT_EQ(self.substr(self.find_last_of(L'/') + 1), StringValue(rec, L"OriginalFilename"));
    EXPECT_EQ(L"<missing>", StringValue(rec, L"NoSuchValue"));

    ASSERT_TRUE(VerQueryValueW(rec.data(), L"\\VarFileInfo\\Translation", &p, &len));
    // One language and code page pair is two WORDs. For binary values like this one the length is
    // in bytes, not characters.
    ASSERT_EQ(4u, len);
    const WORD* tr = static_cast<const WORD*>(p);
    EXPECT_EQ(0x0419, tr[0]);
    EXPECT_EQ(1200, tr[1]);
    EXPECT_FALSE(VerQueryValueW(rec.data(), L"\\Nothing", &p, &len));
}

TEST(VersionInfo, ReplacedAndRemovedRecords) {
    std::wstring self = platform::ModulePath();
    // 65535 is the largest value a 16-bit part can hold; it must fill the low half without
    // spilling into its neighbour: 10.0 gives 0x000A0000 and 0.65535 gives 0x0000FFFF.
    platform::SetModuleVersionForTesting({10, 0, 0, 65535});
    auto rec = Record(self);
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(rec.data(), L"\\", &p, &len));
    EXPECT_EQ(0x000A0000u, static_cast<VS_FIXEDFILEINFO*>(p)->dwFileVersionMS);
    EXPECT_EQ(0x0000FFFFu, static_cast<VS_FIXEDFILEINFO*>(p)->dwFileVersionLS);
    EXPECT_EQ(L"10.0.0.65535", StringValue(rec, L"FileVersion"));

    platform::RemoveModuleVersionForTesting();
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(self.c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    // Later tests in this process expect the built record, so it has to come back before this one
    // ends.
    platform::RestoreModuleVersionForTesting();
    EXPECT_GT(GetFileVersionInfoSizeW(self.c_str(), nullptr), 0u);
}

TEST(VersionInfo, RecordWithoutTheFixedBlock) {
    std::wstring self = platform::ModulePath();
    platform::SetModuleFixedInfoForTesting(false);
    auto rec = Record(self);
    LPVOID p = nullptr;
    // Starts at 99 so that the 0 written by the failed query can be seen.
    UINT len = 99;
    EXPECT_FALSE(VerQueryValueW(rec.data(), L"\\", &p, &len));
    EXPECT_EQ(0u, len);
    // The rest of the record stays readable.
    EXPECT_EQ(L"1.0.0.0", StringValue(rec, L"FileVersion"));
    EXPECT_TRUE(VerQueryValueW(rec.data(), L"\\VarFileInfo\\Translation", &p, &len));
    platform::RestoreModuleVersionForTesting();
    // The earlier buffer is a copy without the fixed block; only a new one shows the restored
    // record.
    rec = Record(self);
    EXPECT_TRUE(VerQueryValueW(rec.data(), L"\\", &p, &len));
}

TEST(VersionInfo, OtherFilesHaveNoRecord) {
    // Both cases report size 0, and only the last error tells a file without a record from a file
    // that does not exist.
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"/bin/sh", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"/no/such/file.exe", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(VersionInfo, FakedModulePathCarriesTheRecord) {
    // The variable changes the path the process reports for itself, and the record's names follow
    // it: InternalName becomes the last part of this path.
    setenv("ORVO_MODULE_PATH", "/opt/orvo/OrvoNotifier.exe", 1);
    wchar_t path[260];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, 260), 0u);
    auto rec = Record(path);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(L"OrvoNotifier.exe", StringValue(rec, L"InternalName"));
    unsetenv("ORVO_MODULE_PATH");
}

TEST(VersionInfo, TruncatedCopyIsNotReadPastItsEnd) {
    std::wstring self = platform::ModulePath();
    DWORD size = GetFileVersionInfoSizeW(self.c_str(), nullptr);
    std::vector<unsigned char> buf(size, 0);
    // Only 80 bytes are copied and the rest of the buffer stays zero. The fixed block must still
    // be found, while the lookup of a string further on must fail instead of running on.
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, 80, buf.data()));
    LPVOID p = nullptr;
    UINT len = 0;
    EXPECT_TRUE(VerQueryValueW(buf.data(), L"\\", &p, &len));
    EXPECT_FALSE(VerQueryValueW(buf.data(), L"\\StringFileInfo\\041904b0\\ProductName", &p, &len));
}
