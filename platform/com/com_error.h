#pragma once
// The exception of a failed COM call: it carries the HRESULT. _com_issue_error throws it.
#include <exception>

#include "platform/base/types.h"

class _com_error : public std::exception {
public:
    explicit _com_error(HRESULT hr) : hr_(hr) {}
    HRESULT Error() const { return hr_; }
    const char* what() const noexcept override { return "COM error"; }

private:
    HRESULT hr_;
};

[[noreturn]] inline void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
