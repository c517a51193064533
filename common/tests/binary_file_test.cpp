/*
 * Checks positioned reads and writes on Win32 file handles and on shared byte vectors, and
 * sequential reading on top of a vector. The file tests work in a temporary directory, preparing
 * files with helper functions or raw handles and then going through the wrappers. Failures are
 * matched by message text, which makes those texts part of the tested behaviour. The cases
 * concentrate on the edges: the end of the data, sharing between copies, handles without the
 * needed access, and offsets or sizes from 2 GB on.
 */
#include "common/binary_file.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/utf.h"
#include "tests/support/last_error.h"
#include "tests/support/temp_dir.h"

using orvo_test::ReadFileBytes;
using orvo_test::TempDir;
using orvo_test::W;
using orvo_test::WriteFileBytes;

namespace {

// Runs f and returns the message of the std::runtime_error it throws. When nothing is thrown the
// returned text matches none of the expected messages, so the comparison fails; an exception of
// another type is not caught and fails the test itself.
template <class F>
std::string Thrown(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// Share mode 0 makes the opening exclusive: until the handle is closed, another opening of the
// same file fails.
HANDLE OpenRw(const std::string& path, DWORD disposition) {
    return CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

TEST(BinaryFile, ExactAndShortReads) {
    TempDir dir;
    std::string content(100, '\0');
    // Each byte holds its own offset, so a value read back shows where it came from.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i);
    WriteFileBytes(dir.file("f"), content);
    unicore::file_read_win32 file(W(dir.file("f")));
    EXPECT_EQ(file.file_size(), 100u);
    char buf[10];
    // Bytes 95 to 104 are asked for and the file ends at 99: the exact read throws, while the
    // plain read below returns the 5 that exist. At or beyond the end the plain read returns 0 and
    // does not throw.
    EXPECT_EQ(Thrown([&] { file.read_exact(95, buf, 10); }), "read beyond EOF");
    EXPECT_EQ(file.read(95, buf, 10), 5u);
    EXPECT_EQ(buf[0], 95);
    EXPECT_EQ(file.read(100, buf, 10), 0u);
    EXPECT_EQ(file.read(1000, buf, 10), 0u);
    file.read_exact(10, buf, 10);
    EXPECT_EQ(buf[9], 19);
}

TEST(BinaryFile, OpenFailuresAndBadHandles) {
    TempDir dir;
    EXPECT_EQ(Thrown([&] { unicore::file_read_win32 f(W(dir.file("missing"))); }), "invalid handle");
    EXPECT_EQ(Thrown([] { unicore::file_read_win32 f(INVALID_HANDLE_VALUE); }), "invalid handle");
    EXPECT_EQ(Thrown([] { unicore::file_write_win32 f(INVALID_HANDLE_VALUE); }), "invalid handle");
    EXPECT_EQ(Thrown([] { unicore::Private::file_access_win32 a(INVALID_HANDLE_VALUE); }), "invalid handle");
}

TEST(BinaryFile, ReadersShareReadAndDeleteButNotWrite) {
    TempDir dir;
    WriteFileBytes(dir.file("f"), "abc");
    HANDLE raw = INVALID_HANDLE_VALUE;
    {
        unicore::file_read_win32 file(W(dir.file("f")));
        unicore::file_read_win32 copy = file;  // shares the handle
        // The raw value outlives the block, so that the end of the test can check that the handle
        // was closed.
        raw = file.access()->handle();
        EXPECT_EQ(copy.access().get(), file.access().get());
        // This call itself shares everything, so the refusal can come only from the wrapper's
        // handle, which does not share writing.
        EXPECT_EQ(
            CreateFileW(W(dir.file("f")).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
        // Must directly follow the failed call, as a later API call may overwrite the last error.
        EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
        HANDLE reader = CreateFileW(W(dir.file("f")).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        CloseHandle(reader);
        // Deletion is allowed because the open handles share it. The data stays readable through a
        // handle that is already open, which the read through the copy confirms.
        EXPECT_TRUE(DeleteFileW(W(dir.file("f")).c_str()));
        char buf[3];
        copy.read_exact(0, buf, 3);
        EXPECT_EQ(std::string(buf, 3), "abc");
    }
    // The last owner closed the handle.
    EXPECT_FALSE(CloseHandle(raw));
}

TEST(BinaryFile, WriteAndAppend) {
    TempDir dir;
    unicore::file_write_win32 file(OpenRw(dir.file("w"), CREATE_ALWAYS));
    EXPECT_EQ(file.write(0, "hello", 5), 5u);
    EXPECT_EQ(file.append(" world", 6), 6u);
    // Overwrites the first byte in place, so the size stays 5 + 6 = 11.
    EXPECT_EQ(file.write(0, "J", 1), 1u);
    EXPECT_EQ(file.file_size(), 11u);
    char buf[11];
    file.read_exact(0, buf, 11);
    EXPECT_EQ(std::string(buf, 11), "Jello world");
    // Writing past the end extends the file.
    EXPECT_EQ(file.access()->write(20, "!", 1), 1u);
    // One byte written at offset 20 makes the size 21, although the data ended at 11 before.
    EXPECT_EQ(file.file_size(), 21u);
}

TEST(BinaryFile, FailuresOfTheAccess) {
    TempDir dir;
    WriteFileBytes(dir.file("r"), "data");
    // A read-only handle cannot write; a write-only handle cannot read.
    unicore::file_write_win32 readOnly(
        CreateFileW(W(dir.file("r")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(Thrown([&] { readOnly.write(0, "x", 1); }), "can't write data");
    // The constructor accepts a handle without read access; the failure appears only at the first
    // read. CREATE_NEW needs a name not yet used in this directory.
    unicore::file_read_win32 writeOnly(
        CreateFileW(W(dir.file("w")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    char c;
    EXPECT_EQ(Thrown([&] { writeOnly.read(0, &c, 1); }), "can't read data");
    // Offsets from 2 GB on cannot be reached.
    EXPECT_EQ(Thrown([&] { readOnly.read(0x80000000u, &c, 1); }), "can't seek");
    // 0xFFFFFFFF is the failure value of the positioning as well: the read must not happen at
    // the position an earlier call left.
    readOnly.read(2, &c, 1);
    // The successful read of one byte at offset 2 left the position at 3, where data is still
    // available, so a read that went on after the failed positioning would succeed and be noticed.
    EXPECT_EQ(Thrown([&] { readOnly.read(0xFFFFFFFFu, &c, 1); }), "can't seek");
    unicore::file_write_win32 readWrite(OpenRw(dir.file("rw"), CREATE_ALWAYS));
    readWrite.write(0, "abcd", 4);
    EXPECT_EQ(Thrown([&] { readWrite.write(0xFFFFFFFFu, "X", 1); }), "can't seek");
    char back[4];
    readWrite.read_exact(0, back, 4);
    EXPECT_EQ(std::string(back, 4), "abcd");
    // The refused write left the file's content as it was.
    EXPECT_EQ(ReadFileBytes(dir.file("r")), "data");
}

// Files of 2 GB or more are not supported: their size fails instead of being cut to 32 bits.
TEST(BinaryFile, FilesOfTwoGigabytesOrMoreAreRefused) {
    TempDir dir;
    const struct {
        const char* name;
        int64_t size;
        bool ok;
    } cases[] = {
        {"just below 2 GB", 0x7FFFFFFF, true},
        {"2 GB", 0x80000000LL, false},
        {"4 GB and 5 bytes", 0x100000005LL, false},
    };
    // The cases reuse one file name. The reader is destroyed at the end of each pass, before the
    // next exclusive opening, and CREATE_ALWAYS empties the file. The last size has 5 in its low
    // 32 bits, so code that dropped the high part would report a file of 5 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A sparse file: the size costs no disk space.
            HANDLE h = OpenRw(dir.file("big"), CREATE_ALWAYS);
            LARGE_INTEGER end;
            end.QuadPart = c.size;
            ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
            ASSERT_TRUE(SetEndOfFile(h));
            // Has to be closed before the wrapper opens the file, because this handle shares
            // nothing.
            CloseHandle(h);
        }
        // Opening succeeds for the large sizes too; the refusal comes from file_size().
        unicore::file_read_win32 file(W(dir.file("big")));
        if (c.ok) {
            EXPECT_EQ(file.file_size(), uint32_t(c.size));
        } else {
            EXPECT_EQ(Thrown([&] { file.file_size(); }), "file_size() failed");
        }
    }
}

TEST(FileVectorShared, PositionedReads) {
    unicore::file_vector_shared bytes(std::vector<uint8_t>{1, 2, 3, 4, 5});
    uint8_t buf[8] = {};
    // From offset 3 only the values 4 and 5 are left, so 2 of the 8 requested bytes arrive.
    EXPECT_EQ(bytes.read(3, buf, 8), 2u);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(bytes.read(5, buf, 1), 0u);
    EXPECT_EQ(bytes.read(500, buf, 1), 0u);
    EXPECT_EQ(bytes.file_size(), 5u);
    // Offset 4 plus 2 bytes goes one past the 5 stored, so the exact read throws where a plain
    // read would return 1.
    EXPECT_THROW(bytes.read_exact(4, buf, 2), std::runtime_error);
    unicore::file_vector_shared copy = bytes;
    // Copying shares the underlying access object, as with the file wrappers.
    EXPECT_EQ(copy.access().get(), bytes.access().get());
    unicore::file_vector_shared empty;
    EXPECT_EQ(empty.read(0, buf, 1), 0u);
}

TEST(VectorReader, SequentialReadsAndShortReads) {
    unicore::file_vector_shared bytes("abcdef", 6);
    unicore::vector_reader reader(bytes);
    char buf[4];
    reader.read(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(reader.position, 4u);
    // Two of the four requested bytes remain. The read throws, yet the position moves from 4 to 6,
    // so a caller can't repeat it with a smaller size to get "ef".
    EXPECT_EQ(Thrown([&] { reader.read(buf, 4); }), "read beyond EOF");
    EXPECT_EQ(reader.position, 6u);
    EXPECT_TRUE(reader.at_end());
    // Reading zero bytes at the end must not throw.
    reader.read(buf, 0);
}
