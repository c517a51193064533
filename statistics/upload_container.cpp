/*
 * Frames buffers as container parts, stores finished containers on disk and checks them again.
 * AppendBufferToWriter writes a part but not the magic, which has to stand before the first part.
 * SaveUploadFile picks a free name, writes and flushes the bytes under a temporary name and then
 * renames the file. IsWholeContainer walks the same framing back. UploadFileStepDone is called
 * between the file operations, so a hook can stop the process at those points.
 */
#include "statistics/upload_container.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "common/binary_file.h"
#include "common/crc32.h"
#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "platform/base/clock.h"
#include "platform/base/crt_math.h"
#include "platform/base/utf.h"
#include "platform/base/errors.h"
#include "platform/files/replace_file.h"
#include "platform/messages/timers.h"

namespace Stat {

// Listed character by character because there is no terminating zero: sizeof is exactly 9, and
// IsWholeContainer relies on it.
const char kContainerMagic[9] = {'#', 'O', 'C', ':', 'U', ':', 'v', '1', '#'};

void (*g_uploadFileStepHook)() = nullptr;

namespace {

const uint32_t kChunk = 1024;

}  // namespace

ByteVector ReadFileIntoBuffer(const std::wstring& path) {
    unicore::file_read_win32 file(path);
    ByteVector out;
    uint8_t chunk[kChunk];
    for (uint32_t offset = 0;;) {
        const uint32_t got = file.read(offset, chunk, kChunk);
        // Only an empty read ends the loop; a short one just advances by what it got. A file of
        // 2500 bytes is read as 1024, 1024, 452 and then 0.
        if (got == 0) break;
        out.insert(out.end(), chunk, chunk + got);
        offset += got;
    }
    return out;
}

uint32_t StreamCrc32(const ByteVector& bytes) {
    Crc32 crc;
    crc.Update(bytes.data(), bytes.size());
    return crc.Final();
}

void AppendBufferToWriter(ByteWriter& writer, const ByteVector& bytes) {
    // The length counts the CRC too: 10 bytes give 14, and an empty buffer gives 4, the least that
    // IsWholeContainer accepts.
    writer.WriteCompressed(static_cast<uint32_t>(bytes.size()) + 4);
    writer.WriteU32(StreamCrc32(bytes));
    writer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool WriteBufferToFile(const std::wstring& path, const ByteVector& bytes) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
    // Just the taken name is reported as false. The error code has to be read before another
    // system call can change it.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) return false;
    unicore::file_write_win32 file(handle);
    for (uint32_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const uint32_t size = std::min<uint32_t>(kChunk, static_cast<uint32_t>(bytes.size()) - offset);
        if (file.write(offset, bytes.data() + offset, size) != size) throw std::runtime_error("can't write data");
        UploadFileStepDone();
    }
    // Must come before the caller's rename, or the final name could reach the disk ahead of the
    // data.
    if (!FlushFileBuffers(handle)) throw std::runtime_error("can't write data");
    return true;
}

const wchar_t kUploadTempSuffix[] = L".new";

std::wstring NewUploadFilePath(const StatDirs& dirs) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    crt::srand(GetTickCount());
    if (!CreateDirectoriesRecursive(dirs.uploadDir)) throw unicore::exception("can't create the upload folder");
    // 32,768 names a day at most; past that many tries every one of them is taken.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        // Spreads 0 to 32767 over 0 to 999999 with rounding: 1 gives 31 and 32767 gives 999999, so
        // numbers in between are skipped.
        const int n = MulDiv(crt::rand(), 999999, 32767);
        wchar_t name[64];
        std::swprintf(name, 64, L"%04d%02d%02d_%d.ulstat", now.wYear, now.wMonth, now.wDay, n);
        const std::wstring path = dirs.uploadDir + L"\\" + name;
        // A leftover temporary file blocks its name as well. Nothing is reserved here; if two
        // writers pick the same name, CREATE_NEW in WriteBufferToFile turns the second away.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetFileAttributesW((path + kUploadTempSuffix).c_str()) == INVALID_FILE_ATTRIBUTES) {
            return path;
        }
    }
    throw unicore::exception("no free upload file name");
}

bool WriteUploadFile(const std::wstring& path, const ByteVector& container) {
    const std::wstring temp = path + kUploadTempSuffix;
    // The existing temporary file belongs to another write, so it is left alone.
    if (!WriteBufferToFile(temp, container)) throw unicore::exception("the upload file is being written already");
    const platform::MoveResult saved = platform::MoveFileDurably(temp, path, 0);
    if (saved == platform::MoveResult::kNotMoved) {
        DeleteFileW(temp.c_str());
        throw unicore::exception("can't save the upload file");
    }
    UploadFileStepDone();
    return saved == platform::MoveResult::kMoved;
}

std::wstring SaveUploadFile(const StatDirs& dirs, const ByteVector& container) {
    const std::wstring path = NewUploadFilePath(dirs);
    // The container already stands at path when this throws, so saving again would add a second
    // one under another name.
    if (!WriteUploadFile(path, container)) throw unicore::exception("can't flush the upload folder");
    return path;
}

bool IsWholeContainer(const ByteVector& bytes) {
    // The size is tested first so that the comparison can't run past the end. Nine bytes of magic
    // with no parts count as whole.
    if (bytes.size() < sizeof kContainerMagic || !std::equal(kContainerMagic, kContainerMagic + 9, bytes.begin())) {
        return false;
    }
    return OrvoCommon::OrFallback<std::exception>(L"Statistics", L"check an upload container", false, [&] {
        RangeReader reader(bytes, 9, static_cast<uint32_t>(bytes.size() - 9));
        while (reader.Remaining() > 0) {
            const uint32_t length = reader.ReadCompressed();
            // At least 4 keeps length - 4 from wrapping around, and the upper bound keeps the CRC
            // range inside the bytes.
            if (length < 4 || length > reader.Remaining()) return false;
            uint8_t crc[4];
            reader.Read(crc, 4);
            // Position counts from the reader's own start, after the magic. If the first length
            // takes one byte, Position is 5 here and the data starts at 14.
            const uint32_t start = 9 + reader.Position();
            if (RangeCrc32(bytes, start, length - 4) != LoadU32(crc)) return false;
            // The bytes are read just to move the reader on to the next part.
            ByteVector skip(length - 4);
            reader.Read(skip.data(), length - 4);
        }
        return true;
    });
}

void GzipFile(const std::wstring& source, const std::wstring& target) {
    std::ifstream in(platform::OsPath(source), std::ios::binary);
    if (!in) throw unicore::exception("can't open the file to compress");
    std::ofstream out(platform::OsPath(target), std::ios::binary | std::ios::trunc);
    if (!out) throw unicore::exception("can't create the compressed file");
    SignUtility::GzipStream(in, out);
    // Closing writes out what is still buffered, so a full disk may show up only in the check
    // after it.
    out.close();
    if (!out) throw unicore::exception("can't write the compressed file");
    UploadFileStepDone();
}

}  // namespace Stat
