// The version-3 info-list answer (XML) on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/exceptions.h"
#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v3.h"

// Reads the input bytes as XML text and aborts when a name the parser returns fails the
// package-name check. A unicore::exception counts as an ordinary refusal of the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& name : UpdateServerLib::ParseServerInfoXml(text)) {
            if (!UpdateServerLib::IsSafePackageFullName(name)) std::abort();
        }
    } catch (const unicore::exception&) {}
    return 0;
}
