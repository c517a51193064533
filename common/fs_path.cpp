/*
 * Parses file names into a stored form with "/" between the elements, and builds existence tests
 * and folder creation on it. The path constructor does the central work: it takes the root, then
 * checks names with the name_check it was given, and the address of that function also decides
 * which separators and root names are accepted. The folder functions turn Windows failures into
 * filesystem_error, which holds the system code, a portable code from lookup_error and the
 * composed message. The overloads taking text parse it with native first, so a bad name is
 * reported before the disk is touched.
 */
#include "common/fs_path.h"

#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace unicore {
namespace fs {

// The 40 initialisers need a length of at least 39, so a search over that length covers a NUL too,
// and a name with an embedded NUL is invalid.
const wchar_t windows_invalid_chars[windows_invalid_chars_length + 1] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,  0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
    0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  0x18, 0x19, 0x1A, 0x1B, 0x1C,
    0x1D, 0x1E, 0x1F, L'<', L'>', L':', L'"', L'/', L'\\', L'|', 0x00, 0x00};

const wchar_t portable_posix_valid_chars[portable_posix_valid_chars_length + 1] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

bool no_check(const std::wstring&) { return true; }

bool windows_name(const std::wstring& name) {
    return !name.empty() &&
           name.find_first_of(windows_invalid_chars, 0, windows_invalid_chars_length) == std::wstring::npos &&
           name.back() != L' ' && (name.back() != L'.' || name == L"." || name == L"..");
}

bool portable_posix_name(const std::wstring& name) {
    return !name.empty() && name.find_first_not_of(portable_posix_valid_chars, 0, portable_posix_valid_chars_length) ==
                                std::wstring::npos;
}

bool portable_name(const std::wstring& name) {
    // These three are accepted up front because the rules after them would refuse an empty name or
    // a leading dot; ".profile" and "-x" are refused.
    return name.empty() || name == L"." || name == L".." ||
           (windows_name(name) && portable_posix_name(name) && name[0] != L'.' && name[0] != L'-');
}

// It must stay a function of its own: passing windows_name to the path constructor applies the
// same rule to names, but "\" is then no separator and no root name is taken.
bool native(const std::wstring& name) { return windows_name(name); }

int lookup_error(DWORD code) {
    struct Row {
        DWORD code;
        int portable;
    };
    static const Row table[] = {
        {5, 3},    {12, 3},   {32, 3},  {33, 3},   {212, 3},  {998, 3},  {19, 4},  {21, 5},
        {25, 5},   {30, 5},   {29, 5},  {1011, 5}, {1012, 5}, {1013, 5}, {267, 6}, {123, 6},
        {2, 7},    {3, 7},    {55, 7},  {2404, 9}, {2401, 9}, {142, 9},  {170, 9}, {80, 10},
        {183, 10}, {145, 11}, {39, 13}, {112, 13}, {14, 14},  {8, 14},   {4, 15},
    };
    for (const Row& row : table) {
        if (row.code == code) return row.portable;
    }
    return system_error_code;
}

std::wstring system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD langNeutralSublangDefault = 0x0400;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer in buffer, hence the cast;
    // the block is released with LocalFree after the copy. Inserts such as "%1" are ignored
    // because no arguments are passed for them.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, langNeutralSublangDefault, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text;
    if (length && buffer) text.assign(buffer, length);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return text;
}

namespace {

bool IsShareName(const std::wstring& text) {
    return text.size() >= 2 && text[0] == L'/' && text[1] == L'/' && text.find(L'/', 2) == std::wstring::npos;
}

// Whether the "/" at index is a root directory: the leading "/" of a path without root name,
// the "/" after a drive or device ('c:/'), or the first "/" after a share name.
bool IsRootSlash(const std::wstring& text, size_t index) {
    if (index >= text.size() || text[index] != L'/') return false;
    // "/" and "/a" start with a root, "//server" does not: its first "/" belongs to the share
    // name.
    if (index == 0) return !(text.size() > 1 && text[1] == L'/');
    if (text[index - 1] == L':' && text.find(L':') == index - 1) return true;
    return text.size() > 2 && text[0] == L'/' && text[1] == L'/' && text.find(L'/', 2) == index;
}

}  // namespace

path::path(const std::wstring& source, name_check check) {
    if (source.empty()) return;
    const bool nativeCheck = check == &native;
    const bool rootAllowed = nativeCheck || check == nullptr || check == &no_check;
    auto isSeparator = [nativeCheck](wchar_t c) { return c == L'/' || (nativeCheck && c == L'\\'); };
    auto endsElement = [&source](size_t at) {
        return at >= source.size() || source[at] == L'/' || source[at] == L'\\';
    };
    const size_t size = source.size();
    size_t i = 0;

    // Root name: a drive or device ('c:'), or a share ('//server').
    if (rootAllowed && size >= 2) {
        // A colon in second place marks a drive, one at the end a device such as "prn:"; the text
        // up to the first colon becomes the root name.
        if (source[1] == L':' || source[size - 1] == L':') {
            size_t colon = source.find(L':');
            path_.assign(source, 0, colon + 1);
            i = colon + 1;
        } else if (isSeparator(source[0]) && isSeparator(source[1])) {
            path_ = L"//";
            i = 2;
            while (i < size && !isSeparator(source[i])) path_ += source[i++];
        }
    }
    // Root directory.
    if (i < size && isSeparator(source[i])) {
        ++i;
        if (path_.empty() || path_.back() == L':' || IsShareName(path_)) path_ += L'/';
    }
    // Elements.
    while (i < size) {
        // A leading "." survives only when no element follows: "./a" gives "a", while "." stays
        // ".".
        if (path_ == L".") path_.clear();
        if (source[i] == L'.' && endsElement(i + 1)) {
            if (path_.empty()) path_ += L'.';
            ++i;
        } else {
            if (!path_.empty() && path_.back() != L':' && path_.back() != L'/') path_ += L'/';
            // ".." is kept without calling check, so "c:\a\..\b" becomes "c:/a/../b" under native;
            // "..a" is an ordinary name.
            if (source[i] == L'.' && i + 1 < size && source[i + 1] == L'.' && endsElement(i + 2)) {
                path_ += L"..";
                i += 2;
            } else {
                size_t end = i;
                while (end < size && !isSeparator(source[end])) ++end;
                std::wstring name = source.substr(i, end - i);
                // A doubled separator yields an empty name here: native refuses it, so "a//b"
                // throws, while a null check lets it pass and the result is "a/b".
                if (check && !check(name)) {
                    throw filesystem_error(L"unicore::fs::path",
                                           L"invalid name \"" + name + L"\" in path: \"" + source + L"\"");
                }
                path_ += name;
                i = end;
            }
        }
        if (i < size) {
            // endsElement takes both slashes as an end, but isSeparator takes "\" only for native,
            // so ".\a" under another check fails here.
            if (!isSeparator(source[i])) {
                throw filesystem_error(L"unicore::fs::path", L"invalid path syntax: \"" + source + L"\"");
            }
            ++i;
        }
    }
    // Two dots at the root name the root itself.
    const size_t start = (path_.size() >= 2 && path_[1] == L':' && path_[0] != L'/') ? 2 : 0;
    // One ".." goes per pass: "c:/../a" has start 2 and loses "../", leaving "c:/a"; "/.." loses
    // its last 2 characters, leaving "/". "/..a" does not match.
    while (path_.compare(start, 3, L"/..") == 0 && (path_.size() == start + 3 || path_[start + 3] == L'/')) {
        path_.erase(start + 1, path_.size() == start + 3 ? 2 : 3);
    }
}

std::wstring path::native_file_string() const {
    std::wstring text = path_;
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
    }
    return text;
}

path path::branch_path() const {
    const std::wstring& s = path_;
    size_t end = 0;
    if (!s.empty() && s.back() == L'/') {
        end = s.size() - 1;
    } else if (!s.empty()) {
        size_t slash = s.find_last_of(L'/');
        if (slash == std::wstring::npos) {
            size_t colon = s.find_last_of(L':');
            end = colon == std::wstring::npos ? 0 : colon + 1;
        } else if (slash == 1 && s[0] == L'/') {
            end = 0;
        } else {
            end = slash + 1;
        }
    }
    // The separator before the last element goes, unless it is the root: "c:/a/b" gives "c:/a",
    // but "c:/a" gives "c:/". Further up, "c:/" gives "c:", and "c:" gives itself.
    if (end > 0 && s[end - 1] == L'/' && !IsRootSlash(s, end - 1)) --end;
    path result;
    result.path_ = s.substr(0, end);
    return result;
}

filesystem_error::filesystem_error(const std::wstring& who, const std::wstring& text)
    : imp(std::make_shared<m_imp>()), system_error(0), error(other_error) {
    imp->who = who;
    imp->message = who + L": " + text;
}

filesystem_error::filesystem_error(const std::wstring& who, const path& p, const std::wstring& text, int portable_code)
    : imp(std::make_shared<m_imp>()), system_error(0), error(portable_code) {
    imp->who = who;
    imp->path1 = p.string();
    imp->message = who + L": \"" + p.native_file_string() + L"\": " + text;
}

// Here system_error_code is the parameter and hides the constant of that name which lookup_error
// can return.
filesystem_error::filesystem_error(const std::wstring& who, const path& p, DWORD system_error_code)
    : imp(std::make_shared<m_imp>()), system_error(system_error_code), error(lookup_error(system_error_code)) {
    imp->who = who;
    imp->path1 = p.string();
    imp->message = who + L": \"" + p.native_file_string() + L"\": " + system_message(system_error_code);
}

const wchar_t* filesystem_error::message() const { return imp ? imp->message.c_str() : L""; }

const std::wstring& filesystem_error::who() const {
    static const std::wstring empty;
    return imp ? imp->who : empty;
}

const std::wstring& filesystem_error::path1() const {
    static const std::wstring empty;
    return imp ? imp->path1 : empty;
}

bool exists(const path& p) {
    if (GetFileAttributesW(p.string().c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD err = GetLastError();
    // Any other error, such as access denied, counts as existing; create_directories then calls
    // is_directory, which throws if the attributes still can't be read.
    return !(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_PARAMETER ||
             err == ERROR_INVALID_NAME);
}

bool is_directory(const path& p) {
    const DWORD attributes = GetFileAttributesW(p.native_file_string().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw filesystem_error(L"unicore::fs::is_directory", p, GetLastError());
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool create_directory(const path& p) {
    if (CreateDirectoryW(p.native_file_string().c_str(), nullptr)) return true;
    // The code is read before is_directory makes further system calls, which may replace it.
    // Creating first and asking afterwards also means that a folder made meanwhile by another
    // process gives false, not an error.
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) throw filesystem_error(L"unicore::fs::create_directory", p, err);
    if (is_directory(p)) return false;
    throw filesystem_error(L"unicore::fs::create_directory", p, L"path exists and is not a directory",
                           not_directory_error);
}

bool create_directories(const path& p) {
    // Ends the climb of a relative path: the parent of "a" is empty.
    if (p.empty()) return false;
    if (!exists(p)) {
        const path parent = p.branch_path();
        // A root that does not exist (a missing drive) is its own parent: stop there and let
        // create_directory report the system error.
        if (parent != p) create_directories(parent);
        // With only "c:/" present, "c:/a/b" climbs to "c:/" and creates "c:/a", then "c:/a/b", on
        // the way back. The result is not used, so true is returned even if another process
        // created the folder first.
        create_directory(p);
        return true;
    }
    if (is_directory(p)) return false;
    throw filesystem_error(L"unicore::fs::create_directories", p, L"path exists and is not a directory",
                           not_directory_error);
}

bool exists(const std::wstring& text) { return exists(path(text, native)); }

void create_directories(const std::wstring& text) { create_directories(path(text, native)); }

}  // namespace fs
}  // namespace unicore
