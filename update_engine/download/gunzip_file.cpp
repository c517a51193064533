/*
 * Unpacks a gzip file to another path as a stream, opening the input first so that a missing input
 * leaves an existing output untouched.
 */
#include "update_engine/download/gunzip_file.h"

#include <fstream>

#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/strings.h"

namespace UpdateServerLib {

void GunzipFile(const std::wstring& inputPath, const std::wstring& outputPath) {
    std::ifstream in(SignUtility::AnsiPathToOs(WideToAnsi(inputPath)), std::ios::in | std::ios::binary);
    if (!in.is_open()) throw unicore::exception(WideToAnsi(L"Не могу открыть файл для чтения: " + inputPath));
    std::ofstream out(SignUtility::AnsiPathToOs(WideToAnsi(outputPath)),
                      std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw unicore::exception(WideToAnsi(L"Не могу открыть файл для записи: " + outputPath));
    SignUtility::GunzipStream(in, out);
    // Closing writes out what is still buffered, so a late write error is visible only in the
    // state tested afterwards.
    out.close();
    if (!out) throw unicore::exception(WideToAnsi(L"Ошибка записи файла: " + outputPath));
}

}  // namespace UpdateServerLib
