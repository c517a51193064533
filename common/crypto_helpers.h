#pragma once
// Small cryptographic helpers: SHA-256 as hex text, random hex text, passphrase-based
// encryption with a MAC, gzip packing. Narrow strings are byte strings; paths are ANSI.
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace SignUtility {

// 64 lower-case hex digits of the SHA-256 of the whole file; throws when it cannot be read.
std::string FileSha256Hex(const std::string& path);
// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string StringSha256Hex(const std::string& bytes);

// 2n lower-case hex digits of n random bytes from an automatically seeded generator (one per
// thread, seeded from the operating system), so any thread may call it.
std::string RandomHexString(size_t count);

// Upper-case hex text of the library's default passphrase-based cipher text with a MAC.
std::string EncryptToHexString(const std::string& plaintext, const std::string& passphrase);
// The plaintext; throws the library's error for a wrong passphrase or a bad MAC.
std::string DecryptHexString(const std::string& hexCipherText, const std::string& passphrase);

// Packs the whole input as one gzip member (deflate level 6, window 2^15).
void GzipStream(std::istream& in, std::ostream& out);
// Unpacks one gzip member; what follows the member is not read as data. A damaged header, CRC
// or length throws the library's error.
void GunzipStream(std::istream& in, std::ostream& out);

// A narrow (Windows-1251) path as the OS path: UTF-8, "\" mapped to "/".
std::string AnsiPathToOs(const std::string& path);

}  // namespace SignUtility
