/*
 * Checks a file on disk against a size and a SHA-256 text, and reads such sizes from decimal text.
 * CheckFileAgainst throws at the first difference, and FileMatchesDescription turns that, or a
 * failure to read the file, into false.
 */
#include "update_engine/files/file_description.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/sign_verifier.h"
#include "common/strings.h"

namespace UpdateServerLib {

uint32_t ToUnsigned(const std::string& text) {
    // A stream conversion would take "-1" as 4294967295; only plain digits are a size.
    if (text.empty()) throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the text is:
        // "4294967295" passes, while "4294967296" stands at 429496729 after nine digits and throws
        // on the tenth.
        if (value > 0xFFFFFFFFull) throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
    }
    return static_cast<uint32_t>(value);
}

void CheckFileAgainst(const data_file_descr& description, const std::wstring& path) {
    const std::string narrow = WideToAnsi(path);
    if (static_cast<uint32_t>(GetFileSizeByPath(narrow)) != description.size) {
        throw unicore::exception(WideToAnsi(L"неправильный размер файла"));
    }
    if (SignUtility::FileSha256Hex(narrow) != description.hash_value) {
        throw unicore::exception(WideToAnsi(L"неправильный хэш файла"));
    }
}

bool FileMatchesDescription(const data_file_descr& description, const std::wstring& path) {
    // CheckFileAgainst ignores the kind, so a description of another kind has to be refused here.
    if (description.hash != SignUtility::kHashName) return false;
    return OrvoCommon::Attempt<std::exception>(L"FileDescription", L"check a file against its description",
                                               [&] { CheckFileAgainst(description, path); });
}

}  // namespace UpdateServerLib
