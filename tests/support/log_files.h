#pragma once
// The system's log as the tests see it: the log folder on the sandbox desktop and the UTF-16LE
// text of the log files in it.
#include <string>

namespace orvo_test {

// <desktop>/<executable name>_Log
std::string LogFolder();

// Makes the log folder. The logger looks at it once, at the first record of the process: when
// that has already happened without the folder nothing will be logged, and the running test fails
// (a test that reads the log makes the folder before anything logs). Answers whether the log is on.
bool EnableLogFolder();

// Two bytes per unit, little-endian, as the logger writes them.
std::wstring DecodeUtf16Le(const std::string& bytes);

// The text of every *.log file in the folder, in name order; "" when there is none.
std::wstring ReadLogFiles(const std::string& folder = LogFolder());
// The bytes of those files, as they stand.
std::string ReadLogFileBytes(const std::string& folder = LogFolder());

}  // namespace orvo_test
