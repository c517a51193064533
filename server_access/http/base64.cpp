/*
 * Converts bytes to Base64 text and back. The pointer versions do the work on caller-supplied
 * buffers and report lengths; the string and vector versions size a buffer, call them and trim the
 * result. Encoding computes its exact size before writing anything, while decoding keeps counting
 * past the end of the room, so both can tell a caller how much space is needed.
 */
#include "server_access/http/base64.h"

namespace UpdATLEx {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int kLineLength = 76;

int DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The exact number of characters the encoding writes.
long long EncodedSize(long long byteCount, DWORD flags) {
    // Example with padding and line breaks: 58 bytes give 19 * 4 = 76 characters, the leftover
    // byte adds 4 for 80, and (80 - 1) / 76 = 1 break adds 2, so 82.
    long long chars = byteCount / 3 * 4;
    const long long rest = byteCount % 3;
    if (rest) chars += (flags & BASE64_FLAG_NOPAD) ? rest + 1 : 4;
    // Subtracting 1 keeps a full last line from getting a break: 57 bytes make exactly 76
    // characters and no CR LF.
    if (!(flags & BASE64_FLAG_NOCRLF) && chars > 0) chars += (chars - 1) / kLineLength * 2;
    return chars;
}

}  // namespace

int Base64EncodedLength(int byteCount, DWORD flags) {
    if (byteCount <= 0) return 0;
    // Counts the padding whatever the flags say, so with BASE64_FLAG_NOPAD this is an upper bound:
    // one byte reports 4 although 2 are written.
    long long chars = (static_cast<long long>(byteCount) + 2) / 3 * 4;
    if (!(flags & BASE64_FLAG_NOCRLF)) chars += (chars - 1) / kLineLength * 2;
    return chars > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(chars);
}

bool Base64Encode(const BYTE* src, int srcLength, char* dest, int* destLength, DWORD flags) {
    if (!destLength || srcLength < 0 || (!src && srcLength > 0)) return false;
    const long long needed = EncodedSize(srcLength, flags);
    if (needed > 0x7FFFFFFF) return false;
    // A null dest works as a size query: the call returns false, but *destLength receives the
    // exact size.
    if (!dest || *destLength < needed) {
        *destLength = static_cast<int>(needed);
        return false;
    }
    int out = 0;
    int onLine = 0;
    auto put = [&](char c) {
        // The break is written only when a further character follows a full line, which matches
        // the count in EncodedSize.
        if (!(flags & BASE64_FLAG_NOCRLF) && onLine == kLineLength) {
            dest[out++] = '\r';
            dest[out++] = '\n';
            onLine = 0;
        }
        dest[out++] = c;
        ++onLine;
    };
    int i = 0;
    for (; i + 3 <= srcLength; i += 3) {
        // Three bytes become one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E and
        // gives "TWFu".
        const unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    const int rest = srcLength - i;
    if (rest) {
        // Missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16, "TQ",
        // then "==" when padding is on.
        const unsigned v = (src[i] << 16) | (rest == 2 ? (src[i + 1] << 8) : 0);
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        if (rest == 2) put(kAlphabet[(v >> 6) & 63]);
        if (!(flags & BASE64_FLAG_NOPAD)) {
            put('=');
            if (rest == 1) put('=');
        }
    }
    *destLength = out;
    return true;
}

std::string Base64Encode(const void* src, size_t srcLength, DWORD flags) {
    if (srcLength > 0x5FFFFFFF) return std::string();
    int length = static_cast<int>(EncodedSize(static_cast<long long>(srcLength), flags));
    std::string out(static_cast<size_t>(length), '\0');
    if (!Base64Encode(static_cast<const BYTE*>(src), static_cast<int>(srcLength), &out[0], &length, flags))
        return std::string();
    out.resize(static_cast<size_t>(length));
    return out;
}

int Base64DecodedLength(int srcLength) {
    if (srcLength <= 0) return 0;
    // Rounded up generously: 4 characters report 6 although they decode to at most 3 bytes.
    return static_cast<int>(static_cast<long long>(srcLength) * 3 / 4 + 3);
}

bool Base64Decode(const char* src, int srcLength, BYTE* dest, int* destLength) {
    if (!destLength || srcLength < 0 || (!src && srcLength > 0)) return false;
    const int room = dest ? *destLength : 0;
    int out = 0;
    bool fits = true;
    auto emit = [&](unsigned byte) {
        // Bytes beyond the room are counted but not stored, so *destLength ends as the full length
        // needed.
        if (out < room) dest[out] = static_cast<BYTE>(byte);
        else fits = false;
        ++out;
    };
    unsigned group = 0;
    int inGroup = 0;
    for (int i = 0; i < srcLength && src[i] != '\0'; ++i) {
        const int v = DecodeChar(static_cast<unsigned char>(src[i]));
        // Skipped characters leave the current group open, so a line break may fall inside a
        // group, and "=" does not end the decoding.
        if (v < 0) continue;
        group = (group << 6) | static_cast<unsigned>(v);
        if (++inGroup == 4) {
            emit((group >> 16) & 0xFF);
            emit((group >> 8) & 0xFF);
            emit(group & 0xFF);
            group = 0;
            inGroup = 0;
        }
    }
    // A short last group: two characters give one byte, three give two.
    if (inGroup >= 2) {
        // Moves the bits to where a full group would have them: "TQ" becomes 0x4D0000 and yields
        // 0x4D. A single leftover character holds only 6 bits and is dropped.
        group <<= 6 * (4 - inGroup);
        emit((group >> 16) & 0xFF);
        if (inGroup == 3) emit((group >> 8) & 0xFF);
    }
    *destLength = out;
    return fits;
}

std::vector<uint8_t> Base64Decode(const std::string& text) {
    if (text.size() > 0x7FFFFFFF) return {};
    int length = Base64DecodedLength(static_cast<int>(text.size()));
    std::vector<uint8_t> out(static_cast<size_t>(length));
    if (!Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), &length)) return {};
    out.resize(static_cast<size_t>(length));
    return out;
}

}  // namespace UpdATLEx
