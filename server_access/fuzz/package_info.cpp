// The package description reader on arbitrary XML text; the first byte chooses whether the data
// size may be absent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/exceptions.h"
#include "server_access/protocol/package_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool dataSizeOptional = data[0] & 1;
    const std::string xml(reinterpret_cast<const char*>(data + 1), size - 1);
    UpdateServerLib::V3::PackageInfo info;
    try {
        const int format = UpdateServerLib::V3::ParsePackageInfo(xml, info, dataSizeOptional);
        if (format != 1 && format != 2) std::abort();
        if (format == 1 && (info.platforms.size() != 1 || info.languages.size() != 1)) std::abort();
        if (info.parsedName.GetFullName().empty()) std::abort();
        UpdateServerLib::IsSafePackageFullName(info.fullName);
    } catch (const unicore::exception&) {}
    return 0;
}
