#pragma once
// A named kernel object that could not be made: a failure of the machine (its objects folder
// unusable, full or read-only), never contention. Nothing retries it on a timer and nothing
// reports it as a busy or held object.
#include <string>

#include "common/exceptions.h"
#include "platform/base/types.h"

namespace UpdateUtil {

class ObjectNotMade : public unicore::exception {
public:
    // what names the object for the reader ("update access mutex"), name is its kernel name and
    // error the last error that its creation left; call it right after the creation, on the same
    // thread, so that the folder's problem is still known.
    ObjectNotMade(const std::wstring& what, const std::wstring& name, DWORD error);

    // "Can't create <what> "<name>": error <n> (<text>); <why the objects folder cannot be used>".
    const std::wstring& Text() const { return text_; }

private:
    explicit ObjectNotMade(std::wstring text);

    std::wstring text_;
};

}  // namespace UpdateUtil
