#pragma once
// Resources compiled into the program: string tables (RT_STRING blocks of 16 length-prefixed
// strings) and binary resources of any type. The program has one module, so every module handle
// (NULL included) names it. Folders register their tables with the registrars below, usually from
// a static object in the folder's resource source file; registration is safe from static
// initialisation and from any thread.
#include <cstddef>
#include <string>
#include <utility>
#include <initializer_list>

#include "platform/base/types.h"

struct HRSRC__;
typedef HRSRC__* HRSRC;
typedef void* HGLOBAL;

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)

// Finds a resource by name and type, each an integer id (MAKEINTRESOURCEW) or a name compared
// without regard to ASCII case ("#123" names the id 123). NULL with ERROR_RESOURCE_TYPE_NOT_FOUND
// or ERROR_RESOURCE_NAME_NOT_FOUND when missing. String tables appear as RT_STRING blocks: block
// id / 16 + 1 holds the strings id & ~15 to id | 15, each a length unit followed by that many
// units (one wchar_t per unit, no terminator).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The size in bytes (wide data counts sizeof(wchar_t) per unit), 0 for NULL.
DWORD SizeofResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
BOOL FreeResource(HGLOBAL data);

// Copies string id into buffer (at most bufferMax - 1 units and a NUL) and returns the units
// copied; bufferMax 0 stores a read-only pointer to the string (not terminated) into *buffer
// and returns its length. 0 when the string does not exist.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

namespace platform {

// Adds (or replaces) strings of the string table.
void RegisterString(UINT id, const std::wstring& text);
void RegisterStrings(std::initializer_list<std::pair<UINT, const wchar_t*>> table);

// Adds (or replaces) a binary resource; the bytes are copied.
void RegisterResource(LPCWSTR name, LPCWSTR type, const void* data, size_t size);

// Registers at construction, e.g. a static object in a resource source file:
//   static platform::ResourceRegistrar strings({{IDS_X, L"..."}, ...});
//   static platform::ResourceRegistrar xml(MAKEINTRESOURCEW(ID_DOC), L"XML", bytes, size);
struct ResourceRegistrar {
    ResourceRegistrar(std::initializer_list<std::pair<UINT, const wchar_t*>> table);
    ResourceRegistrar(LPCWSTR name, LPCWSTR type, const void* data, size_t size);
};

}  // namespace platform
