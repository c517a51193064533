#include "common/fallback.h"

#include "common/log.h"
#include "common/strings.h"

namespace OrvoCommon {
namespace fallback_detail {

void RecordError(const wchar_t* category, const wchar_t* what, const char* reason) noexcept {
    try {
        if (!OrvoLog::is_enabled(OrvoLog::ERROR, category)) return;
        std::wstring text = std::wstring(what) + L" failed (" + AnsiToWide(reason ? reason : "") + L")";
        OrvoLog::finish_record(OrvoLog::ERROR, category, text);
    } catch (...) {
        // Out of memory while logging: the fallback itself still holds.
    }
}

}  // namespace fallback_detail
}  // namespace OrvoCommon
