#pragma once
// The upload container: the magic "#OC:U:v1#", then parts of compressed(N + 4), the CRC-32 of
// the N bytes (little-endian) and the N bytes (one gzip-compressed statistics file). Containers
// wait in the upload folder as "YYYYMMDD_n.ulstat" (UTC date, n from 0 to 999999) until posted.
// Failures throw the file layer's std::runtime_error or unicore::exception.
#include <cstdint>
#include <string>
#include <vector>

#include "statistics/byte_streams.h"
#include "statistics/stat_dirs.h"

namespace Stat {

extern const char kContainerMagic[9];

// The whole file, read in 1024-byte chunks.
ByteVector ReadFileIntoBuffer(const std::wstring& path);
uint32_t StreamCrc32(const ByteVector& bytes);
// One part: compressed(size + 4), CRC, bytes.
void AppendBufferToWriter(ByteWriter& writer, const ByteVector& bytes);
// Writes into a file that this call creates (CREATE_NEW: an existing file is never replaced), in
// 1024-byte chunks, and flushes it; false when the name exists already.
bool WriteBufferToFile(const std::wstring& path, const ByteVector& bytes);
// A container path of the current UTC date that the upload folder (created when missing) does
// not hold yet, neither whole nor being written (seeded from the tick count; names as the
// run-time generator gives them).
std::wstring NewUploadFilePath(const StatDirs& dirs);
// Writes the container under path + kUploadTempSuffix, flushed, then renames it to path: a file
// under a container name is always whole. True when the folder was flushed after the rename;
// false when that flush failed (the container stands at path all the same); throws when the
// container could not be saved (nothing stands at path then).
[[nodiscard]] bool WriteUploadFile(const std::wstring& path, const ByteVector& container);
// NewUploadFilePath, then WriteUploadFile; the path. Throws also when the flush failed.
std::wstring SaveUploadFile(const StatDirs& dirs, const ByteVector& container);
extern const wchar_t kUploadTempSuffix[];
// Whether bytes are a whole container: the magic, then parts whose lengths and CRCs hold.
bool IsWholeContainer(const ByteVector& bytes);
// gzip (level 6) of a file into another.
void GzipFile(const std::wstring& source, const std::wstring& target);

// Called after every file operation of an upload when set. Off by default; tests set it to end
// the process at each such point in turn.
extern void (*g_uploadFileStepHook)();
inline void UploadFileStepDone() {
    if (g_uploadFileStepHook) g_uploadFileStepHook();
}

}  // namespace Stat
