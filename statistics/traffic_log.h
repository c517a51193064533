#pragma once
// The download traffic log: one UTF-8 line per transfer attempt (finished, failed or
// interrupted), appended to a file that nothing here reads:
//   <record_download><pkg_name>..</pkg_name><file_name>..</file_name><bytes_begin>N</bytes_begin>
//   <bytes_end>N</bytes_end><time>local date and time</time></record_download>\n
// The names (ANSI) are written as they are, without XML escaping ("&" and "<" unchanged); a name
// holding a line break or another control character is refused (its element stays empty, an
// ERROR is logged), so a record stays one line. Writers in this process take one mutex; the
// file is opened with read sharing only. A file that cannot be opened or written throws the
// file layer's error.
#include <cstdint>
#include <string>

// path: normally UpdateUtil::GetDownloadsLogPath().
void AppendDownloadRecord(std::wstring path, const std::string& packageName, const std::string& fileName,
                          uint32_t bytesBegin, uint32_t bytesEnd);

namespace Stat {

// The record line (with its "\n") for the given time text.
std::wstring DownloadRecordLine(const std::string& packageName, const std::string& fileName, uint32_t bytesBegin,
                                uint32_t bytesEnd, const std::wstring& timeText);
// The current local time as the OLE date text of the platform's locale.
std::wstring CurrentLocalTimeText();

}  // namespace Stat
