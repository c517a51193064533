#pragma once
// The Internet Security Manager's URL-action policy, as far as the system asks it: whether
// logon credentials may be used for a URL (URLACTION_CREDENTIALS_USE). There are no security
// zones here; the answer comes from the platform setting url_credentials_policy:
//   silent_logon_ok | must_prompt_user | conditional_prompt | anonymous_only | a number.
// The default is conditional_prompt (silent logon refused, as for the Internet zone).
// Also the COM initialisation calls around the query, and the creation of the manager.
#include "platform/base/types.h"
#include "platform/com/com.h"

#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003L)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef RPC_E_CHANGED_MODE
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#endif
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#endif
#ifndef CO_E_NOTINITIALIZED
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#endif

#ifndef CLSCTX_INPROC_SERVER
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#endif

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0

typedef const GUID& REFGUID;

// URL actions and the answers for URLACTION_CREDENTIALS_USE.
#define URLACTION_CREDENTIALS_USE 0x00001A00
#define URLPOLICY_CREDENTIALS_SILENT_LOGON_OK 0x00000000
#define URLPOLICY_CREDENTIALS_MUST_PROMPT_USER 0x00010000
#define URLPOLICY_CREDENTIALS_CONDITIONAL_PROMPT 0x00020000
#define URLPOLICY_CREDENTIALS_ANONYMOUS_ONLY 0x00030000
#define URLPOLICY_ALLOW 0x00
#define URLPOLICY_QUERY 0x01
#define URLPOLICY_DISALLOW 0x03
#define PUAF_DEFAULT 0x00000000
#define PUAF_NOUI 0x00000001

struct IInternetSecurityMgrSite;
struct IEnumString;

// {79eac9ee-baf9-11ce-8c82-00aa004ba90b}
extern const IID IID_IInternetSecurityManager;
// {7b8a2d94-0ac9-11d1-896c-00c04fb6bfc4}
extern const CLSID CLSID_InternetSecurityManager;

struct IInternetSecurityManager : IUnknown {
    virtual HRESULT SetSecuritySite(IInternetSecurityMgrSite* site) = 0;
    virtual HRESULT GetSecuritySite(IInternetSecurityMgrSite** site) = 0;
    virtual HRESULT MapUrlToZone(LPCWSTR url, DWORD* zone, DWORD flags) = 0;
    virtual HRESULT GetSecurityId(LPCWSTR url, BYTE* securityId, DWORD* securityIdSize, DWORD_PTR reserved) = 0;
    // For URLACTION_CREDENTIALS_USE: writes the configured URLPOLICY_CREDENTIALS_* value
    // (4 bytes) and answers S_OK. Other actions are disallowed (URLPOLICY_DISALLOW,
    // E_ACCESSDENIED). A missing URL or a policy buffer under 4 bytes: E_INVALIDARG.
    virtual HRESULT ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD policySize, BYTE* context,
                                     DWORD contextSize, DWORD flags, DWORD reserved) = 0;
    virtual HRESULT QueryCustomPolicy(LPCWSTR url, REFGUID key, BYTE** policy, DWORD* policySize, BYTE* context,
                                      DWORD contextSize, DWORD reserved) = 0;
    virtual HRESULT SetZoneMapping(DWORD zone, LPCWSTR pattern, DWORD flags) = 0;
    virtual HRESULT GetZoneMappings(DWORD zone, IEnumString** enumString, DWORD flags) = 0;

protected:
    ~IInternetSecurityManager() = default;
};

// Per-thread COM initialisation count: S_OK for the first call on a thread, S_FALSE for the
// further ones, RPC_E_CHANGED_MODE when the concurrency model differs from the first call's.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// Only CLSID_InternetSecurityManager (in-process) exists; COM must be initialised on the
// thread (CO_E_NOTINITIALIZED otherwise).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD classContext, REFIID iid, LPVOID* object);
HRESULT CoInternetCreateSecurityManager(IUnknown* serviceProvider, IInternetSecurityManager** manager, DWORD reserved);

namespace platform {

// The configured answer for URLACTION_CREDENTIALS_USE.
DWORD CredentialsUsePolicy();

}  // namespace platform
