#pragma once
// The one way to substitute a default for a failure:
//
//     bool on = OrvoCommon::OrFallback(L"Registry Helper", L"read auto_check", false, [&] {
//         return RegistryRead(HKEY_CURRENT_USER, key).QueryString(L"auto_check") == L"true";
//     });
//
// OrFallback<Expected> runs the body and returns its result; when the body throws Expected (the
// exception its contract names: std::runtime_error for the registry readers, the default), it
// returns the fallback and leaves no record: the fallback is the answer the contract gives for
// that case, and the log holds only the INFO and ERROR records its callers write. Anything else
// passes through. Attempt<Expected> is the same for a body without a result and answers whether
// it completed. The category and the text name the step; only a boundary's record uses them.
//
// Expected = AnyException marks a boundary that must let nothing through (a thread's entry, an
// interface documented never to throw): every exception is caught and leaves an ERROR record
// "<what> failed (<reason>)" in the category, except a thread interruption, which is a stop
// rather than a failure: caught too, without a record. A caller that must pass an interruption
// on catches it inside the body, or uses a narrower Expected (the interruption is no
// std::exception). Expected = AnyExceptionSilently is the same boundary for a step that ends
// silently by its contract (a posted call of the postponed-call executor): nothing is recorded.
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/thread/exceptions.hpp>

namespace OrvoCommon {

struct AnyException {};
struct AnyExceptionSilently {};

namespace fallback_detail {

// Writes the ERROR record; never throws.
void RecordError(const wchar_t* category, const wchar_t* what, const char* reason) noexcept;

template <class Expected>
struct Catcher {
    template <class Body>
    static bool Run(const wchar_t*, const wchar_t*, Body& body) {
        try {
            body();
            return true;
        } catch (const Expected&) {
            return false;
        }
    }
};

template <>
struct Catcher<AnyException> {
    template <class Body>
    static bool Run(const wchar_t* category, const wchar_t* what, Body& body) noexcept {
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            RecordError(category, what, e.what());
        } catch (const boost::thread_interrupted&) {
        } catch (...) {
            RecordError(category, what, "an exception of an unknown type");
        }
        return false;
    }
};

template <>
struct Catcher<AnyExceptionSilently> {
    template <class Body>
    static bool Run(const wchar_t*, const wchar_t*, Body& body) noexcept {
        try {
            body();
            return true;
        } catch (...) {
            return false;
        }
    }
};

}  // namespace fallback_detail

template <class Expected = std::runtime_error, class Body>
bool Attempt(const wchar_t* category, const wchar_t* what, Body&& body) {
    return fallback_detail::Catcher<Expected>::Run(category, what, body);
}

template <class Expected = std::runtime_error, class T, class Body>
T OrFallback(const wchar_t* category, const wchar_t* what, T fallback, Body&& body) {
    T result = fallback;
    auto assign = [&result, &body] { result = body(); };
    if (!Attempt<Expected>(category, what, assign)) return fallback;
    return result;
}

}  // namespace OrvoCommon
