#pragma once
// The "$DF3$" difference stream of the delta files and its parser.
//
//   "$DF3$", L (compressed integer), L bytes of commands, then the literal bytes (data section).
//   A command is a 16-bit word W, low byte first:
//     bit 15 = 0        copy W & 0x7FFF bytes of the source from the offset that follows
//                       (compressed integer)
//     bits 15,14 = 1,1  copy W & 0x3FFF bytes of the output already written from the offset that
//                       follows; the run may overlap what it produces (it repeats the last
//                       "distance" bytes)
//     bits 15,14 = 1,0  the next W & 0x3FFF literal bytes of the data section
//
// The parser checks every length and position against the difference before it hands a run on,
// so a hostile difference fails (unicore::exception "Invalid diff file format" for the magic,
// "Invalid diff file" for a command section or a literal that leaves the file or literal bytes
// left over or missing; std::runtime_error "read beyond EOF" for a command cut short;
// "invalid compressed integral format" / std::overflow_error "integer overflow" for a bad
// compressed integer). Callbacks bound the source and output runs themselves.
#include <cstdint>

#include "common/binary_file.h"

namespace DiffLib {

class IDiffParserResultCallback {
public:
    virtual void CopyFromSource(uint32_t offset, uint32_t length) = 0;
    virtual void CopyFromOutput(uint32_t offset, uint32_t length) = 0;
    // offset is the absolute position of the literal bytes in the difference.
    virtual void CopyFromDiff(uint32_t offset, uint32_t length) = 0;

protected:
    ~IDiffParserResultCallback() = default;
};

class IProgressCallback {
public:
    // percent 0 to 100; false aborts.
    virtual bool OnProgress(uint32_t percent) = 0;

protected:
    ~IProgressCallback() = default;
};

// Command words and limits.
enum : uint32_t {
    kSourceFlag = 0x8000,
    kOutputFlag = 0x4000,
    kMaxSourceRun = 0x7FFF,
    kMaxOutputRun = 0x3FFF,
};

// Walks the commands of the difference in order, calling back for each run; false when the
// progress callback aborted (nothing more is parsed). A null callback throws
// "invalid result callback".
bool ParseDiff(const unicore::file_read_win32& diff, IDiffParserResultCallback* callback,
               IProgressCallback* progress = nullptr);
bool ParseDiff(const unicore::file_vector_shared& diff, IDiffParserResultCallback* callback,
               IProgressCallback* progress = nullptr);

}  // namespace DiffLib
