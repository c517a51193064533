// The previous client's settings file (NuboUpdate.config) on arbitrary contents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/base/utf.h"
#include "platform/files/crt_files.h"
#include "update_engine/settings/old_client_options.h"

namespace {

std::string folder;

void RemoveFolder() {
    std::remove((folder + "/NuboUpdate.config").c_str());
    rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/orvo-fuzz-config-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        folder = name;
        std::atexit(RemoveFolder);
        return folder + "/NuboUpdate.config";
    }();
    platform::ScopedCrtFile file(std::fopen(path.c_str(), "wb"));
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file.Get()) != size) std::abort();
    file.Reset();  // closed before the reader opens it

    const UpdateUtil::OldUpdateConfig config(platform::Utf8ToUtf16(path));
    // The file's numbers stay in their ranges whatever it holds.
    if (config.GetProxyType() < 1 || config.GetProxyType() > 3) std::abort();
    if (config.GetUpdatePeriod() < 1 || config.GetUpdatePeriod() > 3) std::abort();
    for (const std::wstring& server : config.GetCustomServers()) (void)server.size();
    return 0;
}
