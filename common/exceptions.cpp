#include "common/exceptions.h"

#include "common/strings.h"

namespace tstd {

const char* texception::what() const noexcept {
    try {
        what_text = WideToAnsi(std::wstring(message()));
    } catch (...) {
        what_text.clear();
    }
    return what_text.c_str();
}

}  // namespace tstd
