/*
 * Answers URL-action queries with a policy taken from a platform setting, behind the COM entry
 * points a caller uses to reach it. CoInitializeEx and CoUninitialize keep a per-thread count,
 * which CoCreateInstance checks before it makes a manager; CoInternetCreateSecurityManager makes
 * one without that check. Both hand out a reference-counted object whose ProcessUrlAction calls
 * CredentialsUsePolicy, so the setting is looked up again for each credentials query.
 */
#include "platform/security/url_policy.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/ascii.h"
#include "platform/base/sandbox.h"

const IID IID_IInternetSecurityManager = {0x79eac9ee, 0xbaf9, 0x11ce, {0x8c, 0x82, 0x00, 0xaa, 0x00, 0x4b, 0xa9, 0x0b}};
const CLSID CLSID_InternetSecurityManager = {
    0x7b8a2d94, 0x0ac9, 0x11d1, {0x89, 0x6c, 0x00, 0xc0, 0x4f, 0xb6, 0xbf, 0xc4}};

namespace {

const IID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool SameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

// Successful initialisations of this thread not yet undone. comModel means something only while
// this is above zero.
thread_local int comCount = 0;
thread_local DWORD comModel = 0;

// Starts with one reference, which belongs to whoever created it. The destructor is private, so
// Release is the way to end an object.
class SecurityManager final : public IInternetSecurityManager {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (SameGuid(riid, kIidIUnknown) || SameGuid(riid, IID_IInternetSecurityManager)) {
            AddRef();
            *object = static_cast<IInternetSecurityManager*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT SetSecuritySite(IInternetSecurityMgrSite*) override { return S_OK; }
    HRESULT GetSecuritySite(IInternetSecurityMgrSite** site) override {
        if (!site) return E_INVALIDARG;
        *site = nullptr;
        return S_OK;
    }
    HRESULT MapUrlToZone(LPCWSTR, DWORD*, DWORD) override { return E_NOTIMPL; }
    HRESULT GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) override { return E_NOTIMPL; }
    HRESULT ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD policySize, BYTE*, DWORD, DWORD,
                             DWORD) override {
        if (!url || !policy || policySize < sizeof(DWORD)) return E_INVALIDARG;
        // Refusal is the starting point, and it is written to the buffer even when the call fails,
        // so a caller that ignores the result still reads a disallow.
        DWORD answer = URLPOLICY_DISALLOW;
        HRESULT hr = E_ACCESSDENIED;
        if (action == URLACTION_CREDENTIALS_USE) {
            answer = platform::CredentialsUsePolicy();
            hr = S_OK;
        }
        // Copied as bytes, since a BYTE buffer need not be aligned for a DWORD.
        std::memcpy(policy, &answer, sizeof(answer));
        return hr;
    }
    HRESULT QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT SetZoneMapping(DWORD, LPCWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT GetZoneMappings(DWORD, IEnumString**, DWORD) override { return E_NOTIMPL; }

private:
    ~SecurityManager() = default;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    // Only the apartment bit counts: 0x6 gives 0x2, and 0x4 gives 0x0. Other flags neither select
    // a model nor cause a mismatch.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (comCount > 0) {
        // The count stays as it was, so this failure must not be paired with a CoUninitialize.
        // S_FALSE below does count and needs one.
        if (model != comModel) return RPC_E_CHANGED_MODE;
        ++comCount;
        return S_FALSE;
    }
    comModel = model;
    comCount = 1;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    // Extra calls at zero do nothing. Once zero is reached, the next CoInitializeEx may pick
    // another model.
    if (comCount > 0) --comCount;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD classContext, REFIID iid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (comCount == 0) return CO_E_NOTINITIALIZED;
    if (!SameGuid(clsid, CLSID_InternetSecurityManager) || !(classContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (outer) return E_NOINTERFACE;  // no aggregation
    SecurityManager* manager = new (std::nothrow) SecurityManager();
    if (!manager) return E_OUTOFMEMORY;
    // QueryInterface takes the count from 1 to 2 and Release brings it back to 1, the caller's.
    // For an unsupported iid it stays at 1, so Release deletes the object and *object remains
    // null.
    HRESULT hr = manager->QueryInterface(iid, object);
    manager->Release();
    return hr;
}

HRESULT CoInternetCreateSecurityManager(IUnknown*, IInternetSecurityManager** manager, DWORD) {
    if (!manager) return E_INVALIDARG;
    *manager = new (std::nothrow) SecurityManager();
    return *manager ? S_OK : E_OUTOFMEMORY;
}

namespace platform {

DWORD CredentialsUsePolicy() {
    std::string value = PlatformSetting("url_credentials_policy", "conditional_prompt");
    std::string lower;
    for (char c : value) {
        // Whitespace goes wherever it stands, inside the value too: " Must_Prompt_User " becomes
        // "must_prompt_user".
        if (!std::isspace(static_cast<unsigned char>(c))) lower += AsciiToLower(c);
    }
    if (lower == "silent_logon_ok") return URLPOLICY_CREDENTIALS_SILENT_LOGON_OK;
    if (lower == "must_prompt_user") return URLPOLICY_CREDENTIALS_MUST_PROMPT_USER;
    if (lower == "conditional_prompt") return URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT;
    if (lower == "anonymous_only") return URLPOLICY_CREDENTIALS_ANONYMOUS_ONLY;
    if (!lower.empty()) {
        char* end = nullptr;
        // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "0x10000" and "65536"
        // both give URLPOLICY_CREDENTIALS_MUST_PROMPT_USER.
        unsigned long number = std::strtoul(lower.c_str(), &end, 0);
        // The whole text must be a number: "3x" falls through to the default. A minus sign is
        // refused because strtoul would wrap it to a large positive value.
        if (end && *end == '\0' && lower[0] != '-' && number <= 0xFFFFFFFFul) return static_cast<DWORD>(number);
    }
    // Unknown values refuse silent logon.
    return URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT;
}

}  // namespace platform
