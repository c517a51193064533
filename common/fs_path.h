#pragma once
// A small path library on wide strings: a path parsed and validated into a generic form
// ("/"-separated, with an optional root name 'c:' or '//server' and root "/"), the name checks,
// four file-system operations on it and the error type they throw. The rest of the system calls
// only the two wide-text entry points unicore::fs::exists and unicore::fs::create_directories.
#include <cstddef>
#include <memory>
#include <string>

#include "common/exceptions.h"
#include "platform/base/types.h"

namespace unicore {
namespace fs {

// A name check: whether an element name is valid.
typedef bool (*name_check)(const std::wstring& name);

// U+0001 to U+001F, '<', '>', ':', '"', '/', '\', '|' and U+0000 (39 characters; no '*' or '?').
constexpr std::size_t windows_invalid_chars_length = 39;
extern const wchar_t windows_invalid_chars[windows_invalid_chars_length + 1];
// "A"-"Z", "a"-"z", "0"-"9", '.', '_', '-' (65 characters).
constexpr std::size_t portable_posix_valid_chars_length = 65;
extern const wchar_t portable_posix_valid_chars[portable_posix_valid_chars_length + 1];

// Every name is valid and "\" is an ordinary character (a null name_check means the same).
bool no_check(const std::wstring& name);
// Not empty, none of windows_invalid_chars, no trailing blank, a trailing '.' only in "." and "..".
bool windows_name(const std::wstring& name);
// Not empty, only portable_posix_valid_chars.
bool portable_posix_name(const std::wstring& name);
// Empty, ".", "..", or both checks above and starting with neither '.' nor '-'.
bool portable_name(const std::wstring& name);
// The test of windows_name; with this check "\" separates elements too.
bool native(const std::wstring& name);

// Portable error codes.
enum errors {
    no_error = 0,
    system_error_code = 1,  // unmapped system error
    other_error = 2,        // path syntax errors
    security_error = 3,     // access denied
    read_only_error = 4,
    io_error = 5,
    path_error = 6,
    not_found_error = 7,
    not_directory_error = 8,
    busy_error = 9,
    already_exists_error = 10,
    not_empty_error = 11,
    is_directory_error = 12,
    out_of_space_error = 13,
    out_of_memory_error = 14,
    out_of_resource_error = 15,
};

// The portable code of a Win32 error code (1 for a code in no row of the table).
int lookup_error(DWORD system_error);
// The system text of an error code without trailing CR/LF ("" when it has none).
std::wstring system_message(DWORD system_error);

class path {
public:
    path() = default;
    // Parses source; throws filesystem_error for an invalid name or syntax.
    path(const std::wstring& source, name_check check);

    // The generic form.
    const std::wstring& string() const { return path_; }
    bool empty() const { return path_.empty(); }
    // The generic form with every "/" replaced by "\".
    std::wstring native_file_string() const;
    // The path without its last element (built with no check).
    path branch_path() const;

    bool operator==(const path& other) const { return path_ == other.path_; }
    bool operator!=(const path& other) const { return path_ != other.path_; }

private:
    std::wstring path_;
};

class filesystem_error : public tstd::texception {
public:
    struct m_imp {
        std::wstring who;
        std::wstring path1;
        std::wstring path2;  // never filled
        std::wstring message;
    };

    // message = who + ": " + text; system_error 0, error other_error.
    filesystem_error(const std::wstring& who, const std::wstring& text);
    // message = who + ": \"" + native path + "\": " + text; system_error 0.
    filesystem_error(const std::wstring& who, const path& p, const std::wstring& text, int portable_code);
    // As above with the system's text for the code; error from the table.
    filesystem_error(const std::wstring& who, const path& p, DWORD system_error_code);
    ~filesystem_error() override = default;

    const wchar_t* message() const override;

    DWORD native_error() const { return system_error; }
    int error_code() const { return error; }
    const std::wstring& who() const;
    const std::wstring& path1() const;

    std::shared_ptr<m_imp> imp;
    DWORD system_error = 0;
    int error = other_error;
};

// GetFileAttributesW on the generic text: false only for the errors 2, 3, 87 and 123.
bool exists(const path& p);
// Throws filesystem_error ("unicore::fs::is_directory") when the attributes cannot be read.
bool is_directory(const path& p);
// true when created, false when the folder already exists; throws otherwise.
bool create_directory(const path& p);
// Makes the folder with every missing parent: true when it created, false when the folder existed
// (or p is empty); throws filesystem_error on failure.
bool create_directories(const path& p);

// Entry points of the rest of the system: the text parsed with the native check.
bool exists(const std::wstring& text);
void create_directories(const std::wstring& text);

}  // namespace fs
}  // namespace unicore
