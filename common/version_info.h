#pragma once
// The version resource of a module.
#include <memory>
#include <string>

#include "platform/base/types.h"

namespace OrvoCommon {

class CVersionInfo {
public:
    // module NULL: the program itself; language 0: the user's default language. Throws
    // tstd::tmsgexception "Can't find module version information: <path>" when the module has no
    // version resource and std::runtime_error "no translation info" without a translation table.
    explicit CVersionInfo(HMODULE module = nullptr, WORD language = 0, WORD code_page = 0);
    virtual ~CVersionInfo();
    CVersionInfo(const CVersionInfo&) = delete;
    CVersionInfo& operator=(const CVersionInfo&) = delete;

    // The file version as "a.b.c.d" (high and low words of the most, then least significant dword).
    std::wstring GetFileVersion() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace OrvoCommon
