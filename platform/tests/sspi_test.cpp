/*
 * Checks the NTLM client at three levels: the response calculations, the parsing of a server's
 * challenge, and the whole exchange through the SSPI calls. MakeChallenge plays the server,
 * Handshake runs the two client steps and returns both messages, and FieldBytes cuts single fields
 * out of the last one. The results are compared with a published example, with values recomputed
 * in the test, and with impacket run in Python where it is installed. The environment and the test
 * hooks outlive a single test, so the fixture clears them. Tests that compare exact response bytes
 * must first pin the client challenge and the time.
 */
#include "platform/security/sspi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/utf.h"
#include "tests/support/missing_peer.h"

namespace {

using namespace platform::ntlm;
using Bytes = std::vector<uint8_t>;

// Writes the high half of the byte first, so 0x4e becomes "4e"; the digits are lower case like
// those in the expected strings.
std::string ToHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Little-endian, as NTLM messages are: 0x0102 is stored as 02 01. The vector must already reach
// past at + 1, since indexing does not grow it.
void Put16(Bytes& m, size_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const Bytes& m, size_t at) { return static_cast<uint16_t>(m[at] | (m[at + 1] << 8)); }
// The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
// shifted by 24 would land in the sign bit.
uint32_t Get32(const Bytes& m, size_t at) {
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}

// A pair is a two-byte id, a two-byte value length and the value. "Domain" is 12 bytes in UTF-16,
// so its pair takes 16; an empty value leaves just the 4-byte head, which is how the end marker is
// built.
Bytes AvPairBytes(uint16_t id, const Bytes& value) {
    Bytes out(4);
    Put16(out, 0, id);
    Put16(out, 2, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The server AV pairs of the worked example: NetBIOS domain "Domain", computer "Server".
Bytes ExampleTargetInfo() {
    // The list comes to 16 + 16 + 4 = 36 bytes. The order of the pairs matters, because the list
    // goes unchanged into the blob that the expected proof covers.
    Bytes info = AvPairBytes(kAvNbDomainName, Utf16Le(L"Domain"));
    Bytes server = AvPairBytes(kAvNbComputerName, Utf16Le(L"Server"));
    info.insert(info.end(), server.begin(), server.end());
    Bytes eol = AvPairBytes(kAvEol, {});
    info.insert(info.end(), eol.begin(), eol.end());
    return info;
}

// Fixed so the responses can be reproduced; MakeChallenge puts it into each message it builds.
const uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// The NTLMv2 response of the published example: the proof, then the blob with its target info.
const char kExampleNtResponse[] =
    "68cd0ab851e51c96aabc927bebef6a1c"
    "0101000000000000"
    "0000000000000000"
    "aaaaaaaaaaaaaaaa"
    "00000000"
    "02000c0044006f006d00610069006e00"
    "01000c00530065007200760065007200"
    "00000000"
    "00000000";

// A CHALLENGE message: 48-byte header, then the target name and the target info.
Bytes MakeChallenge(const Bytes& targetName, const Bytes& targetInfo,
                    uint32_t flags = kNegotiateUnicode | kNegotiateNtlm | kTargetTypeServer | kNegotiateTargetInfo |
                                     kNegotiateExtendedSessionSecurity) {
    // Field positions: signature 0, type 8, name length 12 and offset 16, flags 20, server
    // challenge 24, info length 40 and offset 44. Bytes 32 to 39 are not written and stay zero.
    Bytes m(48, 0);
    // Eight bytes are copied from a seven-letter literal, so the terminating zero is part of the
    // signature.
    std::memcpy(&m[0], "NTLMSSP", 8);
    Put32(m, 8, 2);
    Put16(m, 12, static_cast<uint16_t>(targetName.size()));
    Put16(m, 14, static_cast<uint16_t>(targetName.size()));
    Put32(m, 16, 48);
    Put32(m, 20, flags);
    std::memcpy(&m[24], kServerChallenge, 8);
    Put16(m, 40, static_cast<uint16_t>(targetInfo.size()));
    Put16(m, 42, static_cast<uint16_t>(targetInfo.size()));
    // The info follows the name directly. With "Domain" (12 bytes) it starts at 60, and with the
    // 36-byte example info the whole message is 96 bytes.
    Put32(m, 44, static_cast<uint32_t>(48 + targetName.size()));
    m.insert(m.end(), targetName.begin(), targetName.end());
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

// Gives the test a known start: no hooks and no logon settings, so neither an earlier test nor the
// environment of the person running it can supply credentials.
class SspiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearTestHooks();
        unsetenv("ORVO_LOGON_USER");
        unsetenv("ORVO_LOGON_DOMAIN");
        unsetenv("ORVO_LOGON_PASSWORD");
    }
    void TearDown() override { ClearTestHooks(); }

    // Pins the three inputs that would otherwise differ between runs or machines: client
    // challenge, time and workstation name. Time 0 is the one used by the published example.
    static void FixHooks(uint64_t time = 0) {
        SetTestClientChallenge(kClientChallenge);
        SetTestTime(time);
        SetTestWorkstation(L"COMPUTER");
    }

    // The lengths count UTF-16 characters without the terminator, not bytes. The identity only
    // points into the three strings, which live until this returns.
    static CredHandle Acquire(const std::wstring& user, const std::wstring& domain, const std::wstring& password) {
        SEC_WINNT_AUTH_IDENTITY_W id = {};
        id.User = user.c_str();
        id.UserLength = static_cast<ULONG>(user.size());
        id.Domain = domain.c_str();
        id.DomainLength = static_cast<ULONG>(domain.size());
        id.Password = password.c_str();
        id.PasswordLength = static_cast<ULONG>(password.size());
        id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        CredHandle cred;
        TimeStamp expiry;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(SEC_E_OK, AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr,
                                                      nullptr, &cred, &expiry));
        return cred;
    }

    // Runs both steps; returns the NEGOTIATE and AUTHENTICATE messages.
    static SECURITY_STATUS Handshake(CredHandle& cred, const Bytes& challenge, Bytes* negotiate, Bytes* authenticate) {
        CtxtHandle ctx;
        Bytes out(NTLMSP_MAX_TOKEN_SIZE);
        // cbBuffer works both ways: the capacity going in, the length of the token coming out.
        SecBuffer outBuf = {static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
        ULONG attrs = 0;
        TimeStamp expiry;
        // The first step has no context and no input token; it creates the context that the second
        // call continues.
        SECURITY_STATUS s = InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_CONNECTION, 0, 0, nullptr, 0,
                                                       &ctx, &outDesc, &attrs, &expiry);
        if (s != SEC_I_CONTINUE_NEEDED) return s;
        // Copied out now because the second step writes into the same buffer.
        negotiate->assign(out.begin(), out.begin() + outBuf.cbBuffer);

        // The buffer descriptor wants a writable pointer, so the const challenge is copied first.
        Bytes in = challenge;
        SecBuffer inBuf = {static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuf};
        // The first step left the length of its own message here. Without restoring the capacity,
        // the second step would be told it has room for only that many bytes.
        outBuf.cbBuffer = static_cast<ULONG>(out.size());
        s = InitializeSecurityContextW(&cred, &ctx, nullptr, 0, 0, 0, &inDesc, 0, &ctx, &outDesc, &attrs, &expiry);
        // Left untouched on failure, so a caller can check that a refused challenge produced no
        // message.
        if (s == SEC_E_OK) authenticate->assign(out.begin(), out.begin() + outBuf.cbBuffer);
        // Runs after success and failure alike, since the context exists in both cases once the
        // first step has succeeded.
        EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&ctx));
        return s;
    }
};

// Describes where a variable-length part of a message lies; the offset counts from the start of
// the message.
struct Field {
    uint16_t length;
    uint32_t offset;
};
// The descriptor takes 8 bytes: length, maximum length, then offset. The maximum at + 2 is skipped
// here and checked by the layout test.
Field ReadField(const Bytes& m, size_t at) { return {Get16(m, at), Get32(m, at + 4)}; }
// The range is not checked against the message, so this is meant for messages the client has built
// itself.
Bytes FieldBytes(const Bytes& m, size_t at) {
    Field f = ReadField(m, at);
    return Bytes(m.begin() + f.offset, m.begin() + f.offset + f.length);
}

// The worked example of the NTLMv2 authentication section of the protocol documentation.
TEST_F(SspiTest, NtlmV2MatchesPublishedExample) {
    Bytes key = NtowfV2(L"Password", L"User", L"Domain");
    EXPECT_EQ("0c868a403bfd7a93a3001ef22ef02e3f", ToHex(key));
    // Challenges and time are passed in directly, so this test needs none of the hooks.
    V2Response r = ComputeV2Response(key, kServerChallenge, kClientChallenge, 0, ExampleTargetInfo(), false);
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c", ToHex(r.ntProofStr));
    // The LMv2 response is 24 bytes: a 16-byte proof followed by the client challenge, seen here
    // as the trailing run of aa.
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", ToHex(r.lmResponse));
    EXPECT_EQ("8de40ccadbc14a82f15cb0ad0de95ca3", ToHex(r.sessionBaseKey));
    // The full response begins with the same 16 bytes as the proof checked above and continues
    // with the blob.
    EXPECT_EQ(kExampleNtResponse, ToHex(r.ntResponse));
}

TEST_F(SspiTest, PackageInfo) {
    for (const wchar_t* name : {L"NTLM", L"ntlm", L"Ntlm"}) {
        PSecPkgInfoW info = nullptr;
        ASSERT_EQ(SEC_E_OK, QuerySecurityPackageInfoW(name, &info)) << platform::Utf16ToUtf8(name);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(2888u, info->cbMaxToken);
        EXPECT_EQ(std::wstring(L"NTLM"), info->Name);
        // The information block is allocated by the query, so each successful round has to give it
        // back.
        EXPECT_EQ(SEC_E_OK, FreeContextBuffer(info));
    }
    for (const wchar_t* name : {L"Negotiate", L"Kerberos", L"NTLMX", L""}) {
        // Starts as a non-null dummy, to show that a failed query resets the pointer instead of
        // leaving it alone.
        PSecPkgInfoW info = reinterpret_cast<PSecPkgInfoW>(1);
        EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, QuerySecurityPackageInfoW(name, &info));
        EXPECT_EQ(nullptr, info);
    }
}

TEST_F(SspiTest, CurrentLogonCredentialsAreTheLogonSettings) {
    // Filled beforehand so the check below proves that a refused call empties all three strings;
    // their concatenation is empty only if each of them is.
    std::wstring domain = L"x", user = L"x", password = L"x";
    EXPECT_FALSE(platform::CurrentLogonCredentials(domain, user, password));
    EXPECT_EQ(L"", domain + user + password);
    setenv("ORVO_LOGON_DOMAIN", "CORP", 1);
    setenv("ORVO_LOGON_PASSWORD", "s3cret", 1);
    EXPECT_FALSE(platform::CurrentLogonCredentials(domain, user, password));  // no user
    // The bytes d0 b8 decode to U+0438, the first letter expected below, so the setting is read as
    // UTF-8 and not byte by byte.
    setenv("ORVO_LOGON_USER", "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd", 1);         // UTF-8 settings
    ASSERT_TRUE(platform::CurrentLogonCredentials(domain, user, password));
    EXPECT_EQ(L"CORP", domain);
    EXPECT_EQ(L"\u0438\u0432\u0430\u043d", user);
    EXPECT_EQ(L"s3cret", password);
}

TEST_F(SspiTest, CredentialsOfTheCurrentLogonComeFromTheSettings) {
    CredHandle cred;
    TimeStamp expiry;
    // A null identity asks for the current logon. SetUp removed the settings, so there is no user
    // and the request is refused.
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                                              nullptr, nullptr, &cred, &expiry));
    EXPECT_FALSE(SecIsValidHandle(&cred));

    setenv("ORVO_LOGON_USER", "alice", 1);
    setenv("ORVO_LOGON_DOMAIN", "CORP", 1);
    setenv("ORVO_LOGON_PASSWORD", "s3cret", 1);
    ASSERT_EQ(SEC_E_OK, AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                  nullptr, &cred, &expiry));
    EXPECT_TRUE(SecIsValidHandle(&cred));
    FixHooks();
    Bytes negotiate, auth;
    ASSERT_EQ(SEC_E_OK, Handshake(cred, MakeChallenge({}, ExampleTargetInfo()), &negotiate, &auth));
    // Offsets 36 and 28 are the user and domain descriptors in the AUTHENTICATE message; both
    // names travel as UTF-16 here.
    EXPECT_EQ(Utf16Le(L"alice"), FieldBytes(auth, 36));
    EXPECT_EQ(Utf16Le(L"CORP"), FieldBytes(auth, 28));
    // The proof was made with the configured password.
    Bytes nt = FieldBytes(auth, 20);
    Bytes proof(nt.begin(), nt.begin() + 16);
    Bytes temp(nt.begin() + 16, nt.end());
    // The proof is an HMAC over the server challenge followed by the blob, which is whatever comes
    // after the first 16 bytes of the response.
    Bytes input(kServerChallenge, kServerChallenge + 8);
    input.insert(input.end(), temp.begin(), temp.end());
    // The password itself is not in the message, so the test recomputes the proof from the
    // expected one; a different password would give another key and another proof.
    EXPECT_EQ(proof, HmacMd5(NtowfV2(L"s3cret", L"alice", L"CORP"), input));
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&cred));
}

TEST_F(SspiTest, CredentialRequestsRefused) {
    CredHandle cred;
    TimeStamp expiry;
    std::wstring user = L"u";
    // One character of user name, with domain and password null and of length 0. Only the ANSI
    // flag makes this identity unacceptable, as the later success with the same names shows.
    SEC_WINNT_AUTH_IDENTITY_W id = {user.c_str(), 1, nullptr, 0, nullptr, 0, SEC_WINNT_AUTH_IDENTITY_ANSI};
    EXPECT_EQ(SEC_E_UNKNOWN_CREDENTIALS, AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, &id,
                                                                   nullptr, nullptr, &cred, &expiry));
    // From here on the identity is good, so the next two refusals come from the direction and from
    // the package name.
    id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION, AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_INBOUND, nullptr, &id,
                                                                    nullptr, nullptr, &cred, &expiry));
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, AcquireCredentialsHandleW(nullptr, L"Kerberos", SECPKG_CRED_OUTBOUND, nullptr,
                                                                &id, nullptr, nullptr, &cred, &expiry));
    // Null domain and password: accepted as empty.
    ASSERT_EQ(SEC_E_OK, AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr,
                                                  nullptr, &cred, &expiry));
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&cred));
    // The first call invalidated the handle, so freeing it twice is reported as an error.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&cred));
}

TEST_F(SspiTest, NegotiateMessageBytes) {
    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    CtxtHandle ctx;
    Bytes out(NTLMSP_MAX_TOKEN_SIZE);
    SecBuffer outBuf = {static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    TimeStamp expiry;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_CONNECTION, 0, 0,
                                                                nullptr, 0, &ctx, &outDesc, &attrs, &expiry));
    EXPECT_EQ(ISC_RET_CONNECTION, attrs & ISC_RET_CONNECTION);
    // 40 bytes: signature 8, type 4, flags 4, two empty field descriptors of 8 each, version 8.
    ASSERT_EQ(40u, outBuf.cbBuffer);
    // Numbers are little-endian: 078208a2 is the flag value 0xa2088207, and b11d is 0x1db1 = 7601.
    // The two empty fields carry offset 0x28 = 40, the end of the message.
    EXPECT_EQ(
        "4e544c4d53535000"   // "NTLMSSP\0"
        "01000000"           // NEGOTIATE
        "078208a2"           // unicode, OEM, request target, NTLM, always sign, ESS,
                             // version, 128, 56
        "0000000028000000"   // domain: empty
        "0000000028000000"   // workstation: empty
        "0601b11d0000000f",  // version 6.1.7601, revision 15
        ToHex(out.data(), outBuf.cbBuffer));
    EXPECT_EQ(SEC_E_OK, CompleteAuthToken(&ctx, &outDesc));
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&ctx));
    // Once deleted, the context handle is refused by both calls.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&ctx));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, CompleteAuthToken(&ctx, &outDesc));
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&cred));
}

TEST_F(SspiTest, AuthenticateMessageLayout) {
    FixHooks();
    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    Bytes challenge = MakeChallenge(Utf16Le(L"Domain"), ExampleTargetInfo());
    Bytes negotiate, auth;
    ASSERT_EQ(SEC_E_OK, Handshake(cred, challenge, &negotiate, &auth));
    // The header runs to 88: six descriptors from 12 to 60, flags at 60, version at 64 and the
    // 16-byte MIC at 72.
    ASSERT_GE(auth.size(), 88u);
    EXPECT_EQ(0, std::memcmp(auth.data(), "NTLMSSP\0", 8));
    EXPECT_EQ(3u, Get32(auth, 8));

    // Every payload field lies behind the 88-byte header, inside the message, without overlap.
    std::vector<Field> fields;
    // In order: LM response, NT response, domain, user, workstation and session key.
    for (size_t at : {12, 20, 28, 36, 44, 52}) {
        Field f = ReadField(auth, at);
        EXPECT_EQ(f.length, Get16(auth, at + 2)) << at;  // MaxLen == Len
        // An empty field covers no bytes, so its offset is not held to the limits below.
        if (f.length == 0) continue;
        EXPECT_GE(f.offset, 88u) << at;
        EXPECT_LE(f.offset + f.length, auth.size()) << at;
        // Two fields are apart when either one ends at or before the start of the other. Each
        // field is compared with all non-empty ones seen before it.
        for (const Field& g : fields)
            EXPECT_TRUE(f.offset >= g.offset + g.length || g.offset >= f.offset + f.length) << at;
        fields.push_back(f);
    }
    EXPECT_EQ(Utf16Le(L"Domain"), FieldBytes(auth, 28));
    EXPECT_EQ(Utf16Le(L"User"), FieldBytes(auth, 36));
    EXPECT_EQ(Utf16Le(L"COMPUTER"), FieldBytes(auth, 44));
    EXPECT_EQ(0u, ReadField(auth, 52).length);  // no key exchange
    // With the hooks fixed and the same names, the message must carry exactly the responses of the
    // published example.
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", ToHex(FieldBytes(auth, 12)));
    EXPECT_EQ(kExampleNtResponse, ToHex(FieldBytes(auth, 20)));
    const uint32_t flags = Get32(auth, 60);
    EXPECT_TRUE(flags & kNegotiateUnicode);
    EXPECT_TRUE(flags & kNegotiateNtlm);
    EXPECT_FALSE(flags & kNegotiateOem);
    EXPECT_FALSE(flags & kNegotiateKeyExchange);
    // The challenge held no timestamp, so the MIC bytes stay zero; the test with a server
    // timestamp covers the other case.
    EXPECT_EQ(Bytes(16, 0), Bytes(auth.begin() + 72, auth.begin() + 88));  // no MIC
}

TEST_F(SspiTest, OemChallengeGetsOemNames) {
    FixHooks();
    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    // These flags replace the default set completely: no Unicode, so the client has to fall back
    // to OEM names.
    Bytes challenge = MakeChallenge({}, ExampleTargetInfo(), kNegotiateOem | kNegotiateNtlm | kNegotiateTargetInfo);
    Bytes negotiate, auth;
    ASSERT_EQ(SEC_E_OK, Handshake(cred, challenge, &negotiate, &auth));
    // One byte per character: "User" takes 4 bytes here instead of the 8 it needs in UTF-16.
    EXPECT_EQ(Bytes({'U', 's', 'e', 'r'}), FieldBytes(auth, 36));
    EXPECT_EQ(Bytes({'D', 'o', 'm', 'a', 'i', 'n'}), FieldBytes(auth, 28));
    EXPECT_TRUE(Get32(auth, 60) & kNegotiateOem);
    EXPECT_FALSE(Get32(auth, 60) & kNegotiateUnicode);
    // The proof is the same as with Unicode names: NTOWFv2 always works on UTF-16.
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c", ToHex(FieldBytes(auth, 20)).substr(0, 32));
}

TEST_F(SspiTest, ServerTimestampIsUsedAndMicComputed) {
    const uint64_t serverTime = 0x01d9a1b2c3d4e5f6ull;
    // Deliberately different from the server's time, so the check on the blob can tell which of
    // the two was used.
    FixHooks(/*time=*/0x0102030405060708ull);
    Bytes ts(8);
    // Lowest byte first, so the pair's value starts f6 e5 d4.
    for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(serverTime >> (8 * i));
    Bytes info = AvPairBytes(kAvNbComputerName, Utf16Le(L"Server"));
    Bytes tsPair = AvPairBytes(kAvTimestamp, ts);
    info.insert(info.end(), tsPair.begin(), tsPair.end());
    Bytes eol = AvPairBytes(kAvEol, {});
    info.insert(info.end(), eol.begin(), eol.end());
    Bytes challenge = MakeChallenge({}, info);

    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    Bytes negotiate, auth;
    ASSERT_EQ(SEC_E_OK, Handshake(cred, challenge, &negotiate, &auth));
    // When the server sends a timestamp, the LM field keeps its 24 bytes but holds only zeros.
    EXPECT_EQ(Bytes(24, 0), FieldBytes(auth, 12));  // no LMv2 response
    Bytes nt = FieldBytes(auth, 20);
    // 44 is where the AV pairs start: the 16-byte proof, then 28 fixed bytes of the blob (8 of
    // version and padding, 8 of time, 8 of client challenge, 4 reserved).
    ASSERT_GT(nt.size(), 44u);
    EXPECT_EQ(ts, Bytes(nt.begin() + 24, nt.begin() + 32));  // the server's time, not ours
    // The blob's AV pairs: the server's, then MsvAvFlags with the MIC bit, then EOL.
    Bytes expectedPairs = AvPairBytes(kAvNbComputerName, Utf16Le(L"Server"));
    expectedPairs.insert(expectedPairs.end(), tsPair.begin(), tsPair.end());
    Bytes flagsPair = AvPairBytes(kAvFlags, {2, 0, 0, 0});
    expectedPairs.insert(expectedPairs.end(), flagsPair.begin(), flagsPair.end());
    expectedPairs.insert(expectedPairs.end(), eol.begin(), eol.end());
    // The blob ends with four more bytes after the pairs, so these are left out of the comparison.
    EXPECT_EQ(expectedPairs, Bytes(nt.begin() + 44, nt.end() - 4));

    // MIC = HMAC_MD5(session key, NEGOTIATE | CHALLENGE | AUTHENTICATE with a zero MIC).
    Bytes key = NtowfV2(L"Password", L"User", L"Domain");
    Bytes proof(nt.begin(), nt.begin() + 16);
    // No key is exchanged, so the session base key, an HMAC of the proof, is also the key of the
    // MIC.
    Bytes sessionKey = HmacMd5(key, proof);
    Bytes zeroed = auth;
    // The MIC lies inside the message it protects, so it is computed with its own 16 bytes set to
    // zero; the test has to put them back to zero first.
    std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
    // The order is fixed: the three messages are joined as they were exchanged, with the challenge
    // exactly as the server sent it.
    Bytes all = negotiate;
    all.insert(all.end(), challenge.begin(), challenge.end());
    all.insert(all.end(), zeroed.begin(), zeroed.end());
    EXPECT_EQ(HmacMd5(sessionKey, all), Bytes(auth.begin() + 72, auth.begin() + 88));
}

TEST_F(SspiTest, ChallengeParsing) {
    const Bytes name = Utf16Le(L"Domain");
    const Bytes info = ExampleTargetInfo();
    // The reference message is 48 + 12 + 36 = 96 bytes; the cases further down change copies of
    // it.
    const Bytes good = MakeChallenge(name, info);
    Challenge ch;
    ASSERT_TRUE(ParseChallenge(good.data(), good.size(), &ch));
    EXPECT_EQ(name, ch.targetName);
    EXPECT_EQ(info, ch.targetInfo);
    // Domain and server name only: the end marker closes the list and is not counted as a pair.
    ASSERT_EQ(2u, ch.avPairs.size());
    EXPECT_EQ(kAvNbDomainName, ch.avPairs[0].id);
    EXPECT_FALSE(ch.hasTimestamp);
    EXPECT_EQ(0, std::memcmp(ch.serverChallenge, kServerChallenge, 8));

    EXPECT_TRUE(ch.targetNameValid);

    // The 32-byte short form, without target info.
    Bytes shortForm(good.begin(), good.begin() + 32);
    // The name descriptor was copied along with the first 32 bytes, but the name it points to was
    // not, so its length is cleared.
    Put16(shortForm, 12, 0);
    Put32(shortForm, 20, kNegotiateUnicode | kNegotiateNtlm);
    ASSERT_TRUE(ParseChallenge(shortForm.data(), shortForm.size(), &ch));
    // The same Challenge object was filled by the previous parse, so this also shows that old
    // results are dropped.
    EXPECT_TRUE(ch.targetInfo.empty());
    // Announced target info that the message cannot hold.
    Put32(shortForm, 20, kNegotiateUnicode | kNegotiateNtlm | kNegotiateTargetInfo);
    // The info descriptor would lie at 40, beyond the 32 bytes present. Setting the flag makes it
    // required, so the message is refused.
    EXPECT_FALSE(ParseChallenge(shortForm.data(), shortForm.size(), &ch));

    // A target name field pointing nowhere (as some proxies send it) is ignored, not read; the
    // target info field is not read without its flag.
    Bytes loose(40, 0);
    std::memcpy(&loose[0], "NTLMSSP", 8);
    Put32(loose, 8, 2);
    // A 9-byte name is announced at an offset far beyond the 49 bytes the message will have.
    Put16(loose, 12, 9);
    Put16(loose, 14, 9);
    Put32(loose, 16, 0xAAAAAAAEu);
    Put32(loose, 20, 0xA2088207u);
    const char workgroup[] = "WORKGROUP";
    // Copies the nine letters without the terminating zero, so they stand at 40, where the info
    // descriptor would be if the flags announced one.
    loose.insert(loose.end(), workgroup, workgroup + 9);
    ASSERT_TRUE(ParseChallenge(loose.data(), loose.size(), &ch));
    EXPECT_FALSE(ch.targetNameValid);
    EXPECT_TRUE(ch.targetName.empty());
    EXPECT_TRUE(ch.targetInfo.empty());

    // One named change applied to a copy of the good message; the name is printed when the check
    // fails.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // Target name fields that cannot be read: the name is left out, the message accepted.
    const std::vector<Case> unreadableName = {
        {"name past the end", [](Bytes& m) { Put16(m, 12, static_cast<uint16_t>(m.size())); }},
        {"name offset past the end", [](Bytes& m) { Put32(m, 16, 0xFFFFFFF0u); }},
        {"name inside the header", [](Bytes& m) { Put32(m, 16, 20); }},
        {"name overlaps info", [](Bytes& m) { Put16(m, 12, Get16(m, 12) + 2); }},
        {"odd Unicode name", [](Bytes& m) { Put16(m, 12, 5); }},
    };
    // A fresh copy for each case keeps the changes apart. In the overlap case the name length goes
    // from 12 to 14, so it would end at 62 while the info starts at 60; in the odd case 5 bytes
    // would cut a UTF-16 character in half.
    for (const Case& c : unreadableName) {
        Bytes m = good;
        c.change(m);
        ASSERT_TRUE(ParseChallenge(m.data(), m.size(), &ch)) << c.what;
        EXPECT_FALSE(ch.targetNameValid) << c.what;
        EXPECT_TRUE(ch.targetName.empty()) << c.what;
        // An unreadable name must not affect the info, which is needed for the response.
        EXPECT_EQ(info, ch.targetInfo) << c.what;
    }

    // Each of these must refuse the whole message. With 37 bytes the info would end at 97 of 96.
    // From 0xFFFFFFFF, adding 36 in 32 bits gives 35, so a plain sum would look in range. Moved to
    // 50, the info starts inside "Domain" and reads the letter m as a length of 109, more than is
    // left in the list.
    const std::vector<Case> bad = {
        {"signature", [](Bytes& m) { m[0] = 'X'; }},
        {"message type", [](Bytes& m) { Put32(m, 8, 3); }},
        {"info past the end", [](Bytes& m) { Put16(m, 40, Get16(m, 40) + 1); }},
        {"info offset wraps", [](Bytes& m) { Put32(m, 44, 0xFFFFFFFFu); }},
        {"info inside the header", [](Bytes& m) { Put32(m, 44, 40); }},
        {"info overlaps the name: the info is still checked in full", [](Bytes& m) { Put32(m, 44, 50); }},
        {"no EOL", [](Bytes& m) { Put16(m, 40, Get16(m, 40) - 4); }},
        {"AV pair longer than the list", [](Bytes& m) { Put16(m, 48 + 12 + 2, 200); }},
        {"EOL with a length", [](Bytes& m) { Put16(m, m.size() - 2, 1); }},
        {"truncated below 32 bytes", [](Bytes& m) { m.resize(31); }},
        {"truncated inside the payload", [](Bytes& m) { m.resize(m.size() - 1); }},
        {"oversized message", [](Bytes& m) { m.resize(NTLMSP_MAX_TOKEN_SIZE + 1); }},
    };
    for (const Case& c : bad) {
        Bytes m = good;
        c.change(m);
        EXPECT_FALSE(ParseChallenge(m.data(), m.size(), &ch)) << c.what;
    }

    // Every prefix that cuts a field short is refused.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ParseChallenge(good.data(), n, &ch)) << n;

    // A timestamp of the wrong size, and one of the right size.
    Bytes tsBad = AvPairBytes(kAvTimestamp, Bytes(7, 1));
    Bytes eol = AvPairBytes(kAvEol, {});
    tsBad.insert(tsBad.end(), eol.begin(), eol.end());
    Bytes m = MakeChallenge({}, tsBad);
    EXPECT_FALSE(ParseChallenge(m.data(), m.size(), &ch));
    // Eight bytes are the right size; with the lowest byte first, 1 to 8 read as
    // 0x0807060504030201.
    Bytes tsGood = AvPairBytes(kAvTimestamp, {1, 2, 3, 4, 5, 6, 7, 8});
    tsGood.insert(tsGood.end(), eol.begin(), eol.end());
    m = MakeChallenge({}, tsGood);
    ASSERT_TRUE(ParseChallenge(m.data(), m.size(), &ch));
    EXPECT_TRUE(ch.hasTimestamp);
    EXPECT_EQ(0x0807060504030201ull, ch.timestamp);
}

TEST_F(SspiTest, MalformedChallengeFailsTheContext) {
    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    Bytes bad = MakeChallenge({}, ExampleTargetInfo());
    // The message is 48 + 36 = 84 bytes long, so an info length of 500 points well past its end.
    Put16(bad, 40, 500);
    Bytes negotiate, auth;
    // The first step does not see the challenge and succeeds; the error comes from the second
    // step.
    EXPECT_EQ(SEC_E_INVALID_TOKEN, Handshake(cred, bad, &negotiate, &auth));
    EXPECT_TRUE(auth.empty());
}

TEST_F(SspiTest, ContextSequenceAndBuffers) {
    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    CtxtHandle ctx;
    ULONG attrs;
    TimeStamp expiry;
    // Output buffer too small for the NEGOTIATE message.
    uint8_t small[10];
    // Room for 10 bytes, while the message needs 40.
    SecBuffer outBuf = {sizeof(small), SECBUFFER_TOKEN, small};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
    EXPECT_EQ(SEC_E_BUFFER_TOO_SMALL, InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_CONNECTION, 0, 0,
                                                                 nullptr, 0, &ctx, &outDesc, &attrs, &expiry));
    // Sealing is not provided.
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_CONFIDENTIALITY, 0, 0, nullptr, 0, &ctx,
                                         &outDesc, &attrs, &expiry));
    // Handle values that no call in this test has given out.
    CredHandle bogus = {12345, 678};
    EXPECT_EQ(SEC_E_INVALID_HANDLE, InitializeSecurityContextW(&bogus, nullptr, nullptr, 0, 0, 0, nullptr, 0, &ctx,
                                                               &outDesc, &attrs, &expiry));

    // Allocated output.
    SecBuffer allocBuf = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc allocDesc = {SECBUFFER_VERSION, 1, &allocBuf};
    // With ISC_REQ_ALLOCATE_MEMORY the call supplies the buffer itself, so the test passes a null
    // pointer and frees the result with FreeContextBuffer.
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED,
              InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_CONNECTION | ISC_REQ_ALLOCATE_MEMORY, 0, 0,
                                         nullptr, 0, &ctx, &allocDesc, &attrs, &expiry));
    EXPECT_EQ(40u, allocBuf.cbBuffer);
    ASSERT_NE(nullptr, allocBuf.pvBuffer);
    EXPECT_EQ(SEC_E_OK, FreeContextBuffer(allocBuf.pvBuffer));

    // Freeing the credentials does not break a running context.
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&cred));
    Bytes challenge = MakeChallenge({}, ExampleTargetInfo());
    SecBuffer inBuf = {static_cast<ULONG>(challenge.size()), SECBUFFER_TOKEN, challenge.data()};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuf};
    // No input token.
    SecBufferDesc emptyDesc = {SECBUFFER_VERSION, 0, nullptr};
    // Set back to empty, because it still holds the pointer that was just freed.
    allocBuf = {0, SECBUFFER_TOKEN, nullptr};
    // The missing token is refused without using up the context: the next call, with the same
    // handle and a real token, succeeds.
    EXPECT_EQ(SEC_E_INVALID_TOKEN, InitializeSecurityContextW(&cred, &ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0,
                                                              &emptyDesc, 0, &ctx, &allocDesc, &attrs, &expiry));
    ASSERT_EQ(SEC_E_OK, InitializeSecurityContextW(&cred, &ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0, &inDesc, 0,
                                                   &ctx, &allocDesc, &attrs, &expiry));
    ASSERT_NE(nullptr, allocBuf.pvBuffer);
    // Longer than the bare 88-byte header, since names and responses follow it.
    EXPECT_GT(allocBuf.cbBuffer, 88u);
    FreeContextBuffer(allocBuf.pvBuffer);
    // A finished context takes no further token.
    EXPECT_EQ(SEC_E_OUT_OF_SEQUENCE, InitializeSecurityContextW(&cred, &ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0,
                                                                &inDesc, 0, &ctx, &allocDesc, &attrs, &expiry));
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&ctx));
}

TEST_F(SspiTest, ClientChallengeIsRandomWithoutTheHook) {
    CredHandle cred = Acquire(L"User", L"Domain", L"Password");
    Bytes challenge = MakeChallenge({}, ExampleTargetInfo());
    std::vector<Bytes> seen;
    // No hook is set here, so both rounds draw their own client challenge; everything else they
    // are given is the same.
    for (int i = 0; i < 2; ++i) {
        Bytes negotiate, auth;
        ASSERT_EQ(SEC_E_OK, Handshake(cred, challenge, &negotiate, &auth));
        Bytes nt = FieldBytes(auth, 20);
        // The client challenge sits at 32 in the NT response: 16 bytes of proof, 8 of version and
        // padding, 8 of time.
        seen.emplace_back(nt.begin() + 32, nt.begin() + 40);
    }
    EXPECT_NE(seen[0], seen[1]);
    FreeCredentialsHandle(&cred);
}

TEST_F(SspiTest, ConcurrentHandshakes) {
    Bytes challenge = MakeChallenge({}, ExampleTargetInfo());
    std::vector<std::thread> threads;
    // One counter for each thread; as no two threads write the same element, no lock is needed.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing t; the rest is
        // shared by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The user name differs between threads, so state leaking from one handshake into
                // another would show up as the wrong name.
                CredHandle cred = Acquire(L"User" + std::to_wstring(t), L"D", L"P");
                Bytes negotiate, auth;
                if (Handshake(cred, challenge, &negotiate, &auth) == SEC_E_OK &&
                    FieldBytes(auth, 36) == Utf16Le(L"User" + std::to_wstring(t)))
                    ++ok[t];
                FreeCredentialsHandle(&cred);
            }
        });
    }
    // The counters may be read only after all threads have finished.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(20, ok[t]) << t;
}

// Runs the Debian python3 with impacket; "" when it is not available.
std::string RunImpacket(const std::string& script, const std::vector<std::string>& args) {
    // An empty result stands for "cannot run" here and below, and the callers treat it as a
    // missing peer and not as a wrong answer.
    if (access("/usr/bin/python3", X_OK) != 0) return "";
    std::string dir = "/tmp/orvo-ntlm-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy with its own
    // terminating zero.
    std::vector<char> buf(dir.begin(), dir.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    std::string path = std::string(buf.data()) + "/check.py";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return "";
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string cmd = "/usr/bin/python3 '" + path + "'";
    // Single quotes keep spaces and characters such as the ! in a password from the shell; an
    // argument must therefore not contain a single quote itself.
    for (const std::string& a : args) cmd += " '" + a + "'";  // hex or plain ASCII/UTF-8 words
    // Error output is joined to the normal output, so a Python import error reaches the caller as
    // text it can search for.
    cmd += " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), p)) > 0) out.append(chunk, n);
        pclose(p);
    }
    // The script goes first, because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(buf.data());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Takes user, password, domain and then three hex strings, in that order. It prints the key, both
// responses and the session key as hex on one line, or NOIMPACKET when the module cannot be
// imported.
const char kImpacketScript[] = R"PY(
import sys
try:
    from impacket import ntlm
except ImportError:
    print("NOIMPACKET"); sys.exit(0)
user, password, domain = sys.argv[1], sys.argv[2], sys.argv[3]
server_challenge = bytes.fromhex(sys.argv[4])
client_challenge = bytes.fromhex(sys.argv[5])
av_pairs = bytes.fromhex(sys.argv[6])
ntlm.TEST_CASE = True  # take the AV pairs as they stand, time zero
key = ntlm.NTOWFv2(user, password, domain)
nt, lm, session = ntlm.computeResponseNTLMv2(0, server_challenge, client_challenge, av_pairs,
                                             domain, user, password)
print(key.hex(), nt.hex(), lm.hex(), session.hex())
)PY";

TEST_F(SspiTest, NtlmV2AgreesWithImpacket) {
    // Order as the script expects it: user, password, domain. Acquire below takes the domain
    // before the password, so the fields are passed by name.
    struct Input {
        std::wstring user, password, domain;
    };
    const std::vector<Input> inputs = {
        {L"User", L"Password", L"Domain"},
        {L"proxyuser", L"", L""},
        {L"Mixed.Case-User", L"p@ss w0rd!", L"corp.example"},
        // Cyrillic names and password exercise the upper-casing and UTF-16.
        {L"\u0438\u0432\u0430\u043d", L"\u043f\u0430\u0440\u043e\u043b\u044c1", L"\u0434\u043e\u043c\u0435\u043d"},
    };
    FixHooks(0);
    const uint8_t client[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    // Replaces the challenge that FixHooks has just set, so this comparison does not rest on the
    // eight equal bytes of the published example.
    SetTestClientChallenge(client);
    for (const Input& in : inputs) {
        CredHandle cred = Acquire(in.user, in.domain, in.password);
        Bytes challenge = MakeChallenge({}, ExampleTargetInfo());
        Bytes negotiate, auth;
        ASSERT_EQ(SEC_E_OK, Handshake(cred, challenge, &negotiate, &auth));
        FreeCredentialsHandle(&cred);
        Bytes nt = FieldBytes(auth, 20);
        Bytes lm = FieldBytes(auth, 12);
        Bytes key = NtowfV2(in.password, in.user, in.domain);
        // The session key is recomputed from the proof, the first 16 bytes of the response,
        // because the message does not carry it.
        Bytes session = HmacMd5(key, Bytes(nt.begin(), nt.begin() + 16));

        std::string out =
            RunImpacket(kImpacketScript, {platform::Utf16ToUtf8(in.user), platform::Utf16ToUtf8(in.password),
                                          platform::Utf16ToUtf8(in.domain), ToHex(kServerChallenge, 8),
                                          ToHex(client, 8), ToHex(ExampleTargetInfo())});
        // The macro is given the name of what is missing, or an empty string when impacket has
        // answered.
        ORVO_REQUIRE_PEER(out.empty() || out == "NOIMPACKET" ? "python3 with python3-impacket" : "");
        // Built with the same order and single spaces as the script's print, so one string
        // comparison covers all four values.
        EXPECT_EQ(ToHex(key) + " " + ToHex(nt) + " " + ToHex(lm) + " " + ToHex(session), out)
            << platform::Utf16ToUtf8(in.user);
    }
}

// With a server timestamp the blob carries our AV pairs; impacket recomputes NTProofStr and the
// session key from the blob we sent.
const char kImpacketBlobScript[] = R"PY(
import sys
from impacket import ntlm
user, password, domain = sys.argv[1], sys.argv[2], sys.argv[3]
server_challenge = bytes.fromhex(sys.argv[4])
blob = bytes.fromhex(sys.argv[5])
key = ntlm.NTOWFv2(user, password, domain)
proof = ntlm.hmac_md5(key, server_challenge + blob)
print(proof.hex(), ntlm.hmac_md5(key, proof).hex())
)PY";

TEST_F(SspiTest, TimestampedResponseAgreesWithImpacket) {
    // The client challenge and workstation are pinned as well, but the script takes the time from
    // the blob it is given.
    FixHooks(0);
    Bytes info = AvPairBytes(kAvNbComputerName, Utf16Le(L"PROXY"));
    Bytes ts = AvPairBytes(kAvTimestamp, {0x00, 0x80, 0x3e, 0xd5, 0xde, 0xb1, 0x9d, 0x01});
    Bytes eol = AvPairBytes(kAvEol, {});
    info.insert(info.end(), ts.begin(), ts.end());
    info.insert(info.end(), eol.begin(), eol.end());
    CredHandle cred = Acquire(L"alice", L"CORP", L"secret");
    Bytes negotiate, auth;
    ASSERT_EQ(SEC_E_OK, Handshake(cred, MakeChallenge({}, info), &negotiate, &auth));
    FreeCredentialsHandle(&cred);
    Bytes nt = FieldBytes(auth, 20);
    Bytes proof(nt.begin(), nt.begin() + 16);
    // The script gets the blob without the proof in front, so it has to arrive at the proof on its
    // own.
    Bytes blob(nt.begin() + 16, nt.end());
    std::string out =
        RunImpacket(kImpacketBlobScript, {"alice", "secret", "CORP", ToHex(kServerChallenge, 8), ToHex(blob)});
    // This script does not catch a failed import, so the absence of impacket shows as Python's "No
    // module" message in the output.
    ORVO_REQUIRE_PEER(out.empty() || out.find("No module") != std::string::npos ? "python3 with python3-impacket" : "");
    Bytes session = HmacMd5(NtowfV2(L"secret", L"alice", L"CORP"), proof);
    // Agreement here means both sides derive the same proof and session key from a blob that
    // includes the pairs the client added.
    EXPECT_EQ(ToHex(proof) + " " + ToHex(session), out);
}

// impacket parses the messages and checks the proof and the MIC on its own.
const char kImpacketMessageScript[] = R"PY(
import sys
from impacket import ntlm
user, password, domain = sys.argv[1], sys.argv[2], sys.argv[3]
negotiate, challenge, auth = (bytes.fromhex(a) for a in sys.argv[4:7])
n = ntlm.NTLMAuthNegotiate()
n.fromString(negotiate)
c = ntlm.NTLMAuthChallenge()
c.fromString(challenge)
a = ntlm.NTLMAuthChallengeResponse()
a.fromString(auth)
key = ntlm.NTOWFv2(user, password, domain)
nt = a['ntlm']
proof_ok = ntlm.hmac_md5(key, c['challenge'] + nt[16:]) == nt[:16]
session = ntlm.hmac_md5(key, nt[:16])
zeroed = auth[:72] + b'\0' * 16 + auth[88:]
mic_ok = ntlm.hmac_md5(session, negotiate + challenge + zeroed) == auth[72:88]
print(a['user_name'].decode('utf-16le'), a['domain_name'].decode('utf-16le'),
      a['host_name'].decode('utf-16le'), proof_ok, mic_ok,
      'ntlm' if n['flags'] & ntlm.NTLMSSP_NEGOTIATE_NTLM else 'no-ntlm')
)PY";

TEST_F(SspiTest, MessagesParseWithImpacket) {
    // Only the workstation name is fixed, since it is printed; the client challenge may be random
    // because the script reads what it needs from the messages.
    SetTestWorkstation(L"WS01");
    Bytes info = AvPairBytes(kAvNbComputerName, Utf16Le(L"PROXY"));
    // The timestamp is what makes the client compute a MIC, so without this pair the second check
    // of the script could not succeed.
    Bytes ts = AvPairBytes(kAvTimestamp, {0x00, 0x80, 0x3e, 0xd5, 0xde, 0xb1, 0x9d, 0x01});
    Bytes eol = AvPairBytes(kAvEol, {});
    info.insert(info.end(), ts.begin(), ts.end());
    info.insert(info.end(), eol.begin(), eol.end());
    const Bytes challenge = MakeChallenge(Utf16Le(L"CORP"), info);
    CredHandle cred = Acquire(L"alice", L"CORP", L"secret");
    Bytes negotiate, auth;
    ASSERT_EQ(SEC_E_OK, Handshake(cred, challenge, &negotiate, &auth));
    FreeCredentialsHandle(&cred);
    // All three messages go in whole, because the MIC covers every one of them.
    std::string out = RunImpacket(kImpacketMessageScript,
                                  {"alice", "secret", "CORP", ToHex(negotiate), ToHex(challenge), ToHex(auth)});
    ORVO_REQUIRE_PEER(out.empty() || out.find("No module") != std::string::npos ? "python3 with python3-impacket" : "");
    // User, domain and workstation as impacket decodes them, then the proof check, the MIC check
    // and the NTLM flag of the first message.
    EXPECT_EQ("alice CORP WS01 True True ntlm", out);
}

TEST(NtlmUpperCase, LettersOfTheCommonScripts) {
    // Digits and punctuation have no upper case and must pass through unchanged.
    EXPECT_EQ(std::wstring(L"ABC-XYZ_09"), UpperCase(L"abc-xyz_09"));
    // The first four letters move down by 0x20, the last by 0x50 (U+0451 to U+0401), so one fixed
    // distance for Cyrillic would not do.
    EXPECT_EQ(std::wstring(L"\u0418\u0412\u0410\u041d\u0401"), UpperCase(L"\u0438\u0432\u0430\u043d\u0451"));
    // The division sign U+00F7 lies among the small letters but must stay as it is, and U+00FF
    // becomes U+0178, outside the Latin-1 range, so this block needs two exceptions.
    EXPECT_EQ(std::wstring(L"\u00c0\u00de\u00f7\u0178"), UpperCase(L"\u00e0\u00fe\u00f7\u00ff"));
    EXPECT_EQ(std::wstring(L"\u0391\u03a9"), UpperCase(L"\u03b1\u03c9"));
}

}  // namespace
