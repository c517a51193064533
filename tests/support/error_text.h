#pragma once
// The message of the exception a call throws, for comparing failure texts in tests, and the ANSI
// form of a wide text, as those messages hold it.
#include <exception>
#include <string>

#include "common/exceptions.h"
#include "common/strings.h"

namespace orvo_test {

// The text of the unicore::exception that f throws; "other exception: " + the text for any other
// standard exception; "" when f throws nothing.
template <class F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const unicore::exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "";
}

inline std::string A(const wchar_t* text) { return WideToAnsi(text); }

}  // namespace orvo_test
