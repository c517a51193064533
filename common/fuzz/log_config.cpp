// log.cfg parser: bytes become wide characters one to one, as the logger reads the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
    OrvoLog::config_entries parsed(text);
    if (!parsed.failed) {
        for (const auto& entry : parsed.entries) {
            for (OrvoLog::lvl level : entry.levels) {
                if (level < OrvoLog::TRACE || level > OrvoLog::FATAL) __builtin_trap();
            }
        }
    }
    return 0;
}
