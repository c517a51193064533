#pragma once
// Security Support Provider Interface, client side, for the "NTLM" package only.
//
// The package speaks NTLMv2 (NEGOTIATE -> CHALLENGE -> AUTHENTICATE). Credentials are either an
// explicit SEC_WINNT_AUTH_IDENTITY_W or "the current logon", which has no equivalent here and is
// taken from the platform settings logon_domain, logon_user and logon_password (never logged);
// without logon_user, acquiring the current logon's credentials fails with SEC_E_NO_CREDENTIALS.
// Signing and sealing are not provided: a context requirement that needs them is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

typedef LONG SECURITY_STATUS;
typedef wchar_t SEC_WCHAR;
typedef char SEC_CHAR;
typedef unsigned short USHORT;

// Status codes.
#define SEC_E_OK ((SECURITY_STATUS)0x00000000L)
#define SEC_I_CONTINUE_NEEDED ((SECURITY_STATUS)0x00090312L)
#define SEC_I_COMPLETE_NEEDED ((SECURITY_STATUS)0x00090313L)
#define SEC_I_COMPLETE_AND_CONTINUE ((SECURITY_STATUS)0x00090314L)
#define SEC_E_INSUFFICIENT_MEMORY ((SECURITY_STATUS)0x80090300L)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301L)
#define SEC_E_UNSUPPORTED_FUNCTION ((SECURITY_STATUS)0x80090302L)
#define SEC_E_TARGET_UNKNOWN ((SECURITY_STATUS)0x80090303L)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304L)
#define SEC_E_SECPKG_NOT_FOUND ((SECURITY_STATUS)0x80090305L)
#define SEC_E_NOT_OWNER ((SECURITY_STATUS)0x80090306L)
#define SEC_E_INVALID_TOKEN ((SECURITY_STATUS)0x80090308L)
#define SEC_E_LOGON_DENIED ((SECURITY_STATUS)0x8009030CL)
#define SEC_E_UNKNOWN_CREDENTIALS ((SECURITY_STATUS)0x8009030DL)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030EL)
#define SEC_E_OUT_OF_SEQUENCE ((SECURITY_STATUS)0x80090310L)
#define SEC_E_NO_AUTHENTICATING_AUTHORITY ((SECURITY_STATUS)0x80090311L)
#define SEC_E_INCOMPLETE_MESSAGE ((SECURITY_STATUS)0x80090318L)
#define SEC_E_BUFFER_TOO_SMALL ((SECURITY_STATUS)0x80090321L)
#define SEC_E_WRONG_PRINCIPAL ((SECURITY_STATUS)0x80090322L)
#define SEC_E_INVALID_PARAMETER ((SECURITY_STATUS)0x8009035DL)

// Handles. An invalid handle has both words set to -1.
typedef struct _SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

#define SecInvalidateHandle(x) ((x)->dwLower = (x)->dwUpper = ((ULONG_PTR)((INT_PTR)-1)))
#define SecIsValidHandle(x) \
    (((x)->dwLower != ((ULONG_PTR)((INT_PTR)-1))) && ((x)->dwUpper != ((ULONG_PTR)((INT_PTR)-1))))

typedef LARGE_INTEGER SECURITY_INTEGER, *PSECURITY_INTEGER;
typedef SECURITY_INTEGER TimeStamp, *PTimeStamp;

// Buffers.
#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_PKG_PARAMS 3
#define SECBUFFER_MISSING 4
#define SECBUFFER_EXTRA 5
#define SECBUFFER_ATTRMASK 0xF0000000u
#define SECBUFFER_READONLY 0x80000000u

typedef struct _SecBuffer {
    ULONG cbBuffer;    // size of the buffer in bytes
    ULONG BufferType;  // SECBUFFER_*
    void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
    ULONG ulVersion;  // SECBUFFER_VERSION
    ULONG cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

// Package information.
#define SECPKG_FLAG_INTEGRITY 0x00000001
#define SECPKG_FLAG_PRIVACY 0x00000002
#define SECPKG_FLAG_TOKEN_ONLY 0x00000004
#define SECPKG_FLAG_CONNECTION 0x00000010
#define SECPKG_FLAG_MULTI_REQUIRED 0x00000020

typedef struct _SecPkgInfoW {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;  // the largest token the package produces or accepts, in bytes
    SEC_WCHAR* Name;
    SEC_WCHAR* Comment;
} SecPkgInfoW, *PSecPkgInfoW;

// Credentials.
#define SECPKG_CRED_INBOUND 0x00000001
#define SECPKG_CRED_OUTBOUND 0x00000002
#define SECPKG_CRED_BOTH 0x00000003

#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2

// Lengths count UTF-16 units without a terminator. Only SEC_WINNT_AUTH_IDENTITY_UNICODE is
// accepted. A null User means the current logon; a null Domain or Password is empty.
typedef struct _SEC_WINNT_AUTH_IDENTITY_W {
    const wchar_t* User;
    ULONG UserLength;
    const wchar_t* Domain;
    ULONG DomainLength;
    const wchar_t* Password;
    ULONG PasswordLength;
    ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_W, *PSEC_WINNT_AUTH_IDENTITY_W;

typedef void (*SEC_GET_KEY_FN)(void* arg, void* principal, ULONG keyVer, void** key, SECURITY_STATUS* status);

// Context requirements and attributes.
#define ISC_REQ_DELEGATE 0x00000001
#define ISC_REQ_MUTUAL_AUTH 0x00000002
#define ISC_REQ_REPLAY_DETECT 0x00000004
#define ISC_REQ_SEQUENCE_DETECT 0x00000008
#define ISC_REQ_CONFIDENTIALITY 0x00000010
#define ISC_REQ_USE_SESSION_KEY 0x00000020
#define ISC_REQ_PROMPT_FOR_CREDS 0x00000040
#define ISC_REQ_USE_SUPPLIED_CREDS 0x00000080
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100
#define ISC_REQ_USE_DCE_STYLE 0x00000200
#define ISC_REQ_DATAGRAM 0x00000400
#define ISC_REQ_CONNECTION 0x00000800
#define ISC_REQ_INTEGRITY 0x00010000

#define ISC_RET_ALLOCATED_MEMORY 0x00000100
#define ISC_RET_CONNECTION 0x00000800

#define SECURITY_NETWORK_DREP 0x00000000
#define SECURITY_NATIVE_DREP 0x00000010

// The "NTLM" package's maximum token size.
#define NTLMSP_MAX_TOKEN_SIZE 2888

// Package names are compared without regard to letter case; only "NTLM" exists. The result is
// released with FreeContextBuffer.
SECURITY_STATUS QuerySecurityPackageInfoW(const SEC_WCHAR* packageName, PSecPkgInfoW* packageInfo);

// Outbound credentials only. authData is a SEC_WINNT_AUTH_IDENTITY_W or null (current logon).
SECURITY_STATUS AcquireCredentialsHandleW(const SEC_WCHAR* principal, const SEC_WCHAR* package, ULONG credentialUse,
                                          void* logonId, void* authData, SEC_GET_KEY_FN getKeyFn, void* getKeyArgument,
                                          PCredHandle credential, PTimeStamp expiry);

// First call (context null, no input token): NEGOTIATE message into the output token,
// SEC_I_CONTINUE_NEEDED, the new context in newContext. Second call (the context, the server's
// CHALLENGE as input token): AUTHENTICATE message, SEC_E_OK. With ISC_REQ_ALLOCATE_MEMORY the
// output token is allocated (release with FreeContextBuffer); otherwise a buffer smaller than
// the message gives SEC_E_BUFFER_TOO_SMALL. A malformed challenge gives SEC_E_INVALID_TOKEN.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, const SEC_WCHAR* targetName,
                                           ULONG contextReq, ULONG reserved1, ULONG targetDataRep, PSecBufferDesc input,
                                           ULONG reserved2, PCtxtHandle newContext, PSecBufferDesc output,
                                           ULONG* contextAttr, PTimeStamp expiry);

// Nothing is left to complete for this package: SEC_E_OK for a valid context.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc token);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);
SECURITY_STATUS FreeContextBuffer(void* buffer);

namespace platform {

// The credentials that stand for the current logon: the platform settings logon_domain,
// logon_user and logon_password. False, with all three empty, when logon_user is not set. The
// password is a secret: callers wipe their copy and never log it.
bool CurrentLogonCredentials(std::wstring& domain, std::wstring& user, std::wstring& password);

}  // namespace platform

namespace platform {
namespace ntlm {

// Negotiate flags (NTLMSSP_NEGOTIATE_*).
enum : uint32_t {
    kNegotiateUnicode = 0x00000001,
    kNegotiateOem = 0x00000002,
    kRequestTarget = 0x00000004,
    kNegotiateSign = 0x00000010,
    kNegotiateSeal = 0x00000020,
    kNegotiateLmKey = 0x00000080,
    kNegotiateNtlm = 0x00000200,
    kNegotiateAnonymous = 0x00000800,
    kNegotiateOemDomainSupplied = 0x00001000,
    kNegotiateOemWorkstationSupplied = 0x00002000,
    kNegotiateAlwaysSign = 0x00008000,
    kTargetTypeDomain = 0x00010000,
    kTargetTypeServer = 0x00020000,
    kNegotiateExtendedSessionSecurity = 0x00080000,
    kNegotiateIdentify = 0x00100000,
    kRequestNonNtSessionKey = 0x00400000,
    kNegotiateTargetInfo = 0x00800000,
    kNegotiateVersion = 0x02000000,
    kNegotiate128 = 0x20000000,
    kNegotiateKeyExchange = 0x40000000,
    kNegotiate56 = 0x80000000,
};

// The flags of our NEGOTIATE message.
extern const uint32_t kClientNegotiateFlags;

// AV pair identifiers (MsvAv*).
enum : uint16_t {
    kAvEol = 0,
    kAvNbComputerName = 1,
    kAvNbDomainName = 2,
    kAvDnsComputerName = 3,
    kAvDnsDomainName = 4,
    kAvDnsTreeName = 5,
    kAvFlags = 6,
    kAvTimestamp = 7,
    kAvSingleHost = 8,
    kAvTargetName = 9,
    kAvChannelBindings = 10,
};

struct AvPair {
    uint16_t id = 0;
    std::vector<uint8_t> value;
};

// A CHALLENGE message, checked: signature and type; when the flags announce target info
// (NTLMSSP_NEGOTIATE_TARGET_INFO), the field inside the message and behind the 48-byte header,
// the AV pair list well formed and ended by MsvAvEOL, MsvAvTimestamp 8 bytes and MsvAvFlags
// 4 bytes. A message longer than NTLMSP_MAX_TOKEN_SIZE is refused. The target name is not
// needed for the answer: a target name field outside the message, inside the header or
// overlapping the target info is ignored (targetNameValid false), never read.
struct Challenge {
    uint32_t flags = 0;
    uint8_t serverChallenge[8] = {};
    bool targetNameValid = false;
    std::vector<uint8_t> targetName;  // raw bytes (UTF-16LE or OEM, per the flags)
    std::vector<uint8_t> targetInfo;  // raw AV pair list, empty when none was sent
    std::vector<AvPair> avPairs;      // parsed, without the terminating MsvAvEOL
    bool hasTimestamp = false;
    uint64_t timestamp = 0;  // MsvAvTimestamp, FILETIME units
};
bool ParseChallenge(const uint8_t* data, size_t size, Challenge* out);

// Parses an AV pair list; false unless every pair fits and MsvAvEOL ends the list.
bool ParseAvPairs(const uint8_t* data, size_t size, std::vector<AvPair>* out);

// UTF-16LE bytes of wide text (one unit per wchar_t).
std::vector<uint8_t> Utf16Le(const std::wstring& text);
// Upper case as NTOWFv2 needs it (Latin, Greek and Cyrillic letters).
std::wstring UpperCase(const std::wstring& text);

// MD4(UTF-16LE(password)).
std::vector<uint8_t> NtHash(const std::wstring& password);
// HMAC_MD5(NtHash(password), UTF-16LE(UpperCase(user) + domain)).
std::vector<uint8_t> NtowfV2(const std::wstring& password, const std::wstring& user, const std::wstring& domain);
std::vector<uint8_t> HmacMd5(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);

struct V2Response {
    std::vector<uint8_t> ntProofStr;      // 16 bytes
    std::vector<uint8_t> ntResponse;      // NTProofStr followed by the client blob
    std::vector<uint8_t> lmResponse;      // 24 bytes (zeros when omitLm)
    std::vector<uint8_t> sessionBaseKey;  // 16 bytes
};
// The NTLMv2 responses for responseKeyNT (NtowfV2), the server challenge, the client
// challenge, the time (FILETIME units) and the AV pair list (with its MsvAvEOL) of the blob.
V2Response ComputeV2Response(const std::vector<uint8_t>& responseKeyNt, const uint8_t serverChallenge[8],
                             const uint8_t clientChallenge[8], uint64_t time, const std::vector<uint8_t>& avPairs,
                             bool omitLm);

// Now in FILETIME units (100 ns since 1601-01-01 UTC).
uint64_t FileTimeNow();

// Test hooks: fix the client challenge, the time and the workstation name of the messages
// made afterwards (by any thread); ClearTestHooks returns to random / current / host name.
void SetTestClientChallenge(const uint8_t challenge[8]);
void SetTestTime(uint64_t fileTime);
void SetTestWorkstation(const std::wstring& name);
void ClearTestHooks();

}  // namespace ntlm
}  // namespace platform
