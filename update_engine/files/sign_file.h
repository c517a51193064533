#pragma once
// A .sign file: the signed description of one package file (an .msi) by size and SHA-256. The
// payload is one info-string line <data_file size="..." hash="sha256" hash_value="..."/>;
// other attributes are ignored. Construction verifies and parses it; the check compares a file
// on disk with the description.
#include <memory>
#include <string>

#include "common/sign_verifier.h"
#include "update_engine/files/file_description.h"

namespace UpdateServerLib {

// The description in a .sign payload. Throws unicore::exception "Некорректный sign-файл - нет
// размера файла" / "- нет типа хэша" / "- нет хэша файла" for a missing attribute,
// "Неправильный алгоритм хэширования: " + kind for a kind other than "sha256", the
// info-string parser's error, or boost::bad_lexical_cast for a size that is no 32-bit number.
data_file_descr ParseSignPayload(const std::string& payload);

class CSignFile {
public:
    // Opens the file by its wide path and verifies it: a file that cannot be opened fails as one
    // without a signature line ("Некорректный файл (не найдена подпись): "). The description is
    // parsed from the very bytes that were verified.
    CSignFile(const std::wstring& path, const SignUtility::CSignVerifier& verifier);

    // True when the file matches the description (FileMatchesDescription); never throws.
    bool CheckFile(const std::wstring& path) const;

    const data_file_descr& GetDescription() const { return *description_; }
    const std::wstring& GetPath() const { return path_; }

private:
    std::unique_ptr<data_file_descr> description_;
    std::wstring path_;
};

// Throws unicore::exception "Файл не совпадает со своим описанием: " + file unless the .sign file
// at signPath verifies and describes the file exactly; a missing or bad .sign throws its error.
void RequireSignMatch(const std::wstring& signPath, const SignUtility::CSignVerifier& verifier,
                      const std::wstring& file);

}  // namespace UpdateServerLib
