/*
 * Runs the statistics upload against a temporary folder, with a callback in place of the network.
 * Source files put into the Stat folder are merged by family, packed into one container, saved in
 * the upload folder and handed to the callback, which records them in posts. The tests then
 * compare three places: what was posted, what is left in the Stat folder and what is left in the
 * upload folder. Further tests call the merge, file name and container functions directly. The
 * lock tests start a child process that holds the machine-wide mutex, and they must see its "held"
 * event before they upload.
 */
#include "statistics/stat_upload.h"

#include <algorithm>
#include <boost/thread/exceptions.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_helpers.h"
#include "platform/kernel/sync.h"
#include "common/strings.h"
#include "platform/base/clock.h"
#include "statistics/ext_stat_file.h"
#include "statistics/org_stat_file.h"
#include "statistics/tests/stat_test_util.h"
#include "statistics/upload_container.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"

using namespace Stat;

namespace {

// Holds copies of what the callback received, so they stay valid after the upload has returned and
// deleted the file.
struct Post {
    ByteVector bytes;
    std::wstring name;
};

class StatUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dirs = StatDirs(Wide(dir.file("StatUL")), Wide(dir.file("Stat")) + L"\\");
        // Creates the Stat folder. The file itself matches no statistics name, so an upload
        // ignores it.
        orvo_test::WriteFileBytes(dir.file("Stat/.keep"), "");
        orvo_test::WriteFileBytes(dir.file("fixtures/.keep"), "");
        ASSERT_EQ(stat_test::RunFixtures({"write", dir.file("fixtures")}), 0);
    }
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    void Put(const std::string& name, const std::string& bytes) {
        orvo_test::WriteFileBytes(dir.file("Stat/" + name), bytes);
    }
    // The target name may differ from the fixture's, which lets a test choose the group an
    // extensible file falls into.
    void PutFixture(const std::string& fixture, const std::string& name) {
        Put(name, orvo_test::ReadFileBytes(dir.file("fixtures/" + fixture)));
    }
    bool InStat(const std::string& name) const { return Exists("Stat/" + name); }
    bool Exists(const std::string& rel) const {
        return GetFileAttributesW(Wide(dir.file(rel)).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // Lists all files and not just *.ulstat, so a leftover temporary file makes the "folder is
    // empty" checks fail as well.
    std::vector<std::string> UploadFolder() const {
        std::vector<std::string> names;
        for (const auto& f : EnumFiles::EnumSubFiles(dirs.uploadDir + L"\\*", EnumFiles::FilesOnly)) {
            names.push_back(WideToAnsi(f.name));
        }
        return names;
    }
    // The callback holds a pointer to the fixture and must not outlive it. In failing mode it
    // throws before recording, so posts stays unchanged by that attempt.
    StatPoster Recorder(bool fail = false) {
        return [this, fail](const ByteVector& bytes, const std::wstring& name, HANDLE) {
            if (fail) throw std::runtime_error("server down");
            posts.push_back({bytes, name});
        };
    }
    // The parts of a container (each gunzipped is not needed: the lengths and CRCs are checked).
    static size_t Parts(const ByteVector& container) {
        EXPECT_TRUE(IsWholeContainer(container));
        // Reading starts behind the 9-byte magic; the rest of the container is a plain sequence of
        // parts up to its end.
        RangeReader r(container, 9, static_cast<uint32_t>(container.size() - 9));
        size_t n = 0;
        while (r.Remaining()) {
            // The length covers the 4 CRC bytes as well as the data, so skipping that many bytes
            // lands on the next part's length. A part with 100 data bytes has length 104.
            const uint32_t length = r.ReadCompressed();
            ByteVector skip(length);
            r.Read(skip.data(), length);
            ++n;
        }
        return n;
    }
    // (city) -> (org) -> views summed.
    static constexpr const wchar_t* kStructure =
        L"<data_structure><table_id><field type=\"string\" tag=\"city\"/></table_id>"
        L"<record_id><field type=\"uint\" tag=\"org\"/></record_id>"
        L"<record_content><field type=\"uint\" tag=\"views\" agg=\"sum\"/></record_content></data_structure>";
    // The run count of 2 matters to the merge test: two such files for the same city and issue
    // date must add up to 4.
    static std::string DbXml() {
        return "<stat_bd_usage><bd_usage><city_name>c</city_name><stat_data issue_date=\"1\" run_count=\"2\" "
               "first_run=\"a\" last_run=\"b\"/></bd_usage></stat_bd_usage>";
    }

    orvo_test::TempDir dir;
    StatDirs dirs;
    std::vector<Post> posts;
};

}  // namespace

TEST_F(StatUploadTest, NothingToSendWritesAndPostsNothing) {
    UploadStatistics(dirs, Recorder(), nullptr);
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(UploadFolder().empty());
}

TEST_F(StatUploadTest, OneDatabaseFileGivesOnePartAndLeavesNothing) {
    Put("bd_usage_new_1.xml", DbXml());
    UploadStatistics(dirs, Recorder(), nullptr);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Parts(posts[0].bytes), 1u);
    EXPECT_EQ(std::string(posts[0].bytes.begin(), posts[0].bytes.begin() + 9), "#OC:U:v1#");
    EXPECT_NE(posts[0].name.find(L".ulstat"), std::wstring::npos);
    // The source, the merged result and its packed form must all be gone; any of them left behind
    // could be sent again.
    for (const char* gone : {"bd_usage_new_1.xml", "_All_DBs.xml", "_All_DBs.xml.gzip"})
        EXPECT_FALSE(InStat(gone)) << gone;
    EXPECT_TRUE(UploadFolder().empty());
}

TEST_F(StatUploadTest, EveryFamilyMergedIntoOneContainer) {
    Put("bd_usage_new_1.xml", DbXml());
    Put("bd_usage_new_2.xml", DbXml());
    PutFixture("org_view_new_1.bin", "org_view_new_1.bin");
    PutFixture("org_view_new_2.bin", "org_view_new_2.bin");
    // Both files get the group name "a" and share one format, so they end up in a single part.
    PutFixture("xs_new_fx_1.xstat", "xs_new_a_1.xstat");
    PutFixture("xs_new_fx_2.xstat", "xs_new_a_2.xstat");
    // The name lacks the second underscore-separated piece, so ParseXStatFileName refuses it and
    // the file stays where it is.
    Put("xs_new_b.xstat", "whatever");
    Put("xs_new_a_9.xstat.new", "left by a crash while a merge result was written");
    Put("_All_Orgs.bin.new", "the same");
    UploadStatistics(dirs, Recorder(), nullptr);
    EXPECT_TRUE(InStat("xs_new_a_9.xstat.new"));  // not a statistics file
    EXPECT_FALSE(InStat("_All_Orgs.bin.new"));    // written afresh and moved into place
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Parts(posts[0].bytes), 3u);  // DBs, Orgs, one extensible group
    EXPECT_TRUE(InStat("xs_new_b.xstat"));
    for (const char* gone : {"bd_usage_new_1.xml", "org_view_new_2.bin", "xs_new_a_1.xstat", "xs_new_a_2.xstat",
                             "_All_Orgs.bin", "_All_Orgs.bin.gzip", "xs_new_a_1.xstat.gzip"}) {
        EXPECT_FALSE(InStat(gone)) << gone;
    }
}

TEST_F(StatUploadTest, DifferentStructuresGiveTwoParts) {
    PutFixture("xs_new_fx_1.xstat", "xs_new_a_1.xstat");
    {
        // The same records under another format id: merged in a pass of its own.
        std::shared_ptr<ExtStat::StatFile> source = ExtStat::OpenStatFile(Wide(dir.file("fixtures/xs_new_fx_2.xstat")));
        // The group name in the file name is the same, "a"; only the format id differs. Two parts
        // therefore show that files are merged by format and not by name alone.
        ExtStat::StatFile other(dirs.statDir + L"\\xs_new_a_2.xstat", CREATE_ALWAYS, "org.second", source->Schema());
        for (const auto& entry : source->Entries()) {
            // The records are parsed before Records() is read, so that the copy gets the block's
            // contents.
            entry->block->ParseRecords();
            for (const auto& r : entry->block->Records()) other.AddRecord(entry->key->Values(), r.first, r.second);
        }
        // The placeholder stands where the data structure goes in the metadata; MakeMetadataHeader
        // puts the same one in when its first argument is true. The enclosing scope then ends both
        // file objects before the upload opens these paths.
        ASSERT_TRUE(other.Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>"));
    }
    UploadStatistics(dirs, Recorder(), nullptr);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Parts(posts[0].bytes), 2u);
    EXPECT_FALSE(InStat("xs_new_a_1.xstat"));
    EXPECT_FALSE(InStat("xs_new_a_2.xstat"));
}

TEST_F(StatUploadTest, RefusedFilesAreLoggedAndKept) {
    // The log checks below apply only if logging to a folder could be enabled; the file checks
    // apply in both cases.
    const bool logging = orvo_test::EnableLogFolder();
    std::string badCrc = orvo_test::ReadFileBytes(dir.file("fixtures/org_view_new_2.bin"));
    // Flipping one bit guarantees a different byte, whatever the fixture holds there.
    badCrc[18] ^= 1;
    const char* refused[] = {"org_view_new_1.bin", "org_view_new_2.bin", "org_view_new_4.bin",
                             "bd_usage_new_1.xml", "xs_new_c_1.xstat",   "xs_new_c_2.xstat"};
    Put(refused[0], "#OS:X:v1#garbage");                                // bad magic
    Put(refused[1], "#OS:O");                                           // short
    Put(refused[2], badCrc);                                            // bad header CRC
    Put(refused[3], "<stat/>");                                         // bad content
    // The explicit length of 18 is needed because the literal contains zero bytes: without it the
    // string would end after 10 bytes, the magic and the 0x04.
    Put(refused[4], std::string("#OS:X:v1#\x04\0\0\0\0\0\0\0\0", 18));  // bad header
    // The structure has two table_id elements and no record elements, so the file is refused for
    // its schema.
    Put(refused[5],
        stat_test::BuildXStatFile("org.bad", L"<data_structure><table_id/><table_id/></data_structure>", {}));
    // By name this good file sits between refused ones, 1 and 2 before it and 4 after it, so a
    // refusal must not end the merge of the family. It supplies the only part.
    PutFixture("org_view_new_1.bin", "org_view_new_3.bin");
    UploadStatistics(dirs, Recorder(), nullptr);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Parts(posts[0].bytes), 1u);
    const std::wstring log = orvo_test::ReadLogFiles();
    EXPECT_TRUE(!logging || !log.empty());
    // Refused files keep their names and are looked at again by a later upload, unlike the ones
    // that get renamed to .damaged.
    for (const char* kept : refused) {
        EXPECT_TRUE(InStat(kept)) << kept;
        if (logging) {
            EXPECT_NE(log.find(L"Skipping " + Wide(kept)), std::wstring::npos) << kept;
        }
    }
    EXPECT_FALSE(InStat("org_view_new_3.bin"));
}

TEST_F(StatUploadTest, AFailedPostKeepsTheContainerForTheNextUpload) {
    PutFixture("org_view_new_1.bin", "org_view_new_1.bin");
    // The callback throws std::runtime_error, and UploadStatistics must not pass it on: a failed
    // post is an expected outcome, not an error for the caller.
    UploadStatistics(dirs, Recorder(true), nullptr);
    ASSERT_EQ(UploadFolder().size(), 1u);
    const std::string pending = UploadFolder()[0];
    // The saved container already holds this data, so the source and the merged result are removed
    // although the post failed. Keeping them would send the same counts twice.
    EXPECT_FALSE(InStat("org_view_new_1.bin"));
    EXPECT_FALSE(InStat("_All_Orgs.bin"));
    PutFixture("org_view_new_2.bin", "org_view_new_2.bin");
    UploadStatistics(dirs, Recorder(), nullptr);
    // Both posts come from the second upload, since the failing callback recorded nothing.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(WideToAnsi(posts[0].name), pending);  // the old container first
    EXPECT_EQ(Parts(posts[0].bytes), 1u);
    EXPECT_EQ(Parts(posts[1].bytes), 1u);
    EXPECT_TRUE(UploadFolder().empty());
}

TEST_F(StatUploadTest, AResultLeftByAnEarlierRunIsMergedNotOverwritten) {
    // An earlier run wrote _All_Orgs.bin (its sources gone) and stopped before packing it.
    {
        // Builds the result by hand from the first fixture. The scope ends both file objects
        // before the merge opens the same path.
        OrgStatFile earlier(Wide(dir.file("Stat/_All_Orgs.bin")), CREATE_ALWAYS);
        OrgStatFile source(Wide(dir.file("fixtures/org_view_new_1.bin")), OPEN_EXISTING);
        earlier.Merge(source);
        earlier.Write(L"<metadata/>");
    }
    PutFixture("org_view_new_2.bin", "org_view_new_2.bin");
    // Calling the merge step directly leaves _All_Orgs.bin on disk, where a full upload would pack
    // and delete it.
    EXPECT_TRUE(MergeOrgViewFiles(dirs, L"<metadata/>"));
    EXPECT_FALSE(InStat("org_view_new_2.bin"));
    EXPECT_EQ(stat_test::DescribeWithFixtures(dir.file("Stat/_All_Orgs.bin"), dir),
              "org v2 metadata=<metadata/>\n"
              "block Москва|msk 1,10,20,30 2,5,5,5 3,3,4,5\n"
              "block Киев|kv 7,7,7,7\n"
              "block Москва|spb 9,1,2,3\n");
    // The same for the database usage: counts of the earlier result are added, not replaced.
    Put("bd_usage_new_1.xml", DbXml());
    ASSERT_TRUE(MergeDbUsageFiles(dirs, L""));
    Put("bd_usage_new_2.xml", DbXml());
    ASSERT_TRUE(MergeDbUsageFiles(dirs, L""));
    // The first merge leaves a run count of 2 in _All_DBs.xml, and the second adds the 2 of the
    // new file. A result of 2 would mean that the earlier one was overwritten.
    EXPECT_NE(orvo_test::ReadFileBytes(dir.file("Stat/_All_DBs.xml")).find("run_count=\"4\""), std::string::npos);
}

TEST_F(StatUploadTest, ACrashBeforePostingLeavesEverythingForNextTime) {
    PutFixture("org_view_new_1.bin", "org_view_new_1.bin");
    // The post "crashes": nothing after the save runs, as when the process dies there.
    EXPECT_THROW(
        UploadStatistics(
            dirs, [](const ByteVector&, const std::wstring&, HANDLE) { throw boost::thread_interrupted(); }, nullptr),
        boost::thread_interrupted);
    ASSERT_EQ(UploadFolder().size(), 1u);
    UploadStatistics(dirs, Recorder(), nullptr);
    // A single post shows that the sources were already gone when the crash came. Had they
    // remained, this upload would have merged them into a second container.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Parts(posts[0].bytes), 1u);
    EXPECT_TRUE(UploadFolder().empty());
}

TEST_F(StatUploadTest, AnIncompleteContainerIsDroppedNotPosted) {
    CreateDirectoriesRecursive(dirs.uploadDir);
    // The length byte 0x68 announces 104 bytes but only two follow, as in a file cut off while
    // being written.
    orvo_test::WriteFileBytes(dir.file("StatUL/20110307_5.ulstat"), "#OC:U:v1#\x68\x01\x02");
    // An empty file lacks even the magic.
    orvo_test::WriteFileBytes(dir.file("StatUL/20110307_6.ulstat"), "");
    UploadStatistics(dirs, Recorder(), nullptr);
    EXPECT_TRUE(posts.empty());
    // The broken files are deleted and not merely skipped, so later uploads do not meet them
    // again.
    EXPECT_TRUE(UploadFolder().empty());
}

// A name is split behind "xs_new_" at the first underscore, and the rest up to ".xstat" is the
// second piece: "a_b_c" gives "a" and "b_c". Dots may appear in the first piece. Without an
// underscore or without the extension the name is refused.
TEST(XStatFileNameTest, Parts) {
    struct Case {
        const wchar_t* name;
        bool ok;
        const wchar_t* first;
        const wchar_t* second;
    } cases[] = {
        {L"xs_new_a_1.xstat", true, L"a", L"1"},
        {L"xs_new_org.view_2.xstat", true, L"org.view", L"2"},
        {L"xs_new_a_b_c.xstat", true, L"a", L"b_c"},
        {L"xs_new_b.xstat", false, L"", L""},
        {L"xs_new_a_1", false, L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << WideToAnsi(c.name));
        XStatFileName parsed;
        EXPECT_EQ(ParseXStatFileName(c.name, &parsed), c.ok);
        // The pieces are compared only on success; the test sets no rule for their content after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(parsed.first, c.first);
            EXPECT_EQ(parsed.second, c.second);
        }
    }
}

TEST(UploadContainerTest, PartLayoutAndNames) {
    ByteVector container(kContainerMagic, kContainerMagic + 9);
    // Writing starts at offset 9, directly behind the magic.
    ByteWriter w(container, 9);
    ByteVector hundred(100, 0x5A);
    AppendBufferToWriter(w, hundred);
    // The magic, one length byte, 4 bytes of CRC and the data as given: this step does not
    // compress.
    ASSERT_EQ(container.size(), 9u + 1 + 4 + 100);
    // 0x68 is 104, the 100 data bytes plus the 4 of the CRC. The CRC follows at offset 10 and
    // covers the data alone.
    EXPECT_EQ(container[9], 0x68);
    EXPECT_EQ(LoadU32(&container[10]), StreamCrc32(hundred));
    EXPECT_TRUE(IsWholeContainer(container));
    // The data occupies offsets 14 to 113, so this changes a data byte and leaves the length and
    // the stored CRC intact. The CRC comparison has to notice it.
    container[20] ^= 1;
    EXPECT_FALSE(IsWholeContainer(container));
    EXPECT_EQ(MakeMetadataHeader(true, L"id"),
              L"<metadata><identity><uid>id</uid></identity>$$DATA_STRUCTURE$$</metadata>");
    EXPECT_EQ(MakeMetadataHeader(false, L"id"), L"<metadata><identity><uid>id</uid></identity></metadata>");
}

TEST(UploadContainerTest, SavedNamesAreNewFilesOfTheDate) {
    orvo_test::TempDir dir;
    StatDirs dirs(std::wstring(dir.path().begin(), dir.path().end()) + L"/ul", L"");
    // Fixes the local date, so the expected name prefix is known: 7 March 2011 gives "20110307_".
    platform::SetFakeLocalNow(2011, 3, 7, 12, 0, 0);
    std::vector<std::wstring> names;
    // Twenty saves on one date must all get different names. The nine bytes are no real container,
    // as saving does not check the content.
    for (int i = 0; i < 20; ++i) names.push_back(SaveUploadFile(dirs, ByteVector(9, 'x')));
    platform::SetFakeNow(std::nullopt);
    // std::unique compares neighbours only, so the names must be sorted first. It returns the end
    // iterator exactly when there are no duplicates.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    for (const std::wstring& n : names) {
        // The extra 1 skips the separator between the folder and the file name.
        const std::wstring file = n.substr(dirs.uploadDir.size() + 1);
        EXPECT_EQ(file.substr(0, 9), L"20110307_");
        // std::stoi stops at the dot of the extension and so reads just the number.
        const int number = std::stoi(file.substr(9));
        EXPECT_GE(number, 0);
        EXPECT_LE(number, 999999);
    }
}

// Body of the child process. The mutex name must be the one that the upload itself takes, or the
// lock tests would block nothing; the two event names must match those created by the tests.
ORVO_TEST_CHILD(HoldStatUploadLock) {
    return orvo_test::HoldNamedMutex(L"Global\\OrvoStatUpload", L"Local\\OrvoStatTestHeld",
                                     L"Local\\OrvoStatTestRelease");
}

TEST_F(StatUploadTest, OneUploadAtATimeOnTheMachine) {
    PutFixture("org_view_new_1.bin", "org_view_new_1.bin");
    // The events are created before the child starts, so both sides work with the same named
    // objects. They are manual-reset and stay set once signalled.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoStatTestHeld");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoStatTestRelease");
    orvo_test::ChildProcess other = orvo_test::ChildProcess::Start("HoldStatUploadLock");
    // Without this wait the upload could run before the child has the mutex, and the test would
    // prove nothing.
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    // While another process uploads, a stop ends the wait and nothing is touched.
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    UploadStatistics(dirs, Recorder(), stop);
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(InStat("org_view_new_1.bin"));
    SetEvent(release);
    // Waiting for the child's exit makes sure that the mutex is free before the next upload.
    EXPECT_EQ(other.Wait(), 0);
    // The event is manual-reset and was created set, so it would stop this upload too.
    ResetEvent(stop);
    UploadStatistics(dirs, Recorder(), stop);
    EXPECT_EQ(posts.size(), 1u);
    for (HANDLE h : {held, release, stop}) CloseHandle(h);
}

TEST_F(StatUploadTest, AnUploadThatFindsTheLockHeldReturnsAtOnceAndLeavesItsFiles) {
    const bool logging = orvo_test::EnableLogFolder();
    PutFixture("org_view_new_1.bin", "org_view_new_1.bin");
    Put("bd_usage_new_1.xml", DbXml());
    // A magic with no parts behind it counts as a complete container. It stays while the lock is
    // held and is one of the two posts of the last upload.
    orvo_test::WriteFileBytes(dir.file("StatUL/20110307_5.ulstat"), "#OC:U:v1#");
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoStatTestHeld");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OrvoStatTestRelease");
    orvo_test::ChildProcess other = orvo_test::ChildProcess::Start("HoldStatUploadLock");
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    // No stop is set: the upload must not wait for the other process. The stop only frees an
    // upload that does, so that the test ends.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The upload runs on its own thread so that the test can put a limit on how long it takes.
    std::thread upload([&] {
        UploadStatistics(dirs, Recorder(), stop);
        SetEvent(done);
    });
    const bool returned = WaitForSingleObject(done, 30000) == WAIT_OBJECT_0;
    SetEvent(stop);
    // The join comes before posts is read, since the upload thread may write to it.
    upload.join();
    EXPECT_TRUE(returned) << "the upload waited for the other process";
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(InStat("org_view_new_1.bin"));
    EXPECT_TRUE(InStat("bd_usage_new_1.xml"));
    EXPECT_EQ(UploadFolder(), std::vector<std::string>{"20110307_5.ulstat"});
    if (logging) {
        const std::wstring log = orvo_test::ReadLogFiles();
        const std::wstring line = L"INFO  [Statistics] Statistics upload skipped: another upload is running\r\n";
        const size_t at = log.find(line);
        EXPECT_NE(at, std::wstring::npos);
        // Searching again from one character further on must find nothing, so the message appears
        // exactly once.
        EXPECT_EQ(log.find(line, at + 1), std::wstring::npos) << "one record";
    }
    SetEvent(release);
    EXPECT_EQ(other.Wait(), 0);
    // The next upload takes everything that waited.
    ResetEvent(stop);
    UploadStatistics(dirs, Recorder(), stop);
    // The waiting container is one post; the organisation and database files together make up the
    // other.
    EXPECT_EQ(posts.size(), 2u);
    EXPECT_FALSE(InStat("org_view_new_1.bin"));
    EXPECT_FALSE(InStat("bd_usage_new_1.xml"));
    EXPECT_TRUE(UploadFolder().empty());
    for (HANDLE h : {held, release, stop, done}) CloseHandle(h);
}

TEST_F(StatUploadTest, ADamagedEarlierResultIsSetAsideAndTheSourcesStillGo) {
    // The magic is right but the content is not, so looking at the first bytes alone would not
    // reveal the damage. The XML below is cut off after its opening tag.
    Put("_All_Orgs.bin", "#OS:O:v2#damaged");
    Put("_All_DBs.xml", "<stat_bd_usage>");
    PutFixture("org_view_new_1.bin", "org_view_new_1.bin");
    Put("bd_usage_new_1.xml", DbXml());
    UploadStatistics(dirs, Recorder(), nullptr);
    ASSERT_EQ(posts.size(), 1u);
    // Each family still gives its part, built from the new source alone, because the damaged
    // result has been moved out of the way.
    EXPECT_EQ(Parts(posts[0].bytes), 2u);
    // The file is renamed with its bytes unchanged, so its content can still be examined.
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("Stat/_All_Orgs.bin.damaged")), "#OS:O:v2#damaged");
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("Stat/_All_DBs.xml.damaged")), "<stat_bd_usage>");
    EXPECT_FALSE(InStat("org_view_new_1.bin"));
}

TEST_F(StatUploadTest, ExtensibleFilesThatCanNeverBeSentAreSetAsideAtTheirFirstUpload) {
    const bool logging = orvo_test::EnableLogFolder();
    const Stat::ByteVector city = stat_test::FromHex("02 01 61");  // "a"
    // The block's CRC is right, its second record lacks its content.
    const std::string damaged =
        stat_test::BuildXStatFile("org.views", kStructure, {{city, stat_test::FromHex("01 0A 02")}});
    // The good file of group "a". It must still be sent although two other files of its group are
    // unusable.
    Put("xs_new_a_1.xstat", stat_test::BuildXStatFile("org.views", kStructure, {{city, stat_test::FromHex("01 0A")}}));
    Put("xs_new_a_2.xstat", damaged);
    Put("xs_new_a_3.xstat", "");
    Put("xs_new_b_1.xstat", damaged);  // the first of its group
    Put("xs_new_c_1.xstat", "");
    Put("xs_new_e_1.xstat", stat_test::BuildXStatFile("org.views", kStructure, {}));  // no tables: nothing to count
    UploadStatistics(dirs, Recorder(), nullptr);
    ASSERT_EQ(posts.size(), 1u);
    // Only group "a" gives a part: "b" and "c" have no usable file, and "e" has no tables.
    EXPECT_EQ(Parts(posts[0].bytes), 1u);
    const struct {
        const char* name;
        std::string bytes;
    } asides[] = {{"xs_new_a_2.xstat", damaged},
                  {"xs_new_a_3.xstat", ""},
                  {"xs_new_b_1.xstat", damaged},
                  {"xs_new_c_1.xstat", ""}};
    const std::wstring log = orvo_test::ReadLogFiles();
    for (const auto& a : asides) {
        SCOPED_TRACE(a.name);
        EXPECT_FALSE(InStat(a.name));
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file(std::string("Stat/") + a.name + ".damaged")), a.bytes);
        if (logging) {
            EXPECT_NE(log.find(L"ERROR [Statistics] Setting aside " + dirs.statDir + L"\\" + Wide(a.name)),
                      std::wstring::npos);
        }
    }
    EXPECT_FALSE(InStat("xs_new_a_1.xstat"));
    EXPECT_FALSE(InStat("xs_new_e_1.xstat"));
    // A valid file without tables is simply deleted; the .damaged name is for files that cannot be
    // read.
    EXPECT_FALSE(InStat("xs_new_e_1.xstat.damaged"));
    // Nothing is tried again.
    UploadStatistics(dirs, Recorder(), nullptr);
    EXPECT_EQ(posts.size(), 1u);
}

// Every file that is posted reads whole as its format first: a damaged result of an earlier
// upload is set aside with one ERROR record and never posted, while the good ones still go.
TEST_F(StatUploadTest, ADamagedResultIsSetAsideNotPosted) {
    const bool logging = orvo_test::EnableLogFolder();
    const std::string good = stat_test::BuildXStatFile("org.views", kStructure,
                                                       {{stat_test::FromHex("02 01 61"), stat_test::FromHex("01 0A")},
                                                        {stat_test::FromHex("02 01 62"), stat_test::FromHex("02 0B")}});
    std::string random(100, '\0');
    uint32_t seed = 12345;
    // A generator with a fixed seed: unsigned arithmetic wraps around, so the same 100 bytes come
    // out on every run. The top byte of each state is used.
    for (char& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    std::string badCrc = good;
    badCrc.back() ^= 0x01;  // a record byte of the last block
    const struct {
        const char* name;
        std::string bytes;
    } damaged[] = {
        {"_All_XS_1.xstat", random},
        {"_All_XS_2.xstat", good.substr(0, good.size() - 3)},
        {"_All_XS_3.xstat", badCrc},
        {"_All_XS_4.xstat", ""},
        {"_All_DBs.xml", "<stat_bd_usage><bd_usage>"},
        {"_All_Orgs.bin", "#OS:O:v2#damaged"},
    };
    for (const auto& d : damaged) Put(d.name, d.bytes);
    Put("_All_XS_5.xstat", good);  // a good result left by an earlier upload
    Put("xs_new_a_1.xstat", good);
    UploadStatistics(dirs, Recorder(), nullptr);
    ASSERT_EQ(posts.size(), 1u);
    // The two good files, each with its two records.
    const std::vector<std::string> parts = stat_test::UnpackedParts(posts[0].bytes);
    ASSERT_EQ(parts.size(), 2u);
    for (const std::string& part : parts) {
        // The readers take a path, so each unpacked part goes to disk first; the second part
        // overwrites the first.
        orvo_test::WriteFileBytes(dir.file("part"), part);
        ExtStat::CheckWholeStatFile(Wide(dir.file("part")));
        const auto file = ExtStat::OpenStatFile(Wide(dir.file("part")));
        EXPECT_EQ(file->Entries().size(), 2u);
    }
    const std::wstring log = orvo_test::ReadLogFiles();
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        EXPECT_FALSE(InStat(d.name));
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file(std::string("Stat/") + d.name + ".damaged")), d.bytes);
        if (logging) {
            const std::wstring record = L"ERROR [Statistics] Setting aside " + dirs.statDir + L"\\" + Wide(d.name);
            // The record contains the full path in this test's own temporary folder, so records of
            // other tests cannot match.
            const size_t at = log.find(record);
            EXPECT_NE(at, std::wstring::npos);
            EXPECT_EQ(log.find(record, at + 1), std::wstring::npos) << "one record";
        }
    }
    // Nothing is tried again.
    UploadStatistics(dirs, Recorder(), nullptr);
    EXPECT_EQ(posts.size(), 1u);
}

TEST_F(StatUploadTest, LeftoversOfAKilledUploadAreSweptUnderTheLock) {
    // The sweep covers packed files and the .new form of the _All_ results. A .new file with a
    // source name, such as xs_new_a_9.xstat.new, is left alone, as the test that merges all
    // families shows.
    const char* leftovers[] = {"_All_DBs.xml.gzip", "xs_new_a_1.xstat.gzip", "_All_Orgs.bin.new", "_All_XS_3.xstat.new",
                               "_All_DBs.xml.new"};
    for (const char* name : leftovers) Put(name, "left by a killed upload");
    // An unfinished save has the extra .new ending. Its content would pass as a complete
    // container, so the name alone must keep it from being posted.
    orvo_test::WriteFileBytes(dir.file("StatUL/20110307_5.ulstat.new"), "#OC:U:v1#");
    UploadStatistics(dirs, Recorder(), nullptr);
    EXPECT_TRUE(posts.empty());
    for (const char* name : leftovers) EXPECT_FALSE(InStat(name)) << name;
    EXPECT_TRUE(UploadFolder().empty());
}
