/*
 * Pins down the bytes that AppendDownloadRecord leaves in its log file by calling it and then
 * reading the file back whole. The fixture fixes the time zone and the local clock first, so the
 * time element of a record can be compared as literal text. The cases cover plain records, name
 * conversion, refused names, four threads writing at once and a path that can't be opened.
 */
#include "statistics/traffic_log.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "tests/support/temp_dir.h"

namespace {

class TrafficLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // POSIX zone text counts the offset westwards, so MSK-3 is three hours ahead of UTC; tzset
        // makes the C library take up the changed variable.
        setenv("TZ", "MSK-3", 1);
        tzset();
        platform::SetFakeLocalNow(2011, 3, 7, 9, 5, 0);
    }
    // The fake time is set outside the fixture object and would otherwise outlast the test.
    void TearDown() override { platform::SetFakeNow(std::nullopt); }
    std::wstring Path() {
        // Widens byte by byte, which gives the right path only while the temporary directory's
        // name is ASCII.
        const std::string p = dir.file("downloads_log.txt");
        return std::wstring(p.begin(), p.end());
    }
    orvo_test::TempDir dir;
};

}  // namespace

TEST_F(TrafficLogTest, LinesForSuccessFailureAndResume) {
    AppendDownloadRecord(Path(), "orvo_city", "orvo_city-2.0", 0, 1500);        // finished
    AppendDownloadRecord(Path(), "orvo_city", "orvo_city-2.0-from-1.0", 0, 0);  // failed at once
    AppendDownloadRecord(Path(), "orvo_city", "orvo_city-2.0", 700, 1500);      // resumed
    EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("downloads_log.txt")),
              "<record_download><pkg_name>orvo_city</pkg_name><file_name>orvo_city-2.0</file_name>"
              "<bytes_begin>0</bytes_begin><bytes_end>1500</bytes_end><time>07.03.2011 9:05:00</time>"
              "</record_download>\n"
              "<record_download><pkg_name>orvo_city</pkg_name><file_name>orvo_city-2.0-from-1.0</file_name>"
              "<bytes_begin>0</bytes_begin><bytes_end>0</bytes_end><time>07.03.2011 9:05:00</time>"
              "</record_download>\n"
              "<record_download><pkg_name>orvo_city</pkg_name><file_name>orvo_city-2.0</file_name>"
              "<bytes_begin>700</bytes_begin><bytes_end>1500</bytes_end><time>07.03.2011 9:05:00</time>"
              "</record_download>\n");
}

TEST_F(TrafficLogTest, NamesAreWrittenUnchangedAsUtf8) {
    AppendDownloadRecord(Path(), "a&b<c>\"d", "\xE3\xEE\xF0\xEE\xE4", 1, 2);  // "город" in 1251
    const std::string text = orvo_test::ReadFileBytes(dir.file("downloads_log.txt"));
    EXPECT_NE(text.find("<pkg_name>a&b<c>\"d</pkg_name>"), std::string::npos);
    // Five one-byte letters become ten bytes, two for each: E3 turns into D0 B3.
    EXPECT_NE(text.find("<file_name>\xD0\xB3\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB4</file_name>"), std::string::npos);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(TrafficLogTest, ANameWithAControlCharacterIsRefusedNotEscaped) {
    const struct { const char* name; } cases[] = {{"a\nb"}, {"a\rb"}, {"a\tb"}, {"a\x7F"}, {"\x01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is appended to, so without this the second case would find two records.
        orvo_test::RemoveTree(dir.file("downloads_log.txt"));
        AppendDownloadRecord(Path(), c.name, c.name, 3, 4);
        EXPECT_EQ(orvo_test::ReadFileBytes(dir.file("downloads_log.txt")),
                  "<record_download><pkg_name></pkg_name><file_name></file_name><bytes_begin>3</bytes_begin>"
                  "<bytes_end>4</bytes_end><time>07.03.2011 9:05:00</time></record_download>\n");
    }
}

TEST_F(TrafficLogTest, WritersOfOneProcessNeverInterleave) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) AppendDownloadRecord(Path(), "p" + std::to_string(t), "f", i, i);
        });
    }
    // Joined before reading, so that all the records are in the file.
    for (std::thread& w : writers) w.join();
    const std::string text = orvo_test::ReadFileBytes(dir.file("downloads_log.txt"));
    size_t lines = 0;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.find("<record_download>"), 0u);
        // The closing tag has 18 characters, so finding it at size - 18 means that it ends the
        // line.
        EXPECT_EQ(line.rfind("</record_download>"), line.size() - 18);
    }
    // 4 threads with 50 records each.
    EXPECT_EQ(lines, 200u);
}

TEST_F(TrafficLogTest, AnUnwritablePathThrows) {
    // Opening creates a missing file but not missing folders, so this path fails.
    EXPECT_THROW(AppendDownloadRecord(Path() + L"/no/such/folder", "p", "f", 0, 0), std::runtime_error);
}
