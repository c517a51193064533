// The upload stopped dead after each of its file operations in turn (a child process killed at
// that point), or with each of its folder flushes failing in turn, then a normal upload: every
// record must reach the server exactly once, and nothing of the first run may stay behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_helpers.h"
#include "platform/files/files.h"
#include "common/strings.h"
#include "statistics/db_usage_stat.h"
#include "statistics/ext_stat_file.h"
#include "statistics/org_stat_file.h"
#include "statistics/schema_xml.h"
#include "statistics/stat_upload.h"
#include "statistics/tests/stat_test_util.h"
#include "statistics/upload_container.h"
#include "tests/support/child_process.h"

using namespace Stat;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

StatDirs DirsIn(const std::string& root) { return StatDirs(Wide(root + "/StatUL"), Wide(root + "/Stat") + L"\\"); }

// What the server counts: every summed counter by its key.
typedef std::map<std::string, uint64_t> Totals;

void AddOrgTotals(const std::wstring& path, Totals& totals) {
    OrgStatFile file(path, OPEN_EXISTING, true);
    for (const OrgStatFile::DataBlockPtr& block : file.Blocks()) {
        const std::string prefix = "org|" + WideToUtf8(block->WideKey()) + "|" + block->NarrowKey() + "|";
        for (const OrgStatFile::CountersRecord& r : block->Records()) {
            const std::string key = prefix + std::to_string(r.key) + "|";
            totals[key + "1"] += r.counter1;
            totals[key + "2"] += r.counter2;
            totals[key + "3"] += r.counter3;
        }
    }
}

void AddXStatTotals(const std::wstring& path, Totals& totals) {
    std::shared_ptr<ExtStat::StatFile> file = ExtStat::OpenStatFile(path);
    for (const ExtStat::StatFile::EntryPtr& entry : file->Entries()) {
        entry->block->ParseRecords();
        VARIANT city = entry->key->Values()->GetValue(L"city");
        const std::string table = "xs|" + file->FormatId() + "|" + WideToUtf8(city.bstrVal) + "|";
        VariantClear(&city);
        for (const ExtStat::StatFile::Record& r : entry->block->Records()) {
            totals[table + std::to_string(r.first->GetValue(L"org").uintVal)] += r.second->GetValue(L"views").uintVal;
        }
    }
}

void AddDbTotals(const std::wstring& path, Totals& totals) {
    const DbUsageStat stat(path);
    for (const auto& city : stat.GetCities()) {
        for (const auto& date : city.second) {
            const std::string key = "db|" + city.first + "|" + date.first + "|";
            totals[key + "runs"] += date.second.run_count;
            totals[key + "activity"] += date.second.activity;
        }
    }
}

void AddFileTotals(const std::string& path, Totals& totals) {
    const std::string head = orvo_test::ReadFileBytes(path).substr(0, 9);
    if (head.compare(0, 7, "#OS:O:v") == 0) {
        AddOrgTotals(Wide(path), totals);
    } else if (head == "#OS:X:v1#") {
        AddXStatTotals(Wide(path), totals);
    } else {
        AddDbTotals(Wide(path), totals);
    }
}

// Every part of a container, gunzipped and counted.
void AddContainerTotals(const ByteVector& container, const std::string& scratch, Totals& totals) {
    ASSERT_TRUE(IsWholeContainer(container));
    for (const std::string& part : stat_test::UnpackedParts(container)) {
        orvo_test::WriteFileBytes(scratch, part);
        AddFileTotals(scratch, totals);
    }
}

// An extensible file of (city, org) -> views records.
void WriteXStat(const std::string& path, const std::string& formatId,
                const std::vector<std::tuple<const wchar_t*, unsigned, unsigned>>& records) {
    using namespace ExtStat;
    const SchemaPtr schema = XML2StatCollectorSchema(
        L"<data_structure><table_id><field type=\"string\" tag=\"city\"/></table_id>"
        L"<record_id><field type=\"uint\" tag=\"org\"/></record_id>"
        L"<record_content><field type=\"uint\" tag=\"views\" agg=\"sum\"/></record_content></data_structure>");
    StatFile file(Wide(path), CREATE_ALWAYS, formatId, schema);
    for (const auto& r : records) {
        FieldSetPtr key = CreateFieldSet(schema->GetTableId());
        key->SetValue(L"city", stat_test::BstrVariant(std::get<0>(r)).get());
        FieldSetPtr rid = CreateFieldSet(schema->GetRecordId()), rc = CreateFieldSet(schema->GetRecordContent());
        rid->SetValue(L"org", stat_test::UintVariant(std::get<1>(r)));
        rc->SetValue(L"views", stat_test::UintVariant(std::get<2>(r)));
        file.AddRecord(key, rid, rc);
    }
    ASSERT_TRUE(file.Write(L"<metadata>$$DATA_STRUCTURE$$</metadata>"));
}

std::string DbXml(const std::string& city, int runs, int activity) {
    return "<stat_bd_usage><bd_usage><city_name>" + city + "</city_name><stat_data issue_date=\"1\" run_count=\"" +
           std::to_string(runs) + "\" activity=\"" + std::to_string(activity) +
           "\" first_run=\"a\" last_run=\"b\"/></bd_usage></stat_bd_usage>";
}

// Each container the poster is given, kept as a file of the "server" folder.
StatPoster KeepIn(const std::string& server) {
    return [server](const ByteVector& bytes, const std::wstring& name, HANDLE) {
        orvo_test::WriteFileBytes(server + "/" + WideToAnsi(name) + "." + std::to_string(getpid()),
                                  std::string(bytes.begin(), bytes.end()));
    };
}

// Fails one flush of a folder of root (the flush-th of the folder named, or of any when null)
// with EIO while it lives.
class FailOneFlush {
public:
    FailOneFlush(const std::string& root, const char* folder, int flush) {
        platform::SetFolderFlushFaultForTesting([=](const std::string& name) {
            if (name.compare(0, root.size() + 1, root + "/") != 0) return 0;
            if (folder && name != root + "/" + folder) return 0;
            return ++seen_ == flush ? EIO : 0;
        });
    }
    ~FailOneFlush() { platform::SetFolderFlushFaultForTesting(nullptr); }
    FailOneFlush(const FailOneFlush&) = delete;
    FailOneFlush& operator=(const FailOneFlush&) = delete;

    // The flushes asked for so far.
    int Seen() const { return seen_; }

private:
    std::atomic<int> seen_{0};
};

long g_stepsLeft = 0;

// args: root, server folder, the file operation after which the process dies.
ORVO_TEST_CHILD(UploadKilledAtStep) {
    g_stepsLeft = std::stol(args.at(2));
    g_uploadFileStepHook = [] {
        if (--g_stepsLeft == 0) kill(getpid(), SIGKILL);
    };
    UploadStatistics(DirsIn(args.at(0)), KeepIn(args.at(1)), nullptr);
    return 0;
}

class StatUploadCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvo_test::WriteFileBytes(dir.file("fixtures/.keep"), "");
        ASSERT_EQ(stat_test::RunFixtures({"write", dir.file("fixtures")}), 0);
    }
    void Put(const std::string& root, const std::string& name, const std::string& bytes) {
        orvo_test::WriteFileBytes(root + "/Stat/" + name, bytes);
        AddFileTotals(root + "/Stat/" + name, expected);
    }
    void PutFixture(const std::string& root, const std::string& fixture, const std::string& name) {
        Put(root, name, orvo_test::ReadFileBytes(dir.file("fixtures/" + fixture)));
    }
    void PutXStat(const std::string& root, const std::string& name, const std::string& formatId,
                  const std::vector<std::tuple<const wchar_t*, unsigned, unsigned>>& records) {
        orvo_test::WriteFileBytes(root + "/Stat/.keep", "");
        WriteXStat(root + "/Stat/" + name, formatId, records);
        AddFileTotals(root + "/Stat/" + name, expected);
    }
    // A container left by a failed post, then new files of every family.
    void Prepare(const std::string& root) {
        expected.clear();
        Put(root, "bd_usage_new_1.xml", DbXml("c", 2, 3));
        PutFixture(root, "org_view_new_1.bin", "org_view_new_1.bin");
        PutXStat(root, "xs_new_a_1.xstat", "org.views", {{L"Москва", 1, 10}, {L"Киев", 2, 20}});
        UploadStatistics(
            DirsIn(root), [](const ByteVector&, const std::wstring&, HANDLE) { throw std::runtime_error("down"); },
            nullptr);
        Put(root, "bd_usage_new_2.xml", DbXml("c", 5, 7));
        Put(root, "bd_usage_new_3.xml", DbXml("d", 1, 1));
        PutFixture(root, "org_view_new_2.bin", "org_view_new_2.bin");
        PutFixture(root, "org_view_new_1.bin", "org_view_new_3.bin");
        PutXStat(root, "xs_new_a_2.xstat", "org.views", {{L"Москва", 1, 100}, {L"Москва", 3, 30}});
        PutXStat(root, "xs_new_a_3.xstat", "org.other", {{L"Москва", 1, 1000}});
        // Enough records for a container of several 1024-byte chunks.
        std::vector<std::tuple<const wchar_t*, unsigned, unsigned>> many = {{L"Киев", 2, 200}};
        for (unsigned i = 1; i < 600; ++i) many.emplace_back(L"Омск", i * 7919 % 100003, i * 31 % 977);
        PutXStat(root, "xs_new_b_1.xstat", "org.views", many);
    }
    std::vector<std::string> Left(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& f : EnumFiles::EnumSubFiles(Wide(folder) + L"/*", EnumFiles::FilesOnly)) {
            if (f.name != std::wstring(L".keep")) names.push_back(WideToAnsi(f.name));
        }
        return names;
    }
    // After a run that was stopped or failed midway, a normal upload: every record once, nothing left.
    void ExpectEveryRecordOnceAfterTheNextUpload(const std::string& root, const std::string& server) {
        UploadStatistics(DirsIn(root), KeepIn(server), nullptr);
        EXPECT_EQ(Posted(server), expected);
        EXPECT_EQ(Left(root + "/StatUL"), std::vector<std::string>());
        EXPECT_EQ(Left(root + "/Stat"), std::vector<std::string>());
    }
    Totals Posted(const std::string& server) const {
        Totals totals;
        for (const std::string& name : Left(server)) {
            const std::string bytes = orvo_test::ReadFileBytes(server + "/" + name);
            AddContainerTotals(ByteVector(bytes.begin(), bytes.end()), dir.file("part"), totals);
        }
        return totals;
    }

    orvo_test::TempDir dir;
    Totals expected;
};

}  // namespace

TEST_F(StatUploadCrashTest, EveryRecordOnceWhereverTheUploadDies) {
    bool finished = false;
    int step = 1;
    for (; step < 400 && !finished; ++step) {
        SCOPED_TRACE(testing::Message() << "killed after file operation " << step);
        const std::string root = dir.file("run" + std::to_string(step));
        const std::string server = root + "/server";
        orvo_test::WriteFileBytes(server + "/.keep", "");
        Prepare(root);
        orvo_test::ChildProcess child =
            orvo_test::ChildProcess::Start("UploadKilledAtStep", {root, server, std::to_string(step)});
        const int code = child.Wait();
        ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << code;
        finished = code == 0;
        ExpectEveryRecordOnceAfterTheNextUpload(root, server);
        if (HasFailure()) break;
        orvo_test::RemoveTree(root);
    }
    EXPECT_TRUE(finished);
    RecordProperty("file_operations", step - 1);
}

TEST_F(StatUploadCrashTest, EveryRecordOnceWhicheverFolderFlushFails) {
    bool passed = false;  // a run with fewer flushes than the one to fail
    int flush = 1;
    for (; flush < 100 && !passed; ++flush) {
        SCOPED_TRACE(testing::Message() << "folder flush " << flush << " fails");
        const std::string root = dir.file("run" + std::to_string(flush));
        const std::string server = root + "/server";
        orvo_test::WriteFileBytes(server + "/.keep", "");
        Prepare(root);
        {
            FailOneFlush fault(root, nullptr, flush);
            UploadStatistics(DirsIn(root), KeepIn(server), nullptr);
            passed = fault.Seen() < flush;
        }
        ExpectEveryRecordOnceAfterTheNextUpload(root, server);
        if (HasFailure()) break;
        orvo_test::RemoveTree(root);
    }
    EXPECT_TRUE(passed);
    RecordProperty("folder_flushes", flush - 2);
}

// Fails every flush of one folder of root while it lives.
class FailFlushes {
public:
    FailFlushes(const std::string& root, const char* folder) {
        const std::string failing = root + "/" + folder;
        platform::SetFolderFlushFaultForTesting(
            [failing](const std::string& name) { return name == failing ? EIO : 0; });
    }
    ~FailFlushes() { platform::SetFolderFlushFaultForTesting(nullptr); }
    FailFlushes(const FailFlushes&) = delete;
    FailFlushes& operator=(const FailFlushes&) = delete;
};

// A name with the container's stem in it ("<result>.<stem>.packed", "<stem>.ulstat") with the
// stem as "*".
std::string WithoutStem(const std::string& name) {
    const std::string packed = ".packed";
    if (name.size() > packed.size() && name.compare(name.size() - packed.size(), packed.size(), packed) == 0) {
        const size_t dot = name.rfind('.', name.size() - packed.size() - 1);
        return name.substr(0, dot + 1) + "*" + packed;
    }
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ulstat") == 0) return "*.ulstat";
    return name;
}

// What a power loss may do to a rename whose folder flush failed: the file is back under its
// old name, while later deletions stay.
enum class Loss {
    kNone,
    kRename,            // lost before the next upload
    kRenameAfterRetry,  // the next upload's flushes of that folder fail too, then it is lost
};

// Each durable step with its flush failing: the step's result stands, what it spent stays until
// a later flush confirms the result, and the upload ends there; the next upload goes on from what
// lies there. Whatever a power loss then keeps of the unflushed rename, every record reaches the
// server once.
TEST_F(StatUploadCrashTest, AFailedFlushFinishesItsStepAndTheNextUploadGoesOn) {
    struct Case {
        const char* name;
        const char* folder;  // whose flush fails
        int flush;           // the how-manieth of that folder's flushes
        size_t firstPosts;
        std::vector<std::string> leftInStat;    // after the first upload, stems as "*"
        std::vector<std::string> leftInUpload;  // after the first upload, stems as "*"
        size_t secondPosts;
        std::string renamed;  // the unflushed rename's target ("*.ulstat": the container)
        std::string before;   // and its source
    };
    const std::vector<std::string> sources = {"bd_usage_new_1.xml", "org_view_new_1.bin", "xs_new_a_1.xstat",
                                              "xs_new_e_1.xstat"};
    const std::string aside = "xs_new_e_1.xstat.damaged";
    const Case cases[] = {
        {"the database result",
         "Stat",
         1,
         0,
         {"_All_DBs.xml", "bd_usage_new_1.xml._All_DBs.xml.merging", "org_view_new_1.bin", "xs_new_a_1.xstat",
          "xs_new_e_1.xstat"},
         {},
         1,
         "_All_DBs.xml",
         "_All_DBs.xml.new"},
        {"the organisation-view result",
         "Stat",
         2,
         0,
         {"_All_DBs.xml", "_All_Orgs.bin", "org_view_new_1.bin._All_Orgs.bin.merging", "xs_new_a_1.xstat",
          "xs_new_e_1.xstat"},
         {},
         1,
         "_All_Orgs.bin",
         "_All_Orgs.bin.new"},
        {"an extensible result",
         "Stat",
         3,
         0,
         {"_All_DBs.xml", "_All_Orgs.bin", "_All_XS_1.xstat", "xs_new_a_1.xstat._All_XS_1.xstat.merging",
          "xs_new_e_1.xstat"},
         {},
         1,
         "_All_XS_1.xstat",
         "_All_XS_1.xstat.new"},
        {"a file set aside", "Stat", 4, 1, {aside}, {}, 0, aside, "xs_new_e_1.xstat"},
        {"the container",
         "StatUL",
         1,
         0,
         {"_All_DBs.xml.*.packed", "_All_Orgs.bin.*.packed", "_All_XS_1.xstat.*.packed", aside},
         {"*.ulstat"},
         1,
         "*.ulstat",
         "*.ulstat.new"},
    };
    int run = 0;
    for (const Loss loss : {Loss::kNone, Loss::kRename, Loss::kRenameAfterRetry}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", loss " << static_cast<int>(loss));
            const std::string root = dir.file("case" + std::to_string(run++));
            const std::string server = root + "/server";
            orvo_test::WriteFileBytes(server + "/.keep", "");
            expected.clear();
            Put(root, sources[0], DbXml("c", 2, 3));
            PutFixture(root, "org_view_new_1.bin", sources[1]);
            PutXStat(root, sources[2], "org.views", {{L"Москва", 1, 10}});
            orvo_test::WriteFileBytes(root + "/Stat/" + sources[3], "");  // never counted: set aside
            {
                FailOneFlush fault(root, c.folder, c.flush);
                UploadStatistics(DirsIn(root), KeepIn(server), nullptr);
                EXPECT_GE(fault.Seen(), c.flush);
            }
            EXPECT_EQ(Left(server).size(), c.firstPosts);
            std::vector<std::string> inStat = Left(root + "/Stat"), inUpload = Left(root + "/StatUL");
            for (std::string& name : inStat) name = WithoutStem(name);
            for (std::string& name : inUpload) name = WithoutStem(name);
            std::sort(inStat.begin(), inStat.end());
            EXPECT_EQ(inStat, c.leftInStat);
            EXPECT_EQ(inUpload, c.leftInUpload);
            if (loss == Loss::kRenameAfterRetry) {
                FailFlushes failing(root, c.folder);
                UploadStatistics(DirsIn(root), KeepIn(server), nullptr);
            }
            if (loss != Loss::kNone) {
                // The rename is undone as the disk may undo it; nothing else changes.
                const std::string folder = root + (c.renamed == "*.ulstat" ? "/StatUL/" : "/Stat/");
                std::string renamed = c.renamed, before = c.before;
                if (c.renamed == "*.ulstat") {
                    const std::vector<std::string> containers = Left(root + "/StatUL");
                    ASSERT_EQ(containers.size(), 1u);
                    renamed = containers[0];
                    before = renamed + ".new";
                }
                ASSERT_EQ(rename((folder + renamed).c_str(), (folder + before).c_str()), 0) << renamed;
            }
            UploadStatistics(DirsIn(root), KeepIn(server), nullptr);
            if (loss == Loss::kNone) {
                EXPECT_EQ(Left(server).size(), c.firstPosts + c.secondPosts);
            }
            EXPECT_EQ(Posted(server), expected);
            EXPECT_EQ(Left(root + "/Stat"), std::vector<std::string>{aside});
            EXPECT_EQ(Left(root + "/StatUL"), std::vector<std::string>());
        }
    }
}
