#include "common/fallback.h"

#include "common/log.h"
#include "common/strings.h"

namespace OrvoCommon {
namespace fallback_detail {

void Record(bool error, const wchar_t* category, const wchar_t* what, const char* reason) noexcept {
    try {
        const OrvoLog::lvl level = error ? OrvoLog::ERROR : OrvoLog::TRACE;
        if (!OrvoLog::is_enabled(level, category)) return;
        std::wstring text = std::wstring(what) + L" failed (" + AnsiToWide(reason ? reason : "") + L")";
        OrvoLog::finish_record(level, category, text);
    } catch (...) {
        // Out of memory while logging: the fallback itself still holds.
    }
}

}  // namespace fallback_detail
}  // namespace OrvoCommon
