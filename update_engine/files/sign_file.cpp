/*
 * Turns a signed text into a file description and compares files with it. The constructor verifies
 * the stream first and hands only the verified payload to ParseSignPayload; CheckFile then uses
 * the stored description, so the .sign file is not read again.
 */
#include "update_engine/files/sign_file.h"

#include <fstream>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/signed_file.h"
#include "common/strings.h"
#include "server_access/protocol/info_string.h"

namespace UpdateServerLib {

namespace {

// The result refers into the map, so the map has to outlive its use; ParseSignPayload copies each
// value at once.
const std::string& Attribute(const std::map<std::string, std::string>& attributes, const char* key,
                             const wchar_t* missingText) {
    const auto found = attributes.find(key);
    if (found == attributes.end()) throw unicore::exception(WideToAnsi(missingText));
    return found->second;
}

}  // namespace

data_file_descr ParseSignPayload(const std::string& payload) {
    const std::map<std::string, std::string> attributes = ParseInfoString("data_file", payload);
    data_file_descr result;
    result.size = ToUnsigned(Attribute(attributes, "size", L"Некорректный sign-файл - нет размера файла"));
    result.hash = Attribute(attributes, "hash", L"Некорректный sign-файл - нет типа хэша");
    // Checked before hash_value is looked up, so a foreign kind is reported as such even when the
    // hash is missing too.
    if (result.hash != SignUtility::kHashName) {
        throw unicore::exception(WideToAnsi(L"Неправильный алгоритм хэширования: ") + result.hash);
    }
    result.hash_value = Attribute(attributes, "hash_value", L"Некорректный sign-файл - нет хэша файла");
    return result;
}

CSignFile::CSignFile(const std::wstring& path, const SignUtility::CSignVerifier& verifier) : path_(path) {
    std::ifstream file(SignUtility::AnsiPathToOs(WideToAnsi(path)), std::ios::in | std::ios::binary);
    const SignUtility::CSignedFileBase signedFile(file, verifier);
    description_.reset(new data_file_descr(ParseSignPayload(signedFile.GetPayload())));
}

bool CSignFile::CheckFile(const std::wstring& file) const { return FileMatchesDescription(*description_, file); }

void RequireSignMatch(const std::wstring& signPath, const SignUtility::CSignVerifier& verifier,
                      const std::wstring& file) {
    if (!CSignFile(signPath, verifier).CheckFile(file)) {
        throw unicore::exception(WideToAnsi(L"Файл не совпадает со своим описанием: " + file));
    }
}

}  // namespace UpdateServerLib
