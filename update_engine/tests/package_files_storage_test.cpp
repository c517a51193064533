/*
 * Checks how files in the temp folder are listed and turned into installers. The selection tests
 * pass bare names to SelectStoredFiles, which picks at most one file per package and reports what
 * to delete, without touching the disk. The StorageTest cases use real folders: a package or delta
 * goes into temp, signed descriptions into sign and the installed version into install, then
 * ProcessPackage must leave either the finished .msi or nothing in temp. Cases within a test share
 * these folders, so each must clear or overwrite what the one before left.
 */
#include "update_engine/download/package_files_storage.h"

#include <dirent.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/base/utf.h"
#include "tests/support/delta_writer.h"
#include "tests/support/log_files.h"
#include "tests/support/temp_dir.h"
#include "update_engine/settings/repository_layout.h"
#include "update_engine/tests/package_test_support.h"

namespace {

using UpdateServerLib::V3::PackageParsedName;
using UpdateUtil::IPackageFilesStorage;
using UpdateUtil::ListedFile;

// Turns a storage folder into a path for the POSIX calls used here. Callers append the file name
// directly, so the folder must end with a separator.
std::string Os(const std::wstring& folder) { return platform::OsPath(folder); }

// A folder that can't be opened gives an empty set, the same as an empty one.
std::set<std::string> FilesIn(const std::wstring& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(Os(folder).c_str())) {
        while (dirent* e = readdir(d)) {
            // Skips "." and "..", but also real files whose names begin with a dot, so a leftover
            // of that kind would go unnoticed.
            if (e->d_name[0] != '.') names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

void Put(const std::wstring& folder, const std::string& name, const std::string& bytes) {
    orvo_test::WriteFileBytes(Os(folder) + name, bytes);
}

std::string Read(const std::wstring& folder, const std::string& name) {
    return orvo_test::ReadFileBytes(Os(folder) + name);
}

// name -> listed file name, as text "a=a-2.msiz" for the table.
std::set<std::string> Describe(const IPackageFilesStorage::FileMap& map) {
    std::set<std::string> out;
    for (const auto& entry : map) out.insert(entry.first + "=" + WideToAnsi(entry.second.fileName));
    return out;
}

// A directory listing has no guaranteed order, so the choice must not depend on it. Each row is
// therefore run with its names in every order.
TEST(StoredFilesSelection, TableInEveryListingOrder) {
    struct Case {
        std::vector<std::string> files;
        std::set<std::string> listed;
        std::set<std::string> deleted;
        std::vector<std::string> filter;  // target full names
    };
    // The higher version wins even if it is incomplete: b-4.msiz.part beats the delta for b-3. At
    // equal versions .msi beats .msiz, which beats its own .part. Versions compare as numbers, so
    // 10 is above 9. Files compete under the plain name, so b~d and b are one package.
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{"x.txt"}, {}, {"x.txt"}, {}},
        {{"a.msiz"}, {}, {"a.msiz"}, {}},
        {{"a-2.msi.new", "a-2.msi.tmp", "a-2-from-1.delta.payload"},
         {},
         {"a-2.msi.new", "a-2.msi.tmp", "a-2-from-1.delta.payload"},
         {}},
        {{"a-1.msiz", "a-2.msiz"}, {"a=a-2.msiz"}, {"a-1.msiz"}, {}},
        {{"a-2.msiz.part", "a-2.msiz"}, {"a=a-2.msiz"}, {"a-2.msiz.part"}, {}},
        {{"a-2.msi", "a-2.msiz"}, {"a=a-2.msi"}, {"a-2.msiz"}, {}},
        {{"a-2.msi", "a-1.msi", "b~d-3-from-2.delta", "b-4.msiz.part"},
         {"a=a-2.msi", "b=b-4.msiz.part"},
         {"a-1.msi", "b~d-3-from-2.delta"},
         {}},
        {{"a-10.msiz", "a-9.msi"}, {"a=a-10.msiz"}, {"a-9.msi"}, {}},
        // Partial files of packages the filter names or not.
        {{"a-2.msiz.part", "b-2-from-1.delta.part", "c-2-from-1.delta.part"},
         {"b=b-2-from-1.delta.part"},
         {},
         {"a-2", "b-2"}},
        {{"a-2.msiz.part", "b-2-from-1.delta.part"}, {"a=a-2.msiz.part", "b=b-2-from-1.delta.part"}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> order = c.files;
        // next_permutation reaches all orders only from the sorted one. Four names give 24 runs;
        // for the row without files the body still runs once.
        std::sort(order.begin(), order.end());
        auto filter = std::make_shared<IPackageFilesStorage::TargetFilter>();
        // Only the key is set; the mapped value stays at its default. A row without names passes
        // an empty filter, which holds nothing back, as the last row shows. With a-2 and b-2
        // named, a-2.msiz.part and the part for c are left out of the list but not deleted.
        for (const std::string& name : c.filter) (*filter)[name];
        do {
            std::string trace;
            std::vector<ListedFile> files;
            for (const std::string& name : order) {
                // All files get the same size, so only the names can decide.
                files.push_back(ListedFile{AnsiToWide(name), 10});
                trace += name + " ";
            }
            SCOPED_TRACE(trace);
            std::vector<std::wstring> toDelete;
            const auto map = UpdateUtil::SelectStoredFiles(files, filter, toDelete);
            EXPECT_EQ(Describe(*map), c.listed);
            std::set<std::string> deleted;
            for (const std::wstring& name : toDelete) deleted.insert(WideToAnsi(name));
            EXPECT_EQ(deleted, c.deleted);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(StoredFilesSelection, SameVersionPartialsAreNeitherListedNorDeleted) {
    for (bool deltaFirst : {false, true}) {
        std::vector<ListedFile> files = {{L"a-2.msiz.part", 5}, {L"a-2-from-1.delta.part", 5}};
        // Both orders are tried because a rule that kept the first or the last file seen could
        // hide behind one of them. The tie has no winner, and both files stay on disk.
        if (deltaFirst) std::swap(files[0], files[1]);
        std::vector<std::wstring> toDelete;
        EXPECT_TRUE(UpdateUtil::SelectStoredFiles(files, nullptr, toDelete)->empty());
        EXPECT_TRUE(toDelete.empty());
    }
}

TEST(StoredFilesSelection, ClassifiesKindsSizesAndPartials) {
    IPackageFilesStorage::FileData data;
    // The .part and .delta endings are taken off before the package name is parsed, while fileName
    // keeps them. The 64-bit size is reduced to its low 32 bits, so 0x100000005 becomes 5.
    ASSERT_TRUE(UpdateUtil::ClassifyFile(ListedFile{L"a~x-2-from-1.delta.part", 0x100000005ull}, data));
    EXPECT_EQ(data.kind, IPackageFilesStorage::KindDelta);
    EXPECT_TRUE(data.partial);
    EXPECT_EQ(data.size, 5u);
    EXPECT_EQ(data.packageName.GetFullName(), "a~x-2-from-1");
    EXPECT_EQ(data.fileName, L"a~x-2-from-1.delta.part");
    // Nothing is left to parse as a package name once the ending is removed.
    EXPECT_FALSE(UpdateUtil::ClassifyFile(ListedFile{L".part", 1}, data));
    std::wstring stem;
    // The name does end in "iz" and is still refused, so a matching tail alone isn't enough.
    EXPECT_FALSE(UpdateUtil::CutSuffix(L".msiz", L"iz", stem));
}

class StorageTest : public ::testing::Test {
public:
    StorageTest()
        : storage(&context),
          temp(UpdateUtil::GetTempDir()),
          sign(UpdateUtil::GetSignDir()),
          install(UpdateUtil::GetInstallDir()) {}

    // Source and target of a delta a-2-from-1 (with the description given).
    void PutDelta(const std::string& name, const std::string& sourceName, const std::string& targetName) {
        // The delta is built from the same source and target strings the tests compare with, and
        // its header names the source it expects.
        Put(temp, name + ".delta",
            orvo_test::MakeDeltaFile(orvo_test::HeaderFor(name, sourceName, source, target),
                                     orvo_test::WriteDiff(orvo_test::MakeDiffCommands(source, target))));
        // The description covers the rebuilt target and not the delta, so it is the result that
        // gets checked.
        Put(sign, targetName + ".sign", orvo_test::MakeSignFile(target));
    }

    // Expects the log to have gained the ERROR record, and no TRACE record; the records seen are
    // then skipped.
    void ExpectFailureLogged(const std::wstring& record) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(logging);
        const std::wstring all = orvo_test::ReadLogFiles();
        // substr throws when the start lies past the end, so the position is limited in case the
        // log is now shorter than before.
        const std::wstring fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        // The line ending is part of the match, so a record that merely begins with this text
        // doesn't count.
        EXPECT_NE(fresh.find(L"ERROR [FileStorage] " + record + L"\r\n"), std::wstring::npos)
            << platform::Utf16ToUtf8(fresh);
        EXPECT_EQ(fresh.find(L" TRACE ["), std::wstring::npos) << platform::Utf16ToUtf8(fresh);
    }

    // Made before anything can log: the logger looks for its folder once.
    const bool logging = orvo_test::EnableLogFolder();
    size_t seen = 0;
    engine_test::TestPackageContext context;
    UpdateUtil::PackageFilesStorage storage;
    std::wstring temp, sign, install;
    // Source and target share a run of 3000 letters that starts at offset 0 in one and 4 in the
    // other, so the delta has to deal with common data that has moved.
    std::string source = std::string(3000, 's') + "installed version";
    std::string target = "new " + std::string(3000, 's') + "version";
};

TEST_F(StorageTest, ListingTidiesTheTempFolder) {
    EXPECT_TRUE(storage.GetStoredFiles(nullptr)->empty());
    Put(temp, "x.txt", "junk");
    Put(temp, "a-1.msiz", "old");
    Put(temp, "a-2.msiz", "new");
    Put(temp, "b-1.msi", "");
    // Listing also deletes: this call removes x.txt, which is no package file, and a-1.msiz, which
    // loses to version 2.
    const auto map = storage.GetStoredFiles(nullptr);
    EXPECT_EQ(Describe(*map), (std::set<std::string>{"a=a-2.msiz"}));
    EXPECT_EQ(map->at("a").size, 3u);
    // The zero-length file is neither listed nor deleted.
    EXPECT_EQ(FilesIn(temp), (std::set<std::string>{"a-2.msiz", "b-1.msi"}));
}

TEST_F(StorageTest, UnpacksAPackageThatMatchesItsDescription) {
    Put(temp, "a-2.msiz", orvo_test::Gzip(target));
    // The description gives the size and hash of the unpacked installer, so the check applies to
    // what comes out of the .msiz.
    Put(sign, "a-2.sign", orvo_test::MakeSignFile(target));
    EXPECT_TRUE(storage.ProcessPackage(PackageParsedName::Parse("a-2")));
    EXPECT_EQ(Read(temp, "a-2.msi"), target);
    // The packed file must be gone after success, leaving only the result.
    EXPECT_EQ(FilesIn(temp), (std::set<std::string>{"a-2.msi"}));
}

TEST_F(StorageTest, UnpackFailuresLeaveNoMsi) {
    struct Case {
        const char* what;
        std::string packed;
        std::string sign;  // "" for none
    };
    // Each row spoils one thing. Replacing the first three letters keeps the target's length of
    // 3011 bytes, so a size check alone would accept it. The last row has the right size and hash
    // but a signature from another key, so the signature must be checked as well.
    const Case cases[] = {
        {"tampered package", orvo_test::Gzip("attacker's installer"), orvo_test::MakeSignFile(target)},
        // Only the hash tells this one: nothing hashed it while it arrived.
        {"tampered package of the described size", orvo_test::Gzip("bad" + target.substr(3)),
         orvo_test::MakeSignFile(target)},
        {"truncated package", orvo_test::Gzip(target).substr(0, 20), orvo_test::MakeSignFile(target)},
        {"package longer than described", orvo_test::Gzip(target + "more"), orvo_test::MakeSignFile(target)},
        {"no description", orvo_test::Gzip(target), ""},
        {"description of another key", orvo_test::Gzip(target),
         orvo_test::SignText("<data_file size=\"" + std::to_string(target.size()) + "\" hash=\"sha256\" hash_value=\"" +
                                 orvo_test::Sha256Hex(target) + "\"/>",
                             orvo_test::OtherPrivateKeyPem())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(temp, "a-2.msiz", c.packed);
        // Without this the "no description" row would find the .sign of the row before and
        // succeed.
        unlink((Os(sign) + "a-2.sign").c_str());
        if (!c.sign.empty()) Put(sign, "a-2.sign", c.sign);
        EXPECT_FALSE(storage.ProcessPackage(PackageParsedName::Parse("a-2")));
        // The packed file is removed on failure too, not just the half-made .msi.
        EXPECT_EQ(FilesIn(temp), std::set<std::string>());
        ExpectFailureLogged(L"Can't unpack: a-2");
    }
}

// Unpacked while it was downloaded: the staged .msi is checked by the hash taken as it was
// written, and the packed file is not unpacked again.
TEST_F(StorageTest, APackageUnpackedWhileDownloadedIsOnlyChecked) {
    const struct {
        const char* what;
        // What the download reported about the staged file. In the last two rows the staged bytes
        // are right and only this report is wrong, so a refusal shows that the report is what gets
        // compared with the description.
        DiffLib::WrittenFile written;
        bool kept;
    } cases[] = {
        {"as described", {static_cast<uint32_t>(target.size()), orvo_test::Sha256Hex(target)}, true},
        {"another hash", {static_cast<uint32_t>(target.size()), orvo_test::Sha256Hex(source)}, false},
        {"another size", {static_cast<uint32_t>(target.size() - 1), orvo_test::Sha256Hex(target)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put(temp, "a-2.msiz", "not packed: unpacking it again would fail");
        // The staged name becomes a-2.msi once the check passes; otherwise it must disappear
        // together with the .msiz.
        Put(temp, "a-2.msi.new", target);
        Put(sign, "a-2.sign", orvo_test::MakeSignFile(target));
        EXPECT_EQ(storage.ProcessPackage(PackageParsedName::Parse("a-2"), &c.written), c.kept);
        EXPECT_EQ(FilesIn(temp), c.kept ? std::set<std::string>{"a-2.msi"} : std::set<std::string>());
        if (c.kept) {
            EXPECT_EQ(Read(temp, "a-2.msi"), target);
        }
        // The successful row leaves its .msi behind, and the next row expects an empty folder.
        // After a refused row there is nothing to remove, and the failed unlink is ignored.
        unlink((Os(temp) + "a-2.msi").c_str());
    }
}

TEST_F(StorageTest, RebuildsFromADeltaAndTheInstalledSource) {
    // No a-1.sign is written here, so the installed source is accepted without a description of
    // its own.
    Put(install, "a-1.msi", source);
    PutDelta("a-2-from-1", "a-1", "a-2");
    EXPECT_TRUE(storage.ProcessPackage(PackageParsedName::Parse("a-2-from-1")));
    EXPECT_EQ(Read(temp, "a-2.msi"), target);
    EXPECT_EQ(FilesIn(temp), (std::set<std::string>{"a-2.msi"}));
    // The rebuild may only read the installed package, which must come through unchanged.
    EXPECT_EQ(Read(install, "a-1.msi"), source);
}

TEST_F(StorageTest, DescribedPackageKeepsItsDescriptionInTheResult) {
    // The delta names a~x-1 as its source, but the installed file may carry the plain name a-1;
    // either must be found.
    for (const std::string installed : {"a~x-1.msi", "a-1.msi"}) {
        SCOPED_TRACE(installed);
        Put(install, installed, source);
        PutDelta("a~x-2-from-1", "a~x-1", "a~x-2");
        EXPECT_TRUE(storage.ProcessPackage(PackageParsedName::Parse("a~x-2-from-1")));
        EXPECT_EQ(Read(temp, "a~x-2.msi"), target);
        // The later download finds it: Temp\<target full name>.msi.
        EXPECT_EQ(FilesIn(temp), (std::set<std::string>{"a~x-2.msi"}));
        // Given the name of a delta, the path is that of its target: "-from-1" is dropped and "~x"
        // is kept.
        EXPECT_EQ(UpdateUtil::GetTempMsiPath(PackageParsedName::Parse("a~x-2-from-1")), temp + L"a~x-2.msi");
        // Otherwise the second pass would find a~x-1.msi from the first and never look for the
        // plain name.
        unlink((Os(install) + installed).c_str());
        unlink((Os(temp) + "a~x-2.msi").c_str());
    }
}

TEST_F(StorageTest, DeltaFailuresLeaveNoMsi) {
    struct Case {
        const char* what;
        // Runs after a complete working setup and spoils one part of it, so a failure can be put
        // down to that part.
        std::function<void(StorageTest&)> arrange;
    };
    const Case cases[] = {
        {"nothing installed", [](StorageTest& t) { unlink((Os(t.install) + "a-1.msi").c_str()); }},
        {"installed source differs from the header", [](StorageTest& t) { Put(t.install, "a-1.msi", t.source + "!"); }},
        {"installed source differs from its .sign",
         [](StorageTest& t) { Put(t.sign, "a-1.sign", orvo_test::MakeSignFile("other")); }},
        {"result differs from its .sign",
         [](StorageTest& t) { Put(t.sign, "a-2.sign", orvo_test::MakeSignFile("other")); }},
        {"no .sign of the result", [](StorageTest& t) { unlink((Os(t.sign) + "a-2.sign").c_str()); }},
        {"tampered delta",
         [](StorageTest& t) {
             std::string bytes = Read(t.temp, "a-2-from-1.delta");
             // Flips one bit in the middle, which leaves the length as it was; the next row
             // changes the length instead.
             bytes[bytes.size() / 2] ^= 1;
             Put(t.temp, "a-2-from-1.delta", bytes);
         }},
        {"truncated delta",
         [](StorageTest& t) {
             const std::string bytes = Read(t.temp, "a-2-from-1.delta");
             Put(t.temp, "a-2-from-1.delta", bytes.substr(0, bytes.size() - 7));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One row writes an a-1.sign that doesn't match. Left in place, it would make the later
        // rows fail for that reason and hide what they are meant to test. PutDelta rewrites
        // a-2.sign by itself.
        unlink((Os(sign) + "a-1.sign").c_str());
        Put(install, "a-1.msi", source);
        PutDelta("a-2-from-1", "a-1", "a-2");
        c.arrange(*this);
        EXPECT_FALSE(storage.ProcessPackage(PackageParsedName::Parse("a-2-from-1")));
        // The delta goes as well, so a failed one isn't picked up again by the next listing.
        EXPECT_EQ(FilesIn(temp), std::set<std::string>());
        ExpectFailureLogged(L"Can't apply delta: a-2-from-1");
    }
}

TEST_F(StorageTest, InstalledSourceMatchingItsSignIsUsed) {
    Put(install, "a-1.msi", source);
    // The description of the source is optional, but it counts when present: a matching one is
    // accepted here, and a mismatch makes the rebuild fail in DeltaFailuresLeaveNoMsi.
    Put(sign, "a-1.sign", orvo_test::MakeSignFile(source));
    PutDelta("a-2-from-1", "a-1", "a-2");
    EXPECT_TRUE(storage.ProcessPackage(PackageParsedName::Parse("a-2-from-1")));
    EXPECT_EQ(Read(temp, "a-2.msi"), target);
}

}  // namespace
