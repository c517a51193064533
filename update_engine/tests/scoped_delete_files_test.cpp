// Scoped deletion: what goes, what is logged, and release.
#include "update_engine/files/scoped_delete_files.h"

#include <string>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/base/utf.h"
#include "tests/support/log_files.h"
#include "tests/support/temp_dir.h"

using orvo_test::TempDir;

namespace {

using orvo_test::Exists;

// The search resumes one character after the start of the last hit, so overlapping matches are
// counted too: "aa" occurs twice in "aaa".
size_t Count(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ScopedDeleteFilesTest, DeletesEachPathOnceWithOneLogLineEach) {
    // When this is false the deletions are still checked and just the log checks are skipped.
    const bool logging = orvo_test::EnableLogFolder();
    TempDir dir;
    orvo_test::WriteFileBytes(dir.file("wide.info"), "x");
    orvo_test::WriteFileBytes(dir.file("narrow.info"), "x");
    orvo_test::WriteFileBytes(dir.file("tree/sub/a"), "x");
    const std::wstring wide = dir.wpath() + L"\\wide.info";
    {
        // The inner block ends the object's life before the checks, since the deletion happens in
        // its destructor.
        ScopedDeleteFiles files;
        files.AddFile(wide);
        // The path is added twice on purpose; the log must still hold one "Deleted" line for it.
        files.AddFile(wide);
        // Narrow paths are accepted as well and appear in the log with the same text as wide ones.
        files.AddFile(WideToAnsi(dir.wpath() + L"\\narrow.info"));
        files.AddFile(dir.wpath() + L"\\missing.info");
        files.AddFolder(WideToAnsi(dir.wpath() + L"\\tree"));
    }
    EXPECT_FALSE(Exists(dir.file("wide.info")));
    EXPECT_FALSE(Exists(dir.file("narrow.info")));
    EXPECT_FALSE(Exists(dir.file("tree/sub/a")));
    if (!logging) GTEST_SKIP() << "the logger was made before the log folder";
    const std::wstring log = orvo_test::ReadLogFiles();
    EXPECT_EQ(Count(log, L"[ScopedDeleteFiles] Deleted \"" + wide + L"\""), 1u);
    EXPECT_EQ(Count(log, L"[ScopedDeleteFiles] Deleted \"" + dir.wpath() + L"\\narrow.info\""), 1u);
    // A file that does not exist gives an error record and does not stop the folder added after it
    // from being deleted.
    EXPECT_EQ(Count(log, L"ERROR [ScopedDeleteFiles] Failed delete \"" + dir.wpath() + L"\\missing.info\""), 1u);
    // The whole log is searched, so the word must not occur in the temporary folder's path either,
    // which other records contain.
    EXPECT_EQ(Count(log, L"tree"), 0u);  // folders go silently
}

TEST(ScopedDeleteFilesTest, AfterReleaseNothingIsDeletedOrLogged) {
    const bool logging = orvo_test::EnableLogFolder();
    TempDir dir;
    orvo_test::WriteFileBytes(dir.file("kept"), "x");
    {
        ScopedDeleteFiles files;
        files.AddFile(dir.wpath() + L"\\kept");
        files.Release();
    }
    EXPECT_TRUE(Exists(dir.file("kept")));
    if (logging) {
        // Needs a log free of records from other ScopedDeleteFiles objects, since any mention of
        // the name fails the check.
        EXPECT_EQ(orvo_test::ReadLogFiles().find(L"ScopedDeleteFiles"), std::wstring::npos);
    }
}

TEST(ScopedDeleteFilesTest, DeletesWhenLeftByAnException) {
    TempDir dir;
    orvo_test::WriteFileBytes(dir.file("half"), "x");
    try {
        // Declared inside the try block, so unwinding destroys it before the handler runs and the
        // file is already gone at the check below.
        ScopedDeleteFiles files;
        files.AddFile(dir.wpath() + L"\\half");
        throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(Exists(dir.file("half")));
}

}  // namespace
