#include "common/exceptions.h"

#include "common/strings.h"

namespace tstd {

const char* texception::what() const noexcept {
    try {
        what_text = WideToAnsi(std::wstring(message()));
    } catch (...) {
        // Out of memory (the conversion itself cannot fail); what() is read by the fallback records
        // and the logger themselves, so it falls back to "" without a record.
        what_text.clear();
    }
    return what_text.c_str();
}

}  // namespace tstd
