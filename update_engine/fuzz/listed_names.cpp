// The names of a server's info list on arbitrary bytes (one name per line, the first byte picks
// the protocol): every accepted name passes the shared package-name check, and a version-3 name
// is accepted only in a form that converts back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/strings.h"
#include "server_access/protocol/package_name.h"
#include "update_engine/catalog/info_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kind = (data[0] & 1) ? UpdateUtil::ProtocolV3 : UpdateUtil::ProtocolV2;
    std::vector<std::string> names;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n') {
            names.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    names.push_back(current);
    std::vector<std::string> given;
    const std::vector<std::string> accepted = UpdateUtil::AcceptListedNames(names, kind, &given);
    if (accepted.size() != given.size()) std::abort();
    for (size_t i = 0; i < accepted.size(); ++i) {
        if (!UpdateServerLib::IsSafePackageFullName(accepted[i])) std::abort();
        if (kind == UpdateUtil::ProtocolV3 && WideToAnsi(Utf8ToWide(given[i])) != accepted[i]) std::abort();
        if (kind == UpdateUtil::ProtocolV2 && given[i] != accepted[i]) std::abort();
    }
    return 0;
}
