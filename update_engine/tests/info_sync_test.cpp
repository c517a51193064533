// One synchronisation run over a scripted version-3 server: the infolist file, stale and
// missing descriptions, all-or-nothing fetching, hostile lists and names outside ASCII.
#include "update_engine/catalog/info_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/files/files.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/tests/protocol_v2_bundles.h"
#include "tests/support/child_process.h"
#include "tests/support/log_files.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/tests/engine_test_support.h"

using engine_test::FilesIn;
using UpdateUtil::InfoSyncRemote;

namespace {

// UTF-8 of a wide literal.
std::string U8(const std::wstring& text) { return platform::Utf16ToUtf8(text); }

// Reads the info folder in a loop until told to stop, as another process's catalog reloads it;
// every reading must be one of the synchronisations' whole folders: args[0] descriptions, of
// which those of the packages named "p..." all have one version. Sets the event args[1] after
// its first reading and ends when the event args[2] is set; 0 when every reading was whole.
ORVO_TEST_CHILD(ReadTheInfoFolderUntilStopped) {
    const size_t whole = std::stoul(args.at(0));
    const SignUtility::CSignVerifier verifier(orvo_test::TestPublicKeyHex());
    UpdateUtil::InfoFilesCache cache;
    int reads = 0;
    int torn = 0;
    int busy = 0;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, AnsiToWide(args.at(2)).c_str());
    while (stop && WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        UpdateUtil::InfoFilesMapPtr files;
        try {
            files = UpdateUtil::LoadInfoFiles(verifier, &cache);
        } catch (const unicore::exception&) {
            // The folder stayed busy past the reading's wait (a synchronisation on a loaded
            // machine): no reading, so none torn.
            ++busy;
            continue;
        }
        std::set<std::string> versions;
        for (const auto& entry : *files) {
            if (entry.first[0] == 'p') versions.insert(entry.second.GetParsedName().GetVersion().GetNumber());
        }
        if ((files->size() != whole || versions.size() != 1) && ++torn <= 3) {
            std::fprintf(stderr, "torn reading: %zu descriptions, %zu versions\n", files->size(), versions.size());
        }
        if (++reads == 1) engine_test::SignalNamed(AnsiToWide(args.at(1)).c_str());
    }
    if (stop) CloseHandle(stop);
    std::fprintf(stderr, "%d readings, %d torn, %d refused as busy\n", reads, torn, busy);
    return stop && torn == 0 ? 0 : 1;
}

class InfoSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.server.serve = [this](const std::string& ansiName, std::string& bytes) {
            downloads.push_back(ansiName);
            if (ansiName == failing) return false;
            bytes = Served(ansiName, 2);
            return true;
        };
        // Version 2: every listed name of the packages asked for, in list order.
        context.server.filtered = [this](const std::vector<std::string>& packages, const std::wstring& folder,
                                         HANDLE stop) {
            std::vector<std::string> blocks;
            for (const std::string& name : context.server.list) {
                const std::string package = UpdateServerLib::V3::PackageParsedName::Parse(name).GetName();
                if (std::find(packages.begin(), packages.end(), package) == packages.end()) continue;
                downloads.push_back(name);
                blocks.push_back(Served(name, 1));
            }
            const std::string bundle = orvo_protocol_tests::Bundle(blocks);
            UpdateServerLib::V2::SaveFilteredInfoListAnswer(bundle.data(), bundle.size(), &context.verifier, folder,
                                                            stop);
        };
    }
    // The description served for a name, as signedAs and hidden say.
    std::string Served(const std::string& ansiName, int format) {
        const auto other = signedAs.find(ansiName);
        engine_test::Description d;
        d.fullName = U8(AnsiToWide(other == signedAs.end() ? ansiName : other->second));
        d.format = format;
        d.hidden = hidden.count(ansiName) != 0;
        return engine_test::SignedDescription(d);
    }
    UpdateUtil::KnownServerPackages Run(const std::vector<std::string>& list) {
        context.server.list = list;
        downloads.clear();
        return InfoSyncRemote(context, nullptr).Run();
    }
    std::vector<std::string> InfoFiles() { return FilesIn(UpdateUtil::GetInfoDir()); }

    engine_test::TestCatalogContext context;
    std::vector<std::string> downloads;
    std::string failing;
    std::map<std::string, std::string> signedAs;  // asked name -> the name its description carries
    std::set<std::string> hidden;                 // names served as hidden packages
};

TEST_F(InfoSyncTest, TheLocalDescriptionsFollowTheList) {
    struct Case {
        std::vector<std::string> local;  // full names; "1:" marks a version-2 description
        std::vector<std::string> list;
        std::vector<std::string> files;      // afterwards
        std::vector<std::string> downloads;  // in list order
    };
    const Case cases[] = {
        {{"pkg-1.0"}, {"pkg-2.0"}, {"pkg-2.0.info"}, {"pkg-2.0"}},
        {{"pkg-1.0"}, {"pkg-1.0"}, {"pkg-1.0.info"}, {}},
        {{"pkg-3.0"}, {"pkg-2.0"}, {"pkg-2.0.info"}, {"pkg-2.0"}},  // unlisted: gone, then fetched
        {{"a-1", "b-1"}, {}, {}, {}},
        {{"1:a-1"}, {"a-1"}, {"a-1.info"}, {"a-1"}},  // the other protocol's format
        {{"a-1"}, {"c-1", "a-1", "b-2"}, {"a-1.info", "b-2.info", "c-1.info"}, {"c-1", "b-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.local) + " -> " + testing::PrintToString(c.list));
        for (const auto& name : InfoFiles()) std::remove((platform::OsPath(UpdateUtil::GetInfoDir()) + name).c_str());
        for (const auto& name : c.local) {
            if (name.compare(0, 2, "1:") == 0) {
                engine_test::PutInfo(name.substr(2), 1);
            } else {
                engine_test::PutInfo(name);
            }
        }
        auto known = Run(c.list);
        EXPECT_EQ(InfoFiles(), c.files);
        EXPECT_EQ(downloads, c.downloads);
        ASSERT_TRUE(known.is_initialized());
        EXPECT_EQ((*known)->size(), c.files.size());
        EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir() + L"InfoSync\\").empty());
    }
}

TEST_F(InfoSyncTest, TheInfolistFileHoldsTheListAsTheServerGaveIt) {
    Run({"a-1", "b~x-2", U8(L"карта-1")});
    EXPECT_EQ(orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoListPath())),
              "<rv_il full_name=\"a-1\" />\r\n<rv_il full_name=\"b~x-2\" />\r\n<rv_il full_name=\"" + U8(L"карта-1") +
                  "\" />\r\n");
    Run({});
    EXPECT_EQ(orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoListPath())), "");
}

TEST_F(InfoSyncTest, AFailureMidwayLeavesTheDescriptionsAsTheyWere) {
    engine_test::PutInfo("old-1");
    engine_test::PutInfo("a-1");
    failing = "b-2";
    EXPECT_THROW(Run({"a-2", "b-2", "c-2"}), unicore::exception);
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-1.info", "old-1.info"}));
    EXPECT_EQ(downloads, (std::vector<std::string>{"a-2", "b-2"}));
    EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir() + L"InfoSync\\").empty());
    // Not synchronised: no infolist file, so the synchronisation stays due.
    EXPECT_TRUE(FilesIn(UpdateUtil::GetUpdateDir()).empty());
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    failing.clear();
    Run({"a-2", "b-2", "c-2"});
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-2.info", "b-2.info", "c-2.info"}));
    EXPECT_NE(orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoListPath())).find("c-2"), std::string::npos);
    EXPECT_FALSE(UpdateUtil::IsInfoListDue());
    // A failure after a good run: due again, the descriptions of the good run kept.
    failing = "d-1";
    EXPECT_THROW(Run({"a-2", "b-2", "c-2", "d-1"}), unicore::exception);
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-2.info", "b-2.info", "c-2.info"}));
}

TEST_F(InfoSyncTest, AFileThatCannotGoInFailsTheRunAndTheOthersGoInWhole) {
    // A folder holds the name of one fetched description: its move is refused.
    ASSERT_TRUE(CreateDirectoryW((UpdateUtil::GetInfoDir() + L"m-1.info").c_str(), nullptr));
    std::vector<std::string> list;
    for (int i = 0; i < 100; ++i) list.push_back("p" + std::to_string(i) + "-1");
    list.push_back("m-1");
    EXPECT_THROW(Run(list), unicore::exception);
    EXPECT_TRUE(UpdateUtil::IsInfoListDue());
    EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir() + L"InfoSync\\").empty());
    // What went in is whole.
    for (const std::string& name : InfoFiles()) {
        if (name == "m-1.info") continue;
        EXPECT_NE(
            orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoDir() + AnsiToWide(name))).find("<full_name>"),
            std::string::npos)
            << name;
    }
}

TEST_F(InfoSyncTest, AChangedInfoFolderIsFlushedBeforeTheListAndAFailedFlushFailsTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> local;
        std::vector<std::string> list;
        bool changes;  // the info folder changes, so its flush must succeed
    };
    const Case cases[] = {
        {"deletions only", {"a-1", "gone-1"}, {"a-1"}, true},
        {"an arrival", {"a-1"}, {"a-1", "b-1"}, true},
        {"an arrival and a deletion", {"a-1", "gone-1"}, {"a-1", "b-1"}, true},
        {"nothing changes", {"a-1"}, {"a-1"}, false},
    };
    std::string infoDir = platform::OsPath(UpdateUtil::GetInfoDir());
    infoDir.pop_back();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : InfoFiles()) std::remove((infoDir + "/" + name).c_str());
        for (const auto& name : c.local) engine_test::PutInfo(name);
        int flushes = 0;
        platform::SetFolderFlushFaultForTesting([&](const std::string& folder) {
            if (folder != infoDir) return 0;
            ++flushes;
            return EIO;
        });
        if (c.changes) {
            EXPECT_THROW(Run(c.list), unicore::exception);
            EXPECT_TRUE(UpdateUtil::IsInfoListDue());
        } else {
            Run(c.list);
            EXPECT_FALSE(UpdateUtil::IsInfoListDue());
        }
        EXPECT_EQ(flushes, c.changes ? 1 : 0);
        platform::SetFolderFlushFaultForTesting(nullptr);
        Run(c.list);
        EXPECT_FALSE(UpdateUtil::IsInfoListDue());
        std::vector<std::string> files;
        for (const auto& name : c.list) files.push_back(name + ".info");
        EXPECT_EQ(InfoFiles(), files);
    }
}

// A folder flush that fails after its move (of the last description, of the swapped folders, of
// the list): the move stands, and the run fails and stays due without a list. One that fails
// before anything moved (the staging folder's, before a swap) or one that a later flush of the
// same folder covers (the list's new contents) fails nothing. The next run finishes either way.
TEST_F(InfoSyncTest, AFailedFlushAfterAMoveFailsTheRunWithoutAListAndTheNextRunFinishes) {
    struct Case {
        const char* name;
        size_t arrivals;      // from 256 on, the folders swap
        std::wstring folder;  // whose flush fails
        int flush;            // the how-manieth of its flushes
        const char* error;    // the run's failure; nullptr: it succeeds
    };
    const char* flushError = "Can't flush the info folder, error ";
    const Case cases[] = {
        {"the info folder after the last move", 3, UpdateUtil::GetInfoDir(), 1, flushError},
        {"the folder holding the info folder after the swap", 300, UpdateUtil::GetRepositoryDir(), 1, flushError},
        {"the folder holding the staging folder after the swap", 300, UpdateUtil::GetTempDir(), 1, flushError},
        {"the staging folder before the swap", 300, UpdateUtil::GetInfoSyncStagingDir(), 1, nullptr},
        {"the list's new contents", 3, UpdateUtil::GetUpdateDir(), 1, nullptr},
        {"the list's last move", 3, UpdateUtil::GetUpdateDir(), 2, "Can't save infolist."},
    };
    const std::string infoDir = platform::OsPath(UpdateUtil::GetInfoDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : InfoFiles()) std::remove((infoDir + name).c_str());
        engine_test::PutInfo("keep-1");
        std::vector<std::string> list{"keep-1"};
        for (size_t i = 0; i < c.arrivals; ++i) list.push_back("p" + std::to_string(i) + "-1");
        std::vector<std::string> files;
        for (const auto& name : list) files.push_back(name + ".info");
        std::sort(files.begin(), files.end());

        std::string failing = platform::OsPath(c.folder);
        while (failing.size() > 1 && failing.back() == '/') failing.pop_back();
        int flushes = 0;
        platform::SetFolderFlushFaultForTesting(
            [&](const std::string& folder) { return folder == failing && ++flushes == c.flush ? EIO : 0; });
        std::string error;
        try {
            Run(list);
        } catch (const unicore::exception& e) {
            error = e.what();
        }
        platform::SetFolderFlushFaultForTesting(nullptr);
        EXPECT_GE(flushes, c.flush);
        EXPECT_EQ(error.substr(0, c.error ? std::strlen(c.error) : 0), c.error ? c.error : "");
        EXPECT_EQ(UpdateUtil::IsInfoListDue(), c.error != nullptr);
        EXPECT_EQ(GetFileAttributesW(UpdateUtil::GetInfoListPath().c_str()) != INVALID_FILE_ATTRIBUTES, !c.error);
        // What moved stands.
        EXPECT_EQ(InfoFiles(), files);

        Run(list);
        EXPECT_FALSE(UpdateUtil::IsInfoListDue());
        EXPECT_EQ(InfoFiles(), files);
        EXPECT_EQ(GetFileAttributesW(UpdateUtil::GetInfoSyncStagingDir().c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// Many arrivals into a folder that keeps few files: the folders swap, or each file moves where
// they cannot (a folder inside the info folder); either way the same files stand afterwards.
TEST_F(InfoSyncTest, ManyArrivalsGoInWholeWithEverythingThatStays) {
    for (bool folderInside : {false, true}) {
        SCOPED_TRACE(folderInside ? "a folder inside: each moved" : "swapped");
        for (const auto& name : InfoFiles()) std::remove((platform::OsPath(UpdateUtil::GetInfoDir()) + name).c_str());
        for (const char* name : {"keep-1", "old-1", "gone-1"}) engine_test::PutInfo(name);
        engine_test::PutFile(UpdateUtil::GetInfoDir(), "bad-1.info", "no signature");
        engine_test::PutFile(UpdateUtil::GetInfoDir(), "notes.txt", "someone's notes");
        const std::string sub = platform::OsPath(UpdateUtil::GetInfoDir()) + "sub";
        if (folderInside) {
            ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        }
        signedAs["sneaky-1"] = "other-1";
        std::vector<std::string> list{"keep-1", "old-2", "sneaky-1"};
        std::vector<std::string> expected{"bad-1.info", "keep-1.info", "notes.txt", "old-2.info"};
        for (int i = 0; i < 300; ++i) {
            list.push_back("p" + std::to_string(i) + "-1");
            expected.push_back(list.back() + ".info");
        }
        std::sort(expected.begin(), expected.end());
        struct stat before, after;
        ASSERT_EQ(::stat(platform::OsPath(UpdateUtil::GetInfoDir()).c_str(), &before), 0);

        auto known = Run(list);
        EXPECT_EQ(InfoFiles(), expected);
        ASSERT_TRUE(known.is_initialized());
        EXPECT_EQ((*known)->size(), 302u);  // keep-1, old-2 and the 300
        EXPECT_EQ(orvo_test::ReadFileBytes(platform::OsPath(UpdateUtil::GetInfoDir()) + "notes.txt"),
                  "someone's notes");
        EXPECT_EQ(GetFileAttributesW(UpdateUtil::GetInfoSyncStagingDir().c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(UpdateUtil::IsInfoListDue());
        ASSERT_EQ(::stat(platform::OsPath(UpdateUtil::GetInfoDir()).c_str(), &after), 0);
        EXPECT_EQ(before.st_ino == after.st_ino, folderInside);
        EXPECT_EQ(before.st_mode, after.st_mode);
        if (folderInside) ::rmdir(sub.c_str());
    }
}

TEST_F(InfoSyncTest, AHostileListChangesNothingOutsideTheInfoFolder) {
    const bool logging = orvo_test::EnableLogFolder();
    const std::string outside = platform::OsPath(UpdateUtil::GetUpdateDir());
    signedAs["sneaky-1"] = "other-1";
    signedAs["sneaky-2"] = "sneaky-3";
    Run({"../escape-1", "..\\escape-2", "sub/dir-1", "q\"uote-1", "with blank-1", "ok-1", "sneaky-1", "sneaky-2",
         "per%2e%2e-1"});
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"ok-1.info"});
    EXPECT_EQ(downloads, (std::vector<std::string>{"ok-1", "sneaky-1", "sneaky-2"}));
    EXPECT_TRUE(orvo_test::ReadFileBytes(outside + "escape-1.info").empty());
    EXPECT_TRUE(orvo_test::ReadFileBytes(outside + "Repository/escape-2.info").empty());
    EXPECT_EQ(FilesIn(UpdateUtil::GetUpdateDir()), std::vector<std::string>{"infolist"});
    EXPECT_TRUE(FilesIn(UpdateUtil::GetTempDir() + L"InfoSync\\").empty());
    ASSERT_TRUE(logging);
    const std::wstring log = orvo_test::ReadLogFiles();
    EXPECT_NE(log.find(L"[InfoSync] Refused package name: ../escape-1"), std::wstring::npos);
    EXPECT_NE(log.find(L"[InfoSync] Refused package name: with blank-1"), std::wstring::npos);
    EXPECT_NE(log.find(L"[InfoSync] Fetched info file refused: sneaky-1.info"), std::wstring::npos);
    EXPECT_NE(log.find(L"[InfoSync] Fetched info file refused: sneaky-2.info"), std::wstring::npos);
}

TEST_F(InfoSyncTest, ARefusedDescriptionKeepsTheOlderOneAndTheOthersSynchronise) {
    for (const char* name : {"a-1", "b-1", "c-1", "gone-1"}) engine_test::PutInfo(name);
    // Every fetched description is signed for another name, but one.
    signedAs["a-2"] = "x-1";
    signedAs["b-2"] = "y-1";
    const std::string overlong = std::string(300, 'l') + "-1";  // no file can be made for it
    auto known = Run({overlong, "a-2", "b-2", "c-2"});
    EXPECT_EQ(downloads, (std::vector<std::string>{"a-2", "b-2", "c-2"}));
    EXPECT_EQ(InfoFiles(), (std::vector<std::string>{"a-1.info", "b-1.info", "c-2.info"}));
    ASSERT_TRUE(known.is_initialized());
    EXPECT_EQ((*known)->size(), 3u);
    EXPECT_FALSE(UpdateUtil::IsInfoListDue());
    EXPECT_EQ(GetFileAttributesW(UpdateUtil::GetInfoSyncStagingDir().c_str()), INVALID_FILE_ATTRIBUTES);
}

namespace {

// The "Two info files" records added to the log since before, each as its two full names in
// order (which of the two a listing meets first is its own).
std::multiset<std::string> TwoInfoFilesRecords(size_t& before) {
    const std::wstring log = orvo_test::ReadLogFiles();
    std::multiset<std::string> records;
    const std::wstring tag = L"Two info files: new (";
    for (size_t at = log.find(tag, before); at != std::wstring::npos; at = log.find(tag, at + 1)) {
        const size_t end = log.find(L'\n', at);
        std::string line = WideToAnsi(log.substr(at + tag.size(), end - at - tag.size()));
        while (!line.empty() && (line.back() == '\r' || line.back() == ')')) line.pop_back();
        const size_t mid = line.find(") old (");
        std::string a = line.substr(0, mid), b = line.substr(mid + 7);
        records.insert(a < b ? a + " " + b : b + " " + a);
    }
    before = log.size();
    return records;
}

std::string Describe(const UpdateServerLib::V3::InfoFile& file) {
    return file.GetPackageInfo().fullName + " at " + file.GetPath() + " size " + std::to_string(file.GetSize()) +
           " format " + std::to_string(file.GetFormat()) + " " + WideToAnsi(file.GetPackageInfo().fileName);
}

std::vector<std::string> Describe(const UpdateUtil::InfoFilesMap& files) {
    std::vector<std::string> described;
    for (const auto& entry : files) described.push_back(entry.first + ": " + Describe(entry.second));
    return described;
}

}  // namespace

// The run's result is built from what it read before and what it changed, not from a reading
// of the folder afterwards: it is what such a reading gives, with the same records, and the
// cache holds the folder's descriptions alone.
TEST_F(InfoSyncTest, TheResultIsWhatAReadingOfTheFolderAfterwardsGives) {
    if (!orvo_test::EnableLogFolder()) GTEST_SKIP() << "the records are compared in the log";
    struct Local {
        std::string fullName;
        int format;
        bool hidden;
        std::string file;  // "" for fullName + ".info"
    };
    struct Case {
        const char* name;
        int kind;
        std::vector<Local> local;
        std::vector<std::string> list;
        std::map<std::string, std::string> signedAs;
        std::set<std::string> hidden;
    };
    std::vector<std::string> many{"s-1", "dup-2"};
    for (int i = 0; i < 300; ++i) many.push_back("p" + std::to_string(i) + "-1");
    const Case cases[] = {
        {"arrivals", UpdateUtil::ProtocolV3, {{"a-1", 2, false, ""}}, {"a-1", "b-1", "c-2"}, {}, {}},
        {"stale deletions", UpdateUtil::ProtocolV3, {{"a-1", 2, false, ""}, {"gone-1", 2, false, ""}}, {"a-1"}, {}, {}},
        {"a refused newer one keeps the old",
         UpdateUtil::ProtocolV3,
         {{"a-1", 2, false, ""}, {"b-1", 2, false, ""}},
         {"a-2", "b-2"},
         {{"a-2", "x-1"}},
         {}},
        {"duplicates",
         UpdateUtil::ProtocolV3,
         {{"d-1.0", 2, false, ""}, {"d-2.0", 2, false, ""}, {"e-1.0", 2, false, ""}, {"e-2.0", 2, false, ""}},
         {"d-2.0", "e-3.0"},
         {},
         {}},
        {"hidden",
         UpdateUtil::ProtocolV3,
         {{"h-1", 2, true, ""}, {"k-1", 2, true, ""}, {"k-1", 2, false, "k-visible.info"}},
         {"h-1", "k-1", "hid-1"},
         {},
         {"hid-1"}},
        {"version 2",
         UpdateUtil::ProtocolV2,
         {{"a-1", 1, false, ""}, {"gone-1", 1, false, ""}},
         {"a-1", "b-2"},
         {},
         {}},
        {"a switch of protocols",
         UpdateUtil::ProtocolV2,
         {{"a-1", 2, false, ""}, {"b-1", 2, false, ""}, {"c-1", 1, false, ""}},
         {"a-1", "c-1", "d-1"},
         {},
         {}},
        {"swapped in",
         UpdateUtil::ProtocolV3,
         {{"s-1", 2, false, ""}, {"dup-1", 2, false, ""}, {"dup-2", 2, false, ""}, {"gone-1", 2, false, ""}},
         many,
         {},
         {}},
        {"two of one version",
         UpdateUtil::ProtocolV3,
         {{"t~a-1", 2, false, ""}, {"t~b-1", 2, false, ""}},
         {"t~a-1", "t~b-1", "u-1"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : InfoFiles()) std::remove((platform::OsPath(UpdateUtil::GetInfoDir()) + name).c_str());
        for (const Local& l : c.local) {
            engine_test::Description d;
            d.fullName = l.fullName;
            d.format = l.format;
            d.hidden = l.hidden;
            engine_test::PutFile(UpdateUtil::GetInfoDir(), l.file.empty() ? l.fullName + ".info" : l.file,
                                 engine_test::SignedDescription(d));
        }
        context.server.kind = c.kind;
        signedAs = c.signedAs;
        hidden = c.hidden;
        size_t logged = orvo_test::ReadLogFiles().size();
        UpdateUtil::LoadInfoFiles(context.verifier);
        const auto recordsBefore = TwoInfoFilesRecords(logged);
        const auto known = Run(c.list);
        const auto recordsOfTheRun = TwoInfoFilesRecords(logged);
        ASSERT_TRUE(known.is_initialized());
        const UpdateUtil::InfoFilesMapPtr fresh = UpdateUtil::LoadInfoFiles(context.verifier);
        const auto recordsAfter = TwoInfoFilesRecords(logged);
        EXPECT_EQ(Describe(**known), Describe(*fresh));
        std::multiset<std::string> both = recordsBefore;
        both.insert(recordsAfter.begin(), recordsAfter.end());
        EXPECT_EQ(recordsOfTheRun, both);
        // The cache holds what the folder holds (nothing staged): a reading through it finds them all.
        const size_t cached = context.cache.Size();
        EXPECT_EQ(Describe(*UpdateUtil::LoadInfoFiles(context.verifier, &context.cache)), Describe(*fresh));
        EXPECT_EQ(context.cache.Size(), cached);
    }
}

TEST_F(InfoSyncTest, ALeftoverStagingFolderIsRemoved) {
    const std::wstring staging = UpdateUtil::GetInfoSyncStagingDir();
    engine_test::PutFile(staging, "a-1.info", "left by a killed run");
    UpdateUtil::RemoveLeftoverInfoSyncStaging();
    EXPECT_EQ(GetFileAttributesW(staging.c_str()), INVALID_FILE_ATTRIBUTES);
    UpdateUtil::RemoveLeftoverInfoSyncStaging();  // none: nothing happens
}

// Readers in other processes read the info folder in a loop beside synchronisations that each
// replace most descriptions, one by one or by the swap of the folders: every reading is whole.
TEST_F(InfoSyncTest, ReadersInOtherProcessesSeeTheFolderBeforeOrAfterASynchronisation) {
    struct Case {
        int replaced;
        int staying;
        int rounds;
    };
    const Case cases[] = {{12, 4, 20}, {260, 2, 1}};  // moved one by one; swapped
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replaced);
        for (const auto& name : InfoFiles()) std::remove((platform::OsPath(UpdateUtil::GetInfoDir()) + name).c_str());
        auto list = [&](int round) {
            std::vector<std::string> names;
            for (int i = 0; i < c.staying; ++i) names.push_back("s" + std::to_string(i) + "-1");
            for (int i = 0; i < c.replaced; ++i) names.push_back("p" + std::to_string(i) + "-" + std::to_string(round));
            return names;
        };
        for (const std::string& name : list(1)) engine_test::PutInfo(name);
        const std::string tag = "Local\\info-readers-" + std::to_string(c.replaced);
        std::vector<orvo_test::ChildProcess> readers;
        for (int i = 0; i < 2; ++i) {
            const std::string ready = tag + "-ready-" + std::to_string(i);
            readers.push_back(orvo_test::ChildProcess::Start(
                "ReadTheInfoFolderUntilStopped", {std::to_string(c.replaced + c.staying), ready, tag + "-stop"}));
            ASSERT_TRUE(engine_test::WaitNamed(AnsiToWide(ready).c_str()));
        }
        for (int round = 2; round <= c.rounds + 1; ++round) {
            Run(list(round));
            ASSERT_EQ(InfoFiles().size(), size_t(c.replaced + c.staying));
        }
        engine_test::SignalNamed(AnsiToWide(tag + "-stop").c_str());
        for (auto& reader : readers) EXPECT_EQ(reader.Wait(), 0);
    }
}

TEST_F(InfoSyncTest, ACyrillicNameIsFetchedOnceUnderItsOwnFileName) {
    const std::string name = U8(L"карта~мск-1");
    Run({name});
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{name + ".info"});
    EXPECT_EQ(downloads, std::vector<std::string>{WideToAnsi(L"карта~мск-1")});
    Run({name});  // the same list again: nothing deleted, nothing fetched
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{name + ".info"});
    EXPECT_TRUE(downloads.empty());
}

TEST_F(InfoSyncTest, NamesOutsideTheAnsiCodePageAreRefused) {
    // CJK; not UTF-8 at all; a NUL that would cut the name short; a byte-order mark.
    const std::string bom = "\xEF\xBB\xBF";
    Run({U8(L"\x5730\x56fe-1"), "\xff\xfe-1", std::string("ok-1\0../x-1", 11), bom + "bom-1", "ok-1"});
    EXPECT_EQ(InfoFiles(), std::vector<std::string>{"ok-1.info"});
    EXPECT_EQ(downloads, std::vector<std::string>{"ok-1"});
}

}  // namespace
