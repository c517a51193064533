#pragma once
// A scratch folder of the file-reader fuzz targets: the input is written to a file there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/base/utf.h"

namespace stat_fuzz {

inline const std::string& Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/orvo-fuzz-stat-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        return std::string(name);
    }();
    return folder;
}

// Writes the input to name in the folder; the file's wide path.
inline std::wstring WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = Folder() + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return platform::Utf8ToUtf16(path);
}

}  // namespace stat_fuzz
