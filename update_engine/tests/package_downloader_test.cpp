// The downloader's pieces that need no server: the progress listener, the download name of a
// describe answer and the filter that keeps only answers for asked packages.
#include <gtest/gtest.h>

#include "platform/messages/timers.h"
#include "update_engine/package_downloader.h"

namespace {

using UpdateServerLib::prepare_packet_descr;
using UpdateUtil::DownloadStatusListener;

prepare_packet_descr Answer(const std::string& pkg, const std::string& from = "", int32_t size = 5) {
    prepare_packet_descr a;
    a.pkg = pkg;
    a.src_ver = from;
    a.size = size;
    return a;
}

TEST(DownloadStatusListenerTest, CountsFromTheStartSizeAndReportsEveryEmptyBlock) {
    std::vector<unsigned> reports;
    auto package = std::make_shared<UpdateServerLib::V3::PackageInfo>();
    DownloadStatusListener listener(
        package, [&](const std::shared_ptr<const UpdateServerLib::V3::PackageInfo>& p, unsigned bytes) {
            EXPECT_EQ(p.get(), package.get());
            reports.push_back(bytes);
        });
    listener.byteCount = 1000;
    platform::SetTickCountForTesting(50000);
    EXPECT_TRUE(listener.OnDataReceived(10));  // more than 100 ms after tick 0
    EXPECT_GE(listener.lastTick, 50000u);
    listener.lastTick = 0xFFFFFF00u;  // before the tick count wrapped: 256 ms and more ago
    platform::SetTickCountForTesting(0);
    EXPECT_TRUE(listener.OnDataReceived(5));
    EXPECT_TRUE(listener.OnDataReceived(0));  // empty blocks always report
    platform::ResetTickCountForTesting();
    EXPECT_EQ(listener.byteCount, 1015u);
    EXPECT_EQ(reports, (std::vector<unsigned>{1010, 1015, 1015}));
}

TEST(DownloadStatusListenerTest, WithoutProgressFunctionOnlyCounts) {
    DownloadStatusListener listener(std::make_shared<UpdateServerLib::V3::PackageInfo>());
    EXPECT_TRUE(listener.OnDataReceived(0));
    EXPECT_TRUE(listener.OnDataReceived(7));
    EXPECT_EQ(listener.byteCount, 7u);
}

TEST(MakeDownloadNameTest, SourceVersionMakesADelta) {
    EXPECT_EQ(UpdateUtil::MakeDownloadName(Answer("a~x-2")).GetFullName(), "a~x-2");
    const auto delta = UpdateUtil::MakeDownloadName(Answer("a~x-2", "1.5~b"));
    EXPECT_TRUE(delta.IsDelta());
    EXPECT_EQ(delta.GetFullName(), "a~x-2-from-1.5~b");
    // The package's own version handed back: the full package.
    EXPECT_FALSE(UpdateUtil::MakeDownloadName(Answer("a~x-2", "2")).IsDelta());
    EXPECT_FALSE(UpdateUtil::MakeDownloadName(Answer("a~x-2~b", "2")).IsDelta());
    EXPECT_ANY_THROW(UpdateUtil::MakeDownloadName(Answer("a-2", "1/../x")));
    EXPECT_ANY_THROW(UpdateUtil::MakeDownloadName(Answer("not a name")));
}

TEST(KeepAskedAnswersTest, OnlyAskedPackagesOfSaneSizesRemain) {
    const std::vector<prepare_packet_descr> answers{
        Answer("a-3"),              // another version of an asked package: kept
        Answer("b-1"),              // not asked
        Answer("a-2", "1\\..\\x"),  // unsafe source version
        Answer("c-1", "", -1),      // negative size
        Answer("..\\c-1"),          // unsafe name
        Answer("c~d-1", "", 0),     // asked by its plain name c
    };
    std::vector<std::string> kept;
    for (const auto& a : UpdateUtil::KeepAskedAnswers(answers, {"a-2", "c-1", "bad name"})) kept.push_back(a.pkg);
    EXPECT_EQ(kept, (std::vector<std::string>{"a-3", "c~d-1"}));
}

}  // namespace
