#pragma once
// A scratch folder of the file-reader fuzz targets: the input is written to a file there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/base/utf.h"
#include "platform/files/crt_files.h"

namespace stat_fuzz {

// Made at the first input, removed with what it holds when the fuzzer exits.
inline const std::string& Folder() {
    struct Scratch {
        std::string path;
        Scratch() {
            char name[] = "/tmp/orvo-fuzz-stat-XXXXXX";
            if (!mkdtemp(name)) std::abort();
            path = name;
        }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Scratch folder;
    return folder.path;
}

// Writes the input to name in the folder (closed on return); the file's wide path.
inline std::wstring WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = Folder() + "/" + name;
    platform::ScopedCrtFile file(std::fopen(path.c_str(), "wb"));
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file.Get()) != size) std::abort();
    return platform::Utf8ToUtf16(path);
}

}  // namespace stat_fuzz
