#pragma once
// Authentication objects of the HTTP client: NTLM through the SSPI "NTLM" package and HTTP Basic
// with a login and password. The client (http_client.h) hands them the challenges of 401 and 407
// answers; an object answers by repeating the request on the same client with an authorisation
// header.
#include <memory>
#include <string>

#include "platform/security/sspi.h"
#include "platform/base/types.h"

namespace UpdATLEx {

// Declared in http_client.h.
class ZEvtSyncSocket;
template <class TSocket>
class CUpdAtlExHttpClientT;
typedef CUpdAtlExHttpClientT<ZEvtSyncSocket> CUpdAtlExHttpClient;
struct RequestOptions;

// Where credentials come from. Each call copies the text and its terminator into buffer when
// *size (in characters, terminator included) is large enough and answers S_OK; otherwise it
// answers AUTHINFO_E_MORE_DATA with the size needed in *size. A null size gives E_POINTER.
class IUpdATLExAuthInfo {
public:
    virtual HRESULT GetPassword(LPWSTR buffer, DWORD* size) = 0;
    virtual HRESULT GetLogin(LPWSTR buffer, DWORD* size) = 0;
    virtual HRESULT GetDomain(LPWSTR buffer, DWORD* size) = 0;

protected:
    virtual ~IUpdATLExAuthInfo() = default;
};

// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
constexpr HRESULT AUTHINFO_E_MORE_DATA = static_cast<HRESULT>(0x8007007AL);

class CUpdAtlExBaseAuthObject {
public:
    CUpdAtlExBaseAuthObject() = default;
    virtual ~CUpdAtlExBaseAuthObject() = default;
    CUpdAtlExBaseAuthObject(const CUpdAtlExBaseAuthObject&) = delete;
    CUpdAtlExBaseAuthObject& operator=(const CUpdAtlExBaseAuthObject&) = delete;

    // Answers one challenge (the whole value of one www-authenticate or proxy-authenticate
    // header) by repeating the request; proxy tells a 407 from a 401.
    virtual bool Authenticate(const std::wstring& challenge, bool proxy) = 0;
    // Remembers the client and where credentials come from (none: the object's own default).
    virtual void Init(CUpdAtlExHttpClient* client, IUpdATLExAuthInfo* info) = 0;
    // Whether requests sent through a proxy must now carry "Proxy-Connection: Keep-Alive".
    virtual bool NeedsKeepAlive() const { return false; }

    // Set when the object's last answer was refused; stays set.
    bool IsFailed() const { return failed_; }
    void SetFailed(bool failed = true) { failed_ = failed; }

    // An object holding the proxy's credentials answers only the proxy's 407 challenges: with
    // this set, Authenticate refuses every 401 without sending anything.
    void SetProxyOnly(bool proxyOnly) { proxyOnly_ = proxyOnly; }
    bool IsProxyOnly() const { return proxyOnly_; }

protected:
    bool failed_ = false;
    bool proxyOnly_ = false;
};

// NTLM: the two-message handshake on one connection, with the credentials of the information
// source or, without one, those of the current logon.
class CNTLMAuthObject : public CUpdAtlExBaseAuthObject {
public:
    CNTLMAuthObject();
    ~CNTLMAuthObject() override;

    bool Authenticate(const std::wstring& challenge, bool proxy) override;
    void Init(CUpdAtlExHttpClient* client, IUpdATLExAuthInfo* info) override;
    bool NeedsKeepAlive() const override { return keepAlive_; }

    // Frees the credentials handle when one was acquired.
    void FreeCredentials();

private:
    bool AcquireCredentials();
    bool DoNTLMHandshake();
    bool SendToken(const void* token, ULONG size, bool firstMessage);

    IUpdATLExAuthInfo* authInfo_ = nullptr;
    CUpdAtlExHttpClient* client_ = nullptr;
    CredHandle credentials_;
    ULONG maxTokenSize_ = 0;
    TimeStamp expiry_;
    bool proxy_ = false;
    std::unique_ptr<RequestOptions> savedOptions_;  // the options when the handshake began
    bool keepAlive_ = false;
};

// HTTP Basic: "login:password" in Base64.
class CBasicAuthObject : public CUpdAtlExBaseAuthObject {
public:
    CBasicAuthObject() = default;

    bool Authenticate(const std::wstring& challenge, bool proxy) override;
    void Init(CUpdAtlExHttpClient* client, IUpdATLExAuthInfo* info) override;

    // The realm of the last challenge (kept, not sent).
    const std::wstring& GetRealm() const { return realm_; }

    // Reads the realm of a Basic challenge; false for a malformed one. Without a realm
    // parameter the realm is empty and the answer true.
    static bool ParseRealm(const std::wstring& challenge, std::wstring* realm);

protected:
    IUpdATLExAuthInfo* authInfo_ = nullptr;
    CUpdAtlExHttpClient* client_ = nullptr;
    std::wstring realm_;
    bool proxy_ = false;
};

}  // namespace UpdATLEx

namespace AtlHttpClient {

// A Basic object that is its own credentials source: the login and password of the proxy
// parameters.
class CLoginPasswBasicAuth : public UpdATLEx::CBasicAuthObject, public UpdATLEx::IUpdATLExAuthInfo {
public:
    CLoginPasswBasicAuth() { authInfo_ = this; }
    CLoginPasswBasicAuth(const std::wstring& login, const std::wstring& password);
    ~CLoginPasswBasicAuth() override;

    void SetLogin(const std::wstring& login) { login_ = login; }
    void SetPassword(const std::wstring& password);

    HRESULT GetPassword(LPWSTR buffer, DWORD* size) override;
    HRESULT GetLogin(LPWSTR buffer, DWORD* size) override;
    // Success without writing anything.
    HRESULT GetDomain(LPWSTR buffer, DWORD* size) override;

    // Stores the client, and the information source only when one is given.
    void Init(UpdATLEx::CUpdAtlExHttpClient* client, UpdATLEx::IUpdATLExAuthInfo* info) override;

private:
    std::wstring login_;
    std::wstring password_;
};

}  // namespace AtlHttpClient

namespace UpdATLEx {

// The zone policy question of NegotiateAuthentication, asked of the Internet Security Manager
// (COM initialised around it): true only when URLACTION_CREDENTIALS_USE answers
// URLPOLICY_CREDENTIALS_SILENT_LOGON_OK for the URL. Fits SetZonePolicyQuery of http_client.h.
bool ZonePolicyAllowsSilentLogon(const std::wstring& url);

}  // namespace UpdATLEx
