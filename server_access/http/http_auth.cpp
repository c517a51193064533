/*
 * Answers NTLM and Basic challenges by repeating the client's request with an authorization line,
 * and supplies the credentials for it. Init must set the client before Authenticate is called.
 * Authenticate reads the credentials through ReadInfo, encodes them or the NTLM token as Base64
 * and sends the line through RepeatWithHeader; FinishAnswer then marks the scheme's object as
 * failed if the server refuses again. Basic needs one repeated request, NTLM two that share a
 * security context and a connection. A separate check asks the Windows zone policy whether silent
 * logon is allowed for a URL.
 */
#include "server_access/http/http_auth.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/misc.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/text.h"
#include "platform/security/url_policy.h"
#include "server_access/http/base64.h"
#include "server_access/http/http_client.h"
#include "server_access/http/http_url.h"

namespace UpdATLEx {
namespace {

const size_t kCredentialBuffer = 512;  // characters, enlarged once when the source asks
// Compared with >=, and the line includes its CR LF, so the longest line sent has 1023 characters.
const size_t kMaxHeaderLine = 1024;
const size_t kMaxNtlmChallenge = 512;
const size_t kMaxBasicChallenge = 1024;
const size_t kMaxRealm = 1024;

// clear() alone would leave the characters in memory, so they are overwritten first.
// SecureWipeBuffer is used because a plain fill of memory that is no longer read may be optimized
// away.
void Wipe(std::wstring& text) {
    if (!text.empty()) CryptoPP::SecureWipeBuffer(&text[0], text.size());
    text.clear();
}
void Wipe(std::string& text) {
    if (!text.empty()) CryptoPP::SecureWipeBuffer(&text[0], text.size());
    text.clear();
}

// Wide text with its memory wiped when it goes away (credentials).
struct SecretText {
    std::wstring text;
    ~SecretText() { Wipe(text); }
};
// The same for narrow text: the ANSI credentials and their Base64 form, which is as sensitive as
// the password itself.
struct SecretBytes {
    std::string text;
    ~SecretBytes() { Wipe(text); }
};

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// A character of an HTTP token (a parameter name).
bool IsTokenChar(wchar_t c) {
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
    // wcschr also finds the terminating zero of its string, so a zero character has to be ruled
    // out first.
    return c != 0 && std::wcschr(L"!#$%&'*+-.^_`|~", c) != nullptr;
}

// A pointer to member lets ReadInfo serve GetLogin, GetDomain and GetPassword with the same buffer
// handling.
typedef HRESULT (IUpdATLExAuthInfo::*InfoGetter)(LPWSTR, DWORD*);

// Reads one text from the credentials source: a buffer of 512 characters, enlarged once when
// the source reports that it needs more.
bool ReadInfo(IUpdATLExAuthInfo* info, InfoGetter getter, std::wstring* out) {
    std::vector<wchar_t> buffer(kCredentialBuffer, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    HRESULT hr = (info->*getter)(buffer.data(), &size);
    // Only a failure that also reports a larger size is retried. A password of 600 characters from
    // CopyOut reports 601, and the second call gets exactly that room.
    if (FAILED(hr) && size > buffer.size()) {
        // Wiped before the resize, because assign may move to new storage and release the old with
        // credentials in it.
        CryptoPP::SecureWipeBuffer(buffer.data(), buffer.size());
        buffer.assign(size, L'\0');
        hr = (info->*getter)(buffer.data(), &size);
    }
    bool ok = SUCCEEDED(hr);
    if (ok) {
        // The length comes from the first NUL, not from the reported size. The buffer starts
        // zeroed, so a getter that succeeds without writing yields an empty text.
        size_t length = 0;
        while (length < buffer.size() && buffer[length] != L'\0') ++length;
        out->assign(buffer.data(), length);
    }
    CryptoPP::SecureWipeBuffer(buffer.data(), buffer.size());
    return ok;
}

// Wide text in the thread's ANSI code page.
std::string ToAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call only measures. Passing the length explicitly means no terminator is counted
    // or written; a failed conversion gives an empty string.
    int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// Turns each byte into one wide character, which is right only for ASCII such as Base64 text.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The extra headers for the first NTLM message: a "Connection: close" line would end the
// connection between the challenge and the answer, so it is left out for that request.
std::wstring WithoutConnectionClose(const std::wstring& headers) {
    std::wstring out;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t end = headers.find(L"\r\n", pos);
        // Each line keeps its CR LF, so the lines that stay are copied unchanged; a last line
        // without one runs to the end of the text.
        size_t next = end == std::wstring::npos ? headers.size() : end + 2;
        std::wstring line = headers.substr(pos, next - pos);
        bool drop = false;
        if (platform::AsciiStartsWithNoCase(line, L"connection:")) {
            // 11 is the length of "connection:".
            std::wstring value = line.substr(11);
            while (!value.empty() && IsSpace(value.front())) value.erase(value.begin());
            while (!value.empty() && IsSpace(value.back())) value.pop_back();
            // The value must be exactly "close" in any letter case; a list such as "close, TE" is
            // kept.
            drop = value.size() == 5 && platform::AsciiStartsWithNoCase(value, L"close");
        }
        if (!drop) out += line;
        pos = next;
    }
    return out;
}

// Repeats the client's request with one more header line (flag 2 cleared: the caller judges the
// status). The options are the caller's copy.
bool RepeatWithHeader(CUpdAtlExHttpClient* client, RequestOptions options, const std::wstring& baseHeaders,
                      const std::wstring& line) {
    client->PrepareRepeatRequest();
    std::wstring url;
    // Without a current URL nothing is sent, and the caller sees a failed attempt.
    if (!client->GetCurrentUrlText(url)) return false;
    // The new line is appended directly, so a base header text that is not empty must already end
    // with CR LF.
    options.extraHeaders = baseHeaders + line;
    options.flags &= ~kFlagHandleStatus;
    return client->RequestUrl(url, &options);
}

// Step after an answer: a repeated refusal marks the object registered under the scheme as
// failed. The answer's response stays in the client, whose status handling goes on with it
// (redirects allowed); a failed object is not asked again.
bool FinishAnswer(CUpdAtlExHttpClient* client, const wchar_t* scheme) {
    // The result is true even after a second 401 or 407: it says that the answer was sent, not
    // that it was accepted. The failed mark carries the refusal.
    const int status = client->GetStatus();
    if (status == 401 || status == 407) {
        if (CUpdAtlExBaseAuthObject* object = client->FindAuthObject(scheme)) object->SetFailed(true);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NTLM

CNTLMAuthObject::CNTLMAuthObject() {
    // An invalid handle means that no credentials are held, so the destructor can call
    // FreeCredentials even if none were ever acquired.
    SecInvalidateHandle(&credentials_);
    expiry_.QuadPart = 0;
}

CNTLMAuthObject::~CNTLMAuthObject() { FreeCredentials(); }

// Both pointers are kept without ownership, so the objects must outlive their use here. A null
// info selects the current logon.
void CNTLMAuthObject::Init(CUpdAtlExHttpClient* client, IUpdATLExAuthInfo* info) {
    client_ = client;
    authInfo_ = info;
}

void CNTLMAuthObject::FreeCredentials() {
    if (SecIsValidHandle(&credentials_)) FreeCredentialsHandle(&credentials_);
    // Marking the handle invalid makes a repeated call harmless and prevents a second release.
    SecInvalidateHandle(&credentials_);
}

// The challenge text is not used, since the first NTLM message does not depend on it; the server's
// token is read from the next answer during the handshake. False means that no final answer was
// sent.
bool CNTLMAuthObject::Authenticate(const std::wstring& /*challenge*/, bool proxy) {
    if (proxyOnly_ && !proxy) return false;
    if (!client_) return false;
    proxy_ = proxy;
    if (!AcquireCredentials()) return false;
    return DoNTLMHandshake();
}

bool CNTLMAuthObject::AcquireCredentials() {
    FreeCredentials();  // a handle of an earlier attempt
    PSecPkgInfoW info = nullptr;
    if (QuerySecurityPackageInfoW(L"NTLM", &info) != SEC_E_OK || !info) return false;
    // The package's largest token size sets the size of each token buffer in the handshake.
    maxTokenSize_ = info->cbMaxToken;
    // The package information is allocated by the security library and has to be returned to it,
    // after the needed value is copied out.
    FreeContextBuffer(info);

    SEC_WINNT_AUTH_IDENTITY_W identity;
    std::memset(&identity, 0, sizeof(identity));
    void* authData = nullptr;
    // Declared outside the block below because identity only points into these strings; they must
    // live until AcquireCredentialsHandleW has returned.
    SecretText login, domain, password;
    if (authInfo_) {
        if (!ReadInfo(authInfo_, &IUpdATLExAuthInfo::GetLogin, &login.text) ||
            !ReadInfo(authInfo_, &IUpdATLExAuthInfo::GetDomain, &domain.text) ||
            !ReadInfo(authInfo_, &IUpdATLExAuthInfo::GetPassword, &password.text))
            return false;
        identity.User = login.text.c_str();
        // The lengths count characters, not bytes, matching the Unicode flag set below.
        identity.UserLength = static_cast<ULONG>(login.text.size());
        // An empty domain or password is passed as none.
        if (!domain.text.empty()) {
            identity.Domain = domain.text.c_str();
            identity.DomainLength = static_cast<ULONG>(domain.text.size());
        }
        if (!password.text.empty()) {
            identity.Password = password.text.c_str();
            identity.PasswordLength = static_cast<ULONG>(password.text.size());
        }
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        authData = &identity;
    }
    // Without authentication information: the current logon.
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, authData,
                                                       nullptr, nullptr, &credentials_, &expiry_);
    if (status != SEC_E_OK) {
        // Keeps FreeCredentials from releasing a handle that was never acquired.
        SecInvalidateHandle(&credentials_);
        return false;
    }
    return true;
}

bool CNTLMAuthObject::SendToken(const void* token, ULONG size, bool firstMessage) {
    // Line breaks are off because a CR LF inside the token would end the header line. An empty
    // token encodes to empty text and is refused below.
    const std::string encoded = Base64Encode(token, size, BASE64_FLAG_NOCRLF);
    if (encoded.empty() || encoded.size() >= kMaxHeaderLine) return false;
    const std::wstring line =
        std::wstring(proxy_ ? L"Proxy-Authorization: NTLM " : L"Authorization: NTLM ") + Widen(encoded) + L"\r\n";
    // Checks the whole line again with its prefix: "Authorization: NTLM " and CR LF take 22
    // characters, leaving 1001, so the largest padded token is 1000 characters or 750 bytes.
    if (line.size() >= kMaxHeaderLine) return false;
    // Both messages start from the saved headers, so the line of the first message is not repeated
    // beside that of the second.
    std::wstring headers = savedOptions_->extraHeaders.value_or(std::wstring());
    // The challenge must come back on this connection.
    if (firstMessage) headers = WithoutConnectionClose(headers);
    return RepeatWithHeader(client_, *savedOptions_, headers, line);
}

// Runs the whole exchange: first token out, challenge in, second token out. keepAlive_ is true
// only while the challenge is awaited and processed, and is false again on each return.
bool CNTLMAuthObject::DoNTLMHandshake() {
    keepAlive_ = true;
    const RequestOptions* current = client_->GetRequestOptions();
    // A private copy, because the requests sent below go through the same client whose options are
    // being read.
    savedOptions_.reset(current ? new RequestOptions(*current) : new RequestOptions());
    if (!SecIsValidHandle(&credentials_) || maxTokenSize_ == 0) {
        keepAlive_ = false;
        return false;
    }

    CtxtHandle context;
    SecInvalidateHandle(&context);
    ULONG attributes = 0;
    TimeStamp expiry;

    // First message.
    std::vector<BYTE> output(maxTokenSize_);
    // cbBuffer holds the room on entry and the token's length afterwards, which is why SendToken
    // gets this field and not the size of the vector.
    SecBuffer outBuffer = {maxTokenSize_, SECBUFFER_TOKEN, output.data()};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    SECURITY_STATUS status =
        InitializeSecurityContextW(&credentials_, nullptr, nullptr, ISC_REQ_CONNECTION, 0, SECURITY_NETWORK_DREP,
                                   nullptr, 0, &context, &outDesc, &attributes, &expiry);
    // FAILED matches only error codes; the usual "continue needed" status is a success code and
    // passes.
    if (FAILED(status)) {
        keepAlive_ = false;
        return false;
    }
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) CompleteAuthToken(&context, &outDesc);

    bool result = false;
    // Runs once; the loop form lets each break reach the shared cleanup, so the context is deleted
    // however the exchange ends.
    do {
        if (!SendToken(output.data(), outBuffer.cbBuffer, true)) break;

        // The challenge of the answer.
        std::wstring value;
        // The status of this answer is not looked at; the exchange goes on only if the matching
        // header carries an NTLM challenge.
        if (!client_->GetHeaderValue(proxy_ ? L"proxy-authenticate" : L"www-authenticate", value)) break;
        if (!platform::AsciiStartsWithNoCase(value, L"NTLM")) break;
        size_t begin = 4;
        while (begin < value.size() && IsSpace(value[begin])) ++begin;
        // The token ends at the first CR, or at the end of the value when there is none. A token
        // of 512 characters or more is refused.
        size_t end = value.find(L'\r', begin);
        if (end == std::wstring::npos) end = value.size();
        if (end - begin >= kMaxNtlmChallenge) break;
        const std::string text = ToAnsi(value.substr(begin, end - begin));
        std::vector<BYTE> input(maxTokenSize_);
        // The room on entry, the decoded byte count afterwards. A challenge that decodes to more
        // than the largest token fails here.
        int inputLength = static_cast<int>(input.size());
        if (!Base64Decode(text.data(), static_cast<int>(text.size()), input.data(), &inputLength)) break;

        // Second message.
        SecBuffer inBuffer = {static_cast<ULONG>(inputLength), SECBUFFER_TOKEN, input.data()};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuffer};
        std::vector<BYTE> answer(maxTokenSize_);
        SecBuffer answerBuffer = {maxTokenSize_, SECBUFFER_TOKEN, answer.data()};
        SecBufferDesc answerDesc = {SECBUFFER_VERSION, 1, &answerBuffer};
        // The context of the first message is passed as both input and output, so the second token
        // continues the same exchange.
        status = InitializeSecurityContextW(&credentials_, &context, nullptr, 0, 0, SECURITY_NETWORK_DREP, &inDesc, 0,
                                            &context, &answerDesc, &attributes, &expiry);
        if (FAILED(status)) break;
        if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE)
            CompleteAuthToken(&context, &answerDesc);

        // Cleared before the second message goes out, since no further token has to come back on
        // this connection.
        keepAlive_ = false;
        const bool sent = SendToken(answer.data(), answerBuffer.cbBuffer, false);
        // Wiped before the result is tested, so the token is cleared whether or not it was sent.
        CryptoPP::SecureWipeBuffer(answer.data(), answer.size());
        if (!sent) break;
        result = FinishAnswer(client_, L"NTLM");
    } while (false);

    // Covers the breaks taken before the flag was cleared above.
    keepAlive_ = false;
    DeleteSecurityContext(&context);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Basic

void CBasicAuthObject::Init(CUpdAtlExHttpClient* client, IUpdATLExAuthInfo* info) {
    client_ = client;
    authInfo_ = info;
}

// Returns false only for a malformed or overlong realm. If the first parameter is not "realm", the
// result is true with an empty realm. The text after Basic in realm="a\"b" gives a"b.
bool CBasicAuthObject::ParseRealm(const std::wstring& challenge, std::wstring* realm) {
    realm->clear();
    size_t p = challenge.size() < 5 ? challenge.size() : 5;  // the scheme word
    while (p < challenge.size() && IsSpace(challenge[p])) ++p;
    size_t wordEnd = p;
    while (wordEnd < challenge.size() && IsTokenChar(challenge[wordEnd])) ++wordEnd;
    // The length test makes the prefix comparison exact, so a longer name such as "realmx" does
    // not count as "realm".
    if (wordEnd - p != 5 || !platform::AsciiStartsWithNoCase(challenge.substr(p, 5), L"realm")) return true;
    p = wordEnd;
    while (p < challenge.size() && IsSpace(challenge[p])) ++p;
    if (p >= challenge.size() || challenge[p] != L'=') return false;
    ++p;
    while (p < challenge.size() && IsSpace(challenge[p])) ++p;

    std::wstring value;
    if (p < challenge.size() && challenge[p] == L'"') {
        ++p;
        bool closed = false;
        for (; p < challenge.size(); ++p) {
            wchar_t c = challenge[p];
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (c == L'\\' && p + 1 < challenge.size()) {
                value += challenge[++p];
            } else if (c == L'"') {
                closed = true;
                break;
            } else {
                value += c;
            }
        }
        // The closing quote must end the challenge.
        if (!closed || p + 1 != challenge.size()) return false;
    } else {
        // An unquoted value runs to the end of the challenge, with any spaces, commas and further
        // parameters included.
        for (; p < challenge.size(); ++p) {
            wchar_t c = challenge[p];
            if (c == L'\\' && p + 1 < challenge.size()) c = challenge[++p];
            value += c;
        }
    }
    // The limit applies before URL unescaping; on failure the caller's realm stays empty.
    if (value.size() >= kMaxRealm) return false;
    *realm = UnescapeUrl(value);
    return true;
}

// Needs both a client and a credentials source; unlike NTLM there is no fallback to the current
// logon. The connection is replaced before the challenge is examined, so a later false return
// still leaves the client with its old socket closed.
bool CBasicAuthObject::Authenticate(const std::wstring& challenge, bool proxy) {
    if (proxyOnly_ && !proxy) return false;
    if (!client_ || !authInfo_) return false;

    // A fresh connection for the answer.
    client_->CloseSocket();
    client_->ConnectToServer();

    if (challenge.size() > kMaxBasicChallenge) return false;
    proxy_ = proxy;
    std::wstring realm;
    if (!ParseRealm(challenge, &realm)) return false;
    // Stored only after the challenge has parsed, so a malformed one leaves the earlier realm in
    // place.
    realm_ = realm;

    SecretText password, login, pair;
    if (!ReadInfo(authInfo_, &IUpdATLExAuthInfo::GetPassword, &password.text) ||
        !ReadInfo(authInfo_, &IUpdATLExAuthInfo::GetLogin, &login.text))
        return false;
    pair.text = login.text + L":" + password.text;
    // The pair with its colon may have at most 511 characters, even though ReadInfo can return
    // longer texts.
    if (pair.text.size() >= kCredentialBuffer) return false;
    SecretBytes ansi, encoded;
    ansi.text = ToAnsi(pair.text);
    // Without this flag a CR LF after 76 characters would split the authorization line.
    encoded.text = Base64Encode(ansi.text.data(), ansi.text.size(), BASE64_FLAG_NOCRLF);
    SecretText line;
    line.text =
        std::wstring(proxy ? L"Proxy-Authorization: Basic " : L"Authorization: Basic ") + Widen(encoded.text) + L"\r\n";

    const wchar_t* name = proxy ? L"Proxy-Authorization" : L"Authorization";
    const RequestOptions* current = client_->GetRequestOptions();
    // Works on a copy of the client's options, or on defaults when there are none.
    RequestOptions options = current ? *current : RequestOptions();
    // An earlier answer's line (kept for redirects) gives way to this one.
    const std::wstring headers = RemoveHeaderLines(options.extraHeaders.value_or(std::wstring()), name);
    if (!RepeatWithHeader(client_, options, headers, line.text)) return false;
    // Basic answers hold on every request: the rest of the request (its redirects) sends the
    // line at once instead of meeting the challenge again on every hop.
    client_->KeepRequestHeader(name, line.text);
    return FinishAnswer(client_, L"basic");
}

// ---------------------------------------------------------------------------------------------
// Zone policy

bool ZonePolicyAllowsSilentLogon(const std::wstring& url) {
    const HRESULT init = CoInitialize(nullptr);
    // RPC_E_CHANGED_MODE means that COM is already running on this thread in another mode, which
    // is enough for the call below.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return false;
    bool allowed = false;
    IInternetSecurityManager* manager = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IInternetSecurityManager, reinterpret_cast<void**>(&manager))) &&
        manager) {
        // Starts at a value other than the silent-logon policy, so a call that succeeds without
        // filling it in does not allow the logon.
        DWORD policy = 65535;
        const HRESULT hr =
            manager->ProcessUrlAction(url.c_str(), URLACTION_CREDENTIALS_USE, reinterpret_cast<BYTE*>(&policy),
                                      sizeof(policy), nullptr, 0, PUAF_NOUI, 0);
        // Only the policy that permits silent logon outright counts; prompting, anonymous or
        // conditional policies give false, as does a failed call.
        allowed = SUCCEEDED(hr) && policy == URLPOLICY_CREDENTIALS_SILENT_LOGON_OK;
        manager->Release();
    }
    // Balances only a successful CoInitialize; after RPC_E_CHANGED_MODE there is nothing of this
    // function's to undo. The manager is released before this point, while COM is still available.
    if (SUCCEEDED(init)) CoUninitialize();
    return allowed;
}

}  // namespace UpdATLEx

namespace AtlHttpClient {
namespace {

HRESULT CopyOut(const std::wstring& text, LPWSTR buffer, DWORD* size) {
    if (!size) return static_cast<HRESULT>(0x80004003L);  // E_POINTER
    // Sizes are in characters and include the terminator: "abc" needs 4. With a null or smaller
    // buffer nothing is copied, and the needed size is reported, which ReadInfo uses for its
    // second try.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        return UpdATLEx::AUTHINFO_E_MORE_DATA;
    }
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
    buffer[text.size()] = L'\0';
    *size = needed;
    return S_OK;
}

}  // namespace

CLoginPasswBasicAuth::CLoginPasswBasicAuth(const std::wstring& login, const std::wstring& password)
    : login_(login), password_(password) {
    // The object is its own credentials source, so the Basic code reads the login and password
    // back through the getters below.
    authInfo_ = this;
}

CLoginPasswBasicAuth::~CLoginPasswBasicAuth() { UpdATLEx::Wipe(password_); }

void CLoginPasswBasicAuth::SetPassword(const std::wstring& password) {
    // The old password is overwritten first, because the assignment may release its storage or
    // leave a longer tail behind.
    UpdATLEx::Wipe(password_);
    password_ = password;
}

HRESULT CLoginPasswBasicAuth::GetPassword(LPWSTR buffer, DWORD* size) { return CopyOut(password_, buffer, size); }

HRESULT CLoginPasswBasicAuth::GetLogin(LPWSTR buffer, DWORD* size) { return CopyOut(login_, buffer, size); }

// Succeeds without touching the buffer or size; ReadInfo passes a zeroed buffer and so reads an
// empty domain.
HRESULT CLoginPasswBasicAuth::GetDomain(LPWSTR /*buffer*/, DWORD* /*size*/) { return S_OK; }

void CLoginPasswBasicAuth::Init(UpdATLEx::CUpdAtlExHttpClient* client, UpdATLEx::IUpdATLExAuthInfo* info) {
    client_ = client;
    // A null info keeps the present source, at first this object itself; another source replaces
    // it.
    if (info) authInfo_ = info;
}

}  // namespace AtlHttpClient
