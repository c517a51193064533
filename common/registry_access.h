#pragma once
// Registry access of the system: a key opened for reading (RegistryRead) or opened or created
// for writing (RegistryWrite). Both throw std::runtime_error on a missing key and on a missing
// or mistyped value, so callers that have defaults catch and substitute. Beside them: the
// settings key "Software\Quillbrae\Orvo\Common", the lookup of the main application's
// executable through its COM local-server registration, and the NULL-DACL security attributes
// of the global named objects.
#include <functional>
#include <memory>
#include <string>

#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/base/types.h"

namespace OrvoCommon {

// The main application's COM class identifier, in registry form.
extern const wchar_t kOrvoComClassId[];
// "Software\Quillbrae\Orvo\Common"
extern const wchar_t kOrvoCommonKey[];

class RegistryRead {
public:
    // A value filter: (value name, type, data, data size in bytes) -> true ends the search.
    typedef std::function<bool(const wchar_t* name, DWORD type, const BYTE* data, DWORD size)> Filter;
    // A predicate on (value name, text) of the string values.
    typedef std::function<bool(const std::wstring& name, const std::wstring& text)> StringPredicate;

    // Accepts REG_SZ values only.
    class QueryFilterString {
    public:
        explicit QueryFilterString(StringPredicate predicate) : predicate_(std::move(predicate)) {}
        bool operator()(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) const;

    private:
        StringPredicate predicate_;
    };

    // Accepts REG_SZ and REG_EXPAND_SZ values (the text is not expanded).
    class QueryFilterStringExtended {
    public:
        explicit QueryFilterStringExtended(StringPredicate predicate) : predicate_(std::move(predicate)) {}
        bool operator()(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) const;

    private:
        StringPredicate predicate_;
    };

    // Opens root\subkey for reading; throws std::runtime_error "no registry key".
    RegistryRead(HKEY root, const std::wstring& subkey);
    virtual ~RegistryRead();
    RegistryRead(const RegistryRead&) = delete;
    RegistryRead& operator=(const RegistryRead&) = delete;

    // A REG_DWORD of at most 4 bytes; throws std::runtime_error "registry value is absent".
    DWORD QueryDWORD(const std::wstring& name) const;
    // A REG_SZ ending in its NUL (dropped; NULs inside stay); throws "registry value is absent".
    std::wstring QueryString(const std::wstring& name) const;
    // The same, with default_value for every failure.
    std::wstring QueryString(const std::wstring& name, const std::wstring& default_value) const;

    // Offers every value in enumeration order until the filter answers true; false when none did,
    // the key has no values or cannot be read.
    bool QueryFilter(const Filter& filter) const;
    bool FindString(const StringPredicate& predicate) const;
    bool FindStringExtended(const StringPredicate& predicate) const;

    HKEY key;

protected:
    // Takes over an open key.
    explicit RegistryRead(HKEY openedKey) : key(openedKey) {}
};

class RegistryWrite : public RegistryRead {
public:
    // Opens root\subkey for reading and writing, creating it and its missing parents; throws
    // std::runtime_error "can't create registry key".
    RegistryWrite(HKEY root, const std::wstring& subkey);

    // A failing write is not reported.
    void SetDWORD(const std::wstring& name, DWORD value);
    // REG_SZ with its terminating NUL.
    void SetString(const std::wstring& name, const std::wstring& text);
    // Removes a value; a missing one is not an error, and a failing delete is not reported.
    void DeleteValue(const std::wstring& name);
};

// HKEY_CURRENT_USER "Software\Quillbrae\Orvo\Common" for reading; throws "no registry key".
std::shared_ptr<RegistryRead> CreateRegKeyOrvoCommonCurrentUser();
// The same key for writing, created when missing.
std::shared_ptr<RegistryWrite> CreateRegKeyOrvoCommonCurrentUserWrite();
// HKEY_LOCAL_MACHINE "Software\Quillbrae\Orvo\Common" for reading, created first when it is
// missing (a failure to create is logged); throws "no registry key" when it still cannot be opened.
std::shared_ptr<RegistryRead> CreateRegKeyOrvoCommonLocalMachine();

// The default value of HKEY_CLASSES_ROOT\subkey without its enclosing double quotes, stored in
// path; true when it names an existing file or folder. Never throws.
bool QueryExistingPath(const std::wstring& subkey, std::wstring& path);
// The main application's COM local-server executable (CLSID\{...}\LocalServer32); path, when
// given, receives it on success.
bool GetOrvoComServerPath(std::wstring* path = nullptr);

// Security attributes with a present but NULL DACL (every account may open the object), not
// inheritable. The caller keeps the descriptor alive while the attributes are used.
bool MakeNullDaclSecurityAttributes(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor);

}  // namespace OrvoCommon
