// The .sign payload reader on arbitrary text: it either gives a description of kind "sha256" or
// throws one of its errors.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update_engine/files/sign_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const UpdateServerLib::data_file_descr d =
            UpdateServerLib::ParseSignPayload(std::string(reinterpret_cast<const char*>(data), size));
        if (d.hash != "sha256") std::abort();
    } catch (const std::exception&) {}
    return 0;
}
