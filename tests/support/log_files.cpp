/*
 * Finds the folder of the process's log, makes it ready and reads back what was logged. Both
 * readers take their files from LogFilePaths, so they cover the same files in the same order; one
 * decodes the bytes and the other joins them unchanged. The folder is listed afresh on every read.
 */
#include "tests/support/log_files.h"

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "tests/support/temp_dir.h"

namespace orvo_test {

std::string LogFolder() {
    return platform::LocationPath(platform::Location::Desktop) + "/" + platform::Utf16ToUtf8(OrvoLog::ExeFileName()) +
           "_Log";
}

bool EnableLogFolder() {
    // This comes before Logger::instance(), as that call may be the one that makes the logger.
    platform::EnsureDirectory(LogFolder());
    if (!OrvoLog::Logger::instance().file_path().empty()) return true;
    ADD_FAILURE() << "the logger of this process was made before its folder " << LogFolder() << ": nothing is logged";
    return false;
}

std::wstring DecodeUtf16Le(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    // An odd last byte is dropped: five bytes give two units.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The unsigned casts keep bytes from 0x80 up from sign-extending into the high bits. Bytes
        // 41 04 give 0x0441.
        out += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return out;
}

namespace {

// The *.log files of the folder, in name order.
std::vector<std::string> LogFilePaths(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened yields an empty list, so the readers return empty strings.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) names.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::wstring ReadLogFiles(const std::string& folder) {
    std::wstring text;
    // Each file is decoded by itself, so an odd byte ending one cannot shift the pairs of the
    // next.
    for (const std::string& path : LogFilePaths(folder)) text += DecodeUtf16Le(ReadFileBytes(path));
    return text;
}

std::string ReadLogFileBytes(const std::string& folder) {
    std::string bytes;
    for (const std::string& path : LogFilePaths(folder)) bytes += ReadFileBytes(path);
    return bytes;
}

}  // namespace orvo_test
