#pragma once
// Unpacking a gzip-packed package file (.msiz).
#include <string>

namespace UpdateServerLib {

// Unpacks the one gzip member of input into output (created or emptied). A file that cannot be
// opened throws unicore::exception; a damaged member throws the compression library's error.
void GunzipFile(const std::wstring& inputPath, const std::wstring& outputPath);

}  // namespace UpdateServerLib
