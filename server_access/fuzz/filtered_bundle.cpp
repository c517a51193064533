// The version-2 filtered info-list bundle reader on arbitrary bytes: counts, sizes and blocks of
// signed descriptions. Every accepted description must have a safe full name.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/exceptions.h"
#include "common/sign_verifier.h"
#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SignUtility::CSignVerifier verifier(SignUtility::BuildPublicKeyText());
    try {
        const auto infos =
            UpdateServerLib::V2::ParseFilteredInfoListAnswer(reinterpret_cast<const char*>(data), size, &verifier, L"");
        if (infos.size() > size) std::abort();
        for (const auto& info : infos) {
            if (!UpdateServerLib::IsSafePackageFullName(info.fullName)) std::abort();
        }
    } catch (const std::runtime_error&) {
        // unicore::exception and the compressed-integer reader's errors
    }
    return 0;
}
