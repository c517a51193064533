#pragma once
// The description of one package file (size and SHA-256) as the .sign files, the delta headers
// and the version-2 records carry it, and the check of a file on disk against one.
#include <cstdint>
#include <string>

namespace UpdateServerLib {

struct data_file_descr {
    uint32_t size = 0;
    std::string hash;        // hash kind; only "sha256" is ever accepted
    std::string hash_value;  // 64 lower-case hex digits
};

// A decimal text of digits only ("00123" is 123) that fits 32 bits; anything else (a sign, a
// blank, a trailing letter, an empty text, 4294967296) throws boost::bad_lexical_cast.
uint32_t ToUnsigned(const std::string& text);

// Throws unicore::exception "неправильный размер файла" or "неправильный хэш файла" unless the
// file has the described size and SHA-256 (the size is compared before any byte is hashed; a
// file that cannot be examined throws its own error). The hash kind is not looked at.
void CheckFileAgainst(const data_file_descr& description, const std::wstring& path);

// True when the hash kind is "sha256" and the file has exactly the described size and hash
// (compared byte for byte, so an upper-case hash never matches). The size is compared before
// any byte is hashed. Never throws: a missing or unreadable file gives false.
bool FileMatchesDescription(const data_file_descr& description, const std::wstring& path);

}  // namespace UpdateServerLib
