#pragma once
// GUIDs: creation (random, version 4) and the text forms of COM ("{XXXXXXXX-XXXX-XXXX-XXXX-
// XXXXXXXXXXXX}", upper-case) and RPC ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case).
#include "platform/base/types.h"
#include "platform/com/variant.h"

typedef LONG RPC_STATUS;
typedef wchar_t* RPC_WSTR;

#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14L
#define NOERROR 0
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)

RPC_STATUS UuidCreate(UUID* uuid);
// A new string in *text (free it with RpcStringFreeW).
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// Parses the RPC form (either letter case); RPC_S_INVALID_STRING_UUID otherwise.
#define RPC_S_INVALID_STRING_UUID 1705L
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);

// The COM form into buffer; the units written with the NUL (39), or 0 when size is below 39.
int StringFromGUID2(const GUID& guid, LPOLESTR buffer, int size);
// Parses exactly the COM form (either letter case); CO_E_CLASSSTRING otherwise.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
