// The version-2 text answers (list, delta and prepare records) on arbitrary bytes; the first byte
// chooses the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/exceptions.h"
#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v2.h"

// Feeds one version-2 text reader with the input after its first byte and aborts when a parsed
// record breaks a rule: an unacceptable package name or a status above PrepareFault. A
// unicore::exception counts as an ordinary refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        // The remainder picks the reader: a first byte of 6 gives 2, the prepare reader. Remainder
        // 3 only splits lines, with no check on the result.
        switch (data[0] % 4) {
        case 0:
            for (const auto& name : UpdateServerLib::V2::ParseInfoListAnswer(answer)) {
                if (!UpdateServerLib::IsSafePackageFullName(name)) std::abort();
            }
            break;
        case 1:
            for (const auto& delta : UpdateServerLib::V2::ParseQueryDeltaAnswer(answer)) {
                if (!UpdateServerLib::IsSafePackageFullName(delta.pkg)) std::abort();
            }
            break;
        case 2:
            for (const auto& prepared : UpdateServerLib::V2::ParsePrepareAnswer(answer)) {
                if (prepared.status > UpdateServerLib::PrepareFault) std::abort();
            }
            break;
        default: UpdateServerLib::SplitAnswerLines(answer); break;
        }
    } catch (const unicore::exception&) {}
    return 0;
}
