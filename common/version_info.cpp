/*
 * Loads a module's version resource once, in the constructor, and answers from that copy
 * afterwards. The constructor goes from module handle to file path to resource block, then settles
 * on one translation. A missing resource, fixed block or translation table throws, so a
 * constructed object has a usable fixed_info and GetFileVersion needs no checks of its own.
 */
#include "common/version_info.h"

#include <stdexcept>
#include <vector>

#include "common/exceptions.h"
#include "platform/base/process.h"
#include "platform/resources/version.h"

namespace OrvoCommon {

struct CVersionInfo::Impl {
    // Points into buffer, so buffer must not be resized or refilled while this is in use.
    const VS_FIXEDFILEINFO* fixed_info = nullptr;
    std::vector<unsigned char> buffer;
    // The translation chosen for string-table queries (language, code page).
    WORD language = 0;
    WORD code_page = 0;
};

namespace {

struct Translation {
    WORD language;
    WORD code_page;
};

// The given language and code page; that language with any code page; 1033; neutral; the first.
Translation ChooseTranslation(const Translation* table, size_t count, WORD language, WORD code_page) {
    // With language 0 the code_page argument plays no part: the first entry in the user's language
    // wins.
    if (language == 0) {
        language = GetUserDefaultLangID();
        for (size_t i = 0; i < count; ++i) {
            if (table[i].language == language) return table[i];
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            if (table[i].language == language && table[i].code_page == code_page) return table[i];
        }
        for (size_t i = 0; i < count; ++i) {
            if (table[i].language == language) return table[i];
        }
    }
    for (WORD fallback : {WORD(1033), WORD(0)}) {
        for (size_t i = 0; i < count; ++i) {
            if (table[i].language == fallback) return table[i];
        }
    }
    // Needs count of at least 1; the constructor ensures it by rejecting a table shorter than one
    // entry.
    return table[0];
}

}  // namespace

CVersionInfo::CVersionInfo(HMODULE module, WORD language, WORD code_page) : impl_(std::make_unique<Impl>()) {
    wchar_t path[MAX_PATH] = {0};
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    // A path that fills the array may be cut short; the forced NUL keeps it a valid string for the
    // calls and error texts below.
    if (n >= MAX_PATH) path[MAX_PATH - 1] = 0;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        throw tstd::tmsgexception(std::wstring(L"Can't find module version information: ") + path);
    }
    impl_->buffer.resize(size);
    LPVOID fixed = nullptr;
    UINT fixedLength = 0;
    // The order matters: the block is queried only once it has been filled, and the length is
    // checked before the pointer is used as a VS_FIXEDFILEINFO.
    if (!GetFileVersionInfoW(path, handle, size, impl_->buffer.data()) ||
        !VerQueryValueW(impl_->buffer.data(), L"\\", &fixed, &fixedLength) || fixedLength < sizeof(VS_FIXEDFILEINFO)) {
        throw tstd::tmsgexception(std::wstring(L"Can't find module version information: ") + path);
    }
    impl_->fixed_info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    LPVOID table = nullptr;
    UINT tableLength = 0;
    if (!VerQueryValueW(impl_->buffer.data(), L"\\VarFileInfo\\Translation", &table, &tableLength) ||
        tableLength < sizeof(Translation)) {
        throw std::runtime_error("no translation info");
    }
    // The length is in bytes and an entry takes 4, so 8 bytes give two entries.
    Translation chosen = ChooseTranslation(static_cast<const Translation*>(table), tableLength / sizeof(Translation),
                                           language, code_page);
    impl_->language = chosen.language;
    impl_->code_page = chosen.code_page;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
CVersionInfo::~CVersionInfo() = default;

std::wstring CVersionInfo::GetFileVersion() const {
    const VS_FIXEDFILEINFO* f = impl_->fixed_info;
    return std::to_wstring(f->dwFileVersionMS >> 16) + L"." + std::to_wstring(f->dwFileVersionMS & 0xFFFF) + L"." +
           std::to_wstring(f->dwFileVersionLS >> 16) + L"." + std::to_wstring(f->dwFileVersionLS & 0xFFFF);
}

}  // namespace OrvoCommon
