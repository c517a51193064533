/*
 * Makes random GUIDs and converts them to and from text. HexDigits and ParseHexForm handle the
 * 36-unit core that both text forms share; the RPC functions use it bare, the COM functions put
 * braces around it. Callers check the length before ParseHexForm, which reads by index and does
 * not look for a NUL. UuidToStringW allocates with new[], which RpcStringFreeW matches with
 * delete[].
 */
#include "platform/com/guid.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>

#include "platform/base/ascii.h"

namespace {

using platform::AsciiHexValue;

// The 32 hex digits of a GUID in its field order, upper or lower case.
void HexDigits(const GUID& g, wchar_t* out, bool upper) {
    char buf[40];
    std::snprintf(
        buf, sizeof buf,
        upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
        g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
        g.Data4[7]);
    // The text is plain ASCII, so each char widens unchanged; out needs room for 37 units with the
    // NUL.
    for (int i = 0; i < 36; ++i) out[i] = static_cast<wchar_t>(buf[i]);
    out[36] = 0;
}

// Exactly 36 units in the 8-4-4-4-12 form.
bool ParseHexForm(const wchar_t* text, GUID* out) {
    uint8_t bytes[16];
    int n = 0;
    for (int i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != L'-') return false;
            continue;
        }
        int hi = AsciiHexValue(text[i]);
        int lo = i + 1 < 36 ? AsciiHexValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        // Steps over the second digit of the pair: "1F" gave 1 * 16 + 15 = 31 and used two units.
        ++i;
    }
    // The bytes are in text order, so shifts build the fields the same way on any byte order.
    out->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(out->Data4, bytes + 8, 8);
    return true;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
    // One engine per thread, so concurrent callers need no lock.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    uint64_t a = engine(), b = engine();
    uuid->Data1 = static_cast<uint32_t>(a >> 32);
    uuid->Data2 = static_cast<uint16_t>(a >> 16);
    uuid->Data3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 8; ++i) uuid->Data4[i] = static_cast<uint8_t>(b >> (8 * i));
    uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
    *text = new (std::nothrow) wchar_t[37];
    if (!*text) return RPC_S_OUT_OF_MEMORY;
    HexDigits(*uuid, *text, false);
    return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
    if (!text || std::wcslen(text) != 36 || !ParseHexForm(text, uuid)) return RPC_S_INVALID_STRING_UUID;
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
    delete[] * text;
    *text = nullptr;
    return RPC_S_OK;
}

int StringFromGUID2(const GUID& guid, LPOLESTR buffer, int size) {
    if (!buffer || size < 39) return 0;
    buffer[0] = L'{';
    // HexDigits ends with a NUL at buffer[37], which the closing brace then replaces.
    HexDigits(guid, buffer + 1, true);
    buffer[37] = L'}';
    buffer[38] = 0;
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    // Parsed into a local so that a malformed text leaves *clsid as it was.
    GUID parsed;
    if (!text || std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}' || !ParseHexForm(text + 1, &parsed)) {
        return CO_E_CLASSSTRING;
    }
    *clsid = parsed;
    return NOERROR;
}
