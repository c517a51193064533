#pragma once
// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace UpdATLEx {

// Encoding flags.
enum : DWORD {
    BASE64_FLAG_NOPAD = 1,   // leave the "=" padding out
    BASE64_FLAG_NOCRLF = 2,  // no CR LF after every 76 characters
};

// Room for the encoding of byteCount bytes: four characters per started group of three bytes,
// plus the line breaks when they are on. No terminator is counted.
int Base64EncodedLength(int byteCount, DWORD flags);

// Encodes into dest (no terminator is written). *destLength holds the room on entry and the
// characters written on success; a room smaller than the encoding needs fails the encoding
// (false) and reports the length needed in *destLength.
bool Base64Encode(const BYTE* src, int srcLength, char* dest, int* destLength, DWORD flags);
std::string Base64Encode(const void* src, size_t srcLength, DWORD flags);

// The most bytes that srcLength characters decode to.
int Base64DecodedLength(int srcLength);

// Decodes groups of up to four alphabet characters, skipping every other character (padding,
// white space), up to a NUL or srcLength characters. *destLength holds the room on entry and
// the bytes written (or needed) afterwards; a destination too small (or null) fails the
// decoding but still reports the length needed.
bool Base64Decode(const char* src, int srcLength, BYTE* dest, int* destLength);
std::vector<uint8_t> Base64Decode(const std::string& text);

}  // namespace UpdATLEx
