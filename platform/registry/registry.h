#pragma once
// The registry: keys and typed values under HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT.
//
// Each root is one hive file in the registry export format ("Windows Registry Editor Version
// 5.00", UTF-16LE with a byte-order mark): HKEY_CURRENT_USER.reg in
// LocationPath(RegistryCurrentUser), HKEY_LOCAL_MACHINE.reg and HKEY_CLASSES_ROOT.reg in
// LocationPath(RegistryMachine). Every call sees what other processes wrote: the hive is
// re-read when its file changed. Every change is a locked read-modify-write of the whole hive
// (an exclusive lock on "<hive>.lock"), written to a temporary file, flushed and renamed over
// the hive, so concurrent writers lose nothing and a writer killed half-way leaves the previous
// hive intact.
//
// Values keep their type and their bytes. Byte sizes of wide data count sizeof(wchar_t) per
// unit here; in the file the string types (REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ) are
// UTF-16LE, two bytes per unit. Key and value names compare case-insensitively (Latin and
// Cyrillic letters) and keep the case they were created with; keys and values enumerate in
// creation order (overwriting a value keeps its place).
//
// HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Internet Settings" is the system
// proxy of the desktop session: when the hive has no such key, opening it for reading gives a
// read-only key made from the environment (see EnvironmentInternetSettings), with ProxyEnable
// (REG_DWORD 1), ProxyServer and ProxyOverride (REG_SZ); without a proxy in the environment the
// key is missing as usual.
//
// Handles refer to a key by its path: a handle whose key was deleted fails with
// ERROR_KEY_DELETED, and sees a key created again under the same path.
#include <functional>
#include <string>

#include "platform/base/access_rights.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/types.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;
struct _SECURITY_ATTRIBUTES;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Key access rights (the standard and generic rights they include are in platform/base/access_rights.h).
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

// Creation options and dispositions.
#define REG_OPTION_RESERVED 0x00000000u
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Every function returns a Win32 error number (ERROR_SUCCESS on success) and leaves the
// thread's last error alone, as on the original platform. Reserved arguments and the options of
// RegOpenKeyExW must be 0 (a debug check).

// Opens an existing key. subKey null or "" opens hKey again (a root handle is returned as it
// is). Trailing "\" is allowed; a leading or doubled "\" gives ERROR_BAD_PATHNAME.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);

// Opens a key or creates it with its missing parents; disposition receives REG_CREATED_NEW_KEY
// or REG_OPENED_EXISTING_KEY. The class, the options and the security attributes are accepted
// and not kept (a volatile key is stored like any other).
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM samDesired,
                        const _SECURITY_ATTRIBUTES* securityAttributes, PHKEY result, LPDWORD disposition);

// Closing a root handle succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

// valueName null or "" is the default value. data null with size given reports type and size.
// A short buffer gives ERROR_MORE_DATA with the needed size; a missing value
// ERROR_FILE_NOT_FOUND. The bytes come back exactly as stored (no terminator is added).
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);

// Stores size bytes (data may be null only when size is 0) with the given type.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName);

// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some; the handle's own access
// rights do not matter). samDesired of the Ex form is ignored.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM samDesired, DWORD reserved);

// Deletes the subkey with everything below it; with subKey null, every value and subkey of
// hKey (the key itself stays).
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey);
// The shell's recursive delete: the subkey with everything below it.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR subKey);

// Counts and longest lengths: subkey and value names in characters without the terminator,
// value data in bytes. The class is always empty; the last-write time is that of the hive.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime);

// nameSize is in characters: on entry the buffer size, on success the length without the
// terminator. A short name or data buffer gives ERROR_MORE_DATA (dataSize then holds the size
// needed); an index past the end ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime);

// Every change is on disk when it returns; kept for callers that flush.
LSTATUS RegFlushKey(HKEY hKey);

// Transactions (the transaction manager's, for the registry alone). A key opened or created in a
// transaction, and every key opened or created below that key, reads and changes the
// transaction's view of its hive: the hive as it was when the transaction first used it, with
// the transaction's own changes. Nobody else sees those changes until CommitTransaction writes
// them to the hive in one step: any other reader finds the hive as it was before or after,
// never between. The commit replays the changes, in their order, on the hive as it is then; one
// that no longer applies (for example a key another process deleted meanwhile) fails the commit
// with its error and nothing is written. RollbackTransaction, or closing the transaction's
// handle (CloseHandle) before the commit, drops them. One hive per transaction (a key of
// another gives ERROR_INVALID_PARAMETER); an ended transaction gives ERROR_TRANSACTION_NOT_ACTIVE.
// The attributes, unit of work, options, isolation, time-out and description are not kept.
#ifndef ERROR_TRANSACTION_NOT_ACTIVE
#define ERROR_TRANSACTION_NOT_ACTIVE 6701L
#endif
HANDLE CreateTransaction(_SECURITY_ATTRIBUTES* transactionAttributes, GUID* unitOfWork, DWORD createOptions,
                         DWORD isolationLevel, DWORD isolationFlags, DWORD timeout, LPWSTR description);
// FALSE with the last error set: the commit's failure, or an ended transaction.
BOOL CommitTransaction(HANDLE transaction);
BOOL RollbackTransaction(HANDLE transaction);
LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result,
                              HANDLE transaction, LPVOID extendedParameter);
LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                REGSAM samDesired, const _SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                                LPDWORD disposition, HANDLE transaction, LPVOID extendedParameter);

namespace platform {

// Test hook: HKEY_LOCAL_MACHINE refuses every write, and opening it with a write right, with
// ERROR_ACCESS_DENIED, as for a standard user. Also switched on by the platform setting
// "registry_machine_read_only" = 1 (platform.ini or ORVO_REGISTRY_MACHINE_READ_ONLY), which
// reaches other processes of the sandbox too.
void SetRegistryMachineReadOnly(bool readOnly);

// Test hook called at the stages of a hive write: "locked" (lock taken, hive re-read),
// "written" (temporary file flushed, before the rename) and "renamed". Null removes it.
void SetRegistryWriteHook(std::function<void(const char* stage)> hook);

// The system proxy the environment names: http_proxy (or HTTP_PROXY) as ProxyServer "host[:port]"
// (scheme and path dropped; one entry for every scheme; a login and password before "@" kept as
// "login:password@host[:port]", for the proxy's user to refuse), and no_proxy (or NO_PROXY) as
// the ";"-separated ProxyOverride: "*" stays, a name "d" (also ".d" or "*.d") gives "d;*.d", an
// IPv4 address stays, a network a.b.c.d/8, /16, /24 or /32 gives its wildcard ("a.*", "a.b.*",
// ...), ports are dropped and other entries skipped. The lower-case variables come first.
// False when no proxy host is set.
bool EnvironmentInternetSettings(std::wstring& proxyServer, std::wstring& proxyOverride);

// The hive file of a root ("" for a handle that is not a root).
std::string RegistryHivePath(HKEY root);

// Why the hive file of a root is refused as corrupt (the calls fail with ERROR_REGISTRY_CORRUPT),
// e.g. "line 3: value outside a key"; "" when it parses or for a handle that is not a root.
std::string RegistryHiveProblem(HKEY root);

// Why the registry cannot be used, for a program that needs it: the first hive folder
// (HKEY_CURRENT_USER's, then HKEY_LOCAL_MACHINE's) that cannot be made, read and searched (and
// written in, for the user's own), or the first hive file that exists and cannot be read, with
// the system's reason ("the registry folder F cannot be used: /r: Not a directory", "the hive
// file F cannot be read: Permission denied"); "" when all can. A missing folder is made as the
// first change would make it (the machine's, which a standard user may not make, may stay
// missing: an empty hive); a missing hive file is an empty hive. A hive file that does not
// parse is no problem here (its calls fail with ERROR_REGISTRY_CORRUPT and report it once).
std::string RegistryStoreProblem();

// What the latest reading of a root's hive file found wrong, for its one report: true once after
// a reading that found the file corrupt (*corrupt; *problem as RegistryHiveProblem gives it) or
// unreadable (*problem is the system's reason, "Is a directory", "Permission denied"). A reading
// that finds the same file wrong in the same way again (the file unchanged) adds no report.
// False when nothing is left to report, and for a handle that is not a root. Reads nothing.
bool TakeRegistryHiveReport(HKEY root, bool* corrupt, std::string* problem);

}  // namespace platform

namespace platform {
namespace scoped_detail {

// Keys of RegOpenKeyExW and RegCreateKeyExW: RegCloseKey (a root handle closes as nothing).
struct HKeyTraits {
    typedef HKEY Value;
    static Value Invalid() noexcept { return nullptr; }
    static bool IsValid(Value v) noexcept { return v != nullptr; }
    static void Close(Value v) noexcept { RegCloseKey(v); }
};

}  // namespace scoped_detail

typedef ScopedResource<scoped_detail::HKeyTraits> ScopedHKey;

}  // namespace platform
