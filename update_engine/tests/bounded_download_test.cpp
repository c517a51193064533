// A bounded download that passes its bound: stopped, its file deleted, and the failure names the
// file and the bound.
#include "update_engine/files/bounded_download.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(BoundedDownload, AFileOverItsBoundIsDroppedAndTheFailureNamesItAndTheBound) {
    orvo_test::TempDir dir("orvo-bounded");
    const std::string file = dir.file("plugin_big-1.1.info");
    // The same file in two encodings: the wide path goes to the download, the UTF-8 one to the
    // file helpers and the expected message.
    const std::wstring path = platform::Utf8ToUtf16(file);
    struct Case {
        const char* label;
        bool listened;  // the transfer reports its blocks (else it ends without a question)
    };
    for (const Case c : {Case{"stopped by the listener", true}, Case{"found too large at the end", false}}) {
        SCOPED_TRACE(c.label);
        // Starts empty in each case, so a download that throws nothing fails the comparison below.
        std::string failure;
        try {
            UpdateUtil::BoundedDownload(path, 10, nullptr,
                                        [&](const std::wstring&, AtlHttpClient::IDataRecvListener* listener) {
                                            orvo_test::WriteFileBytes(file, std::string(8, 'x'));
                                            if (c.listened) {
                                                EXPECT_TRUE(listener->OnDataReceived(8));
                                                // The blocks add up: 8 bytes are within the bound of
                                                // 10, but the second block makes 16, and false tells
                                                // the transfer to stop.
                                                EXPECT_FALSE(listener->OnDataReceived(8));
                                                throw unicore::exception("the transfer was stopped");
                                            }
                                            // No block was reported to the listener, so only the
                                            // size of the finished file, 16 bytes, can reveal the
                                            // excess.
                                            orvo_test::WriteFileBytes(file, std::string(16, 'x'));
                                        });
        } catch (const unicore::exception& e) {
            failure = e.what();
        }
        // Both cases must end in this same message; in the first it replaces the transfer's own
        // "the transfer was stopped".
        EXPECT_EQ(failure, "Download exceeds its size: " + file + " (more than its bound of 10 bytes)");
        EXPECT_FALSE(orvo_test::Exists(file));
    }
}

}  // namespace
