/*
 * Carries out the client side of an NTLMv2 logon behind the SSPI calls. AcquireCredentialsHandleW
 * files an identity in a registry and returns a handle; the first InitializeSecurityContextW call
 * writes the NEGOTIATE message and files a context, the second parses the server's CHALLENGE and
 * writes the AUTHENTICATE message. The platform::ntlm functions do the parsing and hashing for
 * that handle layer. Two mutex-guarded singletons hold the registry and the test hooks, which can
 * pin the client challenge, time and workstation name.
 */
#include "platform/security/sspi.h"

// Must precede the Crypto++ headers: they declare the CryptoPP::Weak namespace, used below for MD4
// and MD5, only when this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hmac.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <unistd.h>

#include "platform/base/ascii.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"

namespace platform {
namespace ntlm {

// Offers Unicode and OEM text alike; the flags in the server's CHALLENGE decide which one
// BuildAuthenticate uses.
const uint32_t kClientNegotiateFlags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                       kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity | kNegotiateVersion |
                                       kNegotiate128 | kNegotiate56;

namespace {

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Version field: 6.1 build 7601, NTLM revision 15.
const uint8_t kVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 0x0F};
// Signature 8, type 4, flags 4, two 8-byte fields and the 8-byte Version.
const size_t kNegotiateSize = 40;
const size_t kAuthenticateHeader = 88;  // fixed fields, Version and MIC
// The 16 bytes from 72 to 87, the last of the fixed header.
const size_t kMicOffset = 72;
// In wide characters: 1024 of them make 2048 bytes of UTF-16, well within the 16-bit length of a
// message field.
const size_t kMaxIdentityUnits = 1024;

// The Get and Put helpers work byte by byte in little-endian order, so neither the alignment of
// the buffer nor the host's byte order matters.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// The length has 16 bits. Callers pass values read from such a length, or built here with 4 or 0
// bytes.
void AppendAvPair(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& value) {
    uint8_t head[4];
    Put16(head, id);
    Put16(head + 2, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), head, head + 4);
    Append(out, value);
}

// Test hooks.
struct Hooks {
    // Guards the fields below. A value counts only while its flag is true, so an empty workstation
    // name or a time of 0 can be pinned too.
    std::mutex lock;
    bool fixedChallenge = false;
    uint8_t challenge[8] = {};
    bool fixedTime = false;
    uint64_t time = 0;
    bool fixedWorkstation = false;
    std::wstring workstation;
};
Hooks& TheHooks() {
    static Hooks hooks;
    return hooks;
}

// One generator, seeded on first use, serves the whole process; the lock is needed because a
// Crypto++ generator must not be used by two threads at once.
void RandomBytes(uint8_t* out, size_t size) {
    static std::mutex lock;
    static CryptoPP::AutoSeededRandomPool* pool = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!pool) pool = new CryptoPP::AutoSeededRandomPool();  // lives until process exit
    pool->GenerateBlock(out, size);
}

// The hooks' lock is released before RandomBytes takes its own, so the two are not held together.
void ClientChallenge(uint8_t out[8]) {
    {
        Hooks& hooks = TheHooks();
        std::lock_guard<std::mutex> guard(hooks.lock);
        if (hooks.fixedChallenge) {
            std::memcpy(out, hooks.challenge, 8);
            return;
        }
    }
    RandomBytes(out, 8);
}

uint64_t CurrentTime() {
    Hooks& hooks = TheHooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    return hooks.fixedTime ? hooks.time : FileTimeNow();
}

// Tries the test hook, then the computer_name setting, then the host name. Only the host name is
// shortened: "build-server-0042.lan" loses its suffix, is cut to 15 characters and becomes
// "BUILD-SERVER-00". A pinned name is returned as given, without upper-casing. If the host name
// cannot be read, the result is empty.
std::wstring Workstation() {
    {
        Hooks& hooks = TheHooks();
        std::lock_guard<std::mutex> guard(hooks.lock);
        if (hooks.fixedWorkstation) return hooks.workstation;
    }
    std::string name = PlatformSetting("computer_name");
    if (name.empty()) {
        char host[256] = {};
        // The last byte is held back and stays zero, so the text ends even if a long name is cut
        // off without a NUL.
        if (gethostname(host, sizeof(host) - 1) == 0) name = host;
        size_t dot = name.find('.');
        if (dot != std::string::npos) name.resize(dot);
        if (name.size() > 15) name.resize(15);  // NetBIOS name length
    }
    return UpperCase(Utf8ToUtf16(name));
}

// OEM text: ASCII as it stands, anything else '?'.
std::vector<uint8_t> Oem(const std::wstring& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<uint8_t>(c) : '?');
    return out;
}

// The offset counts from the start of the message.
struct Field {
    uint32_t offset = 0;
    uint16_t length = 0;
};

// Reads a (Len, MaxLen, Offset) field; an empty field is valid wherever its offset points.
// A non-empty one must lie inside the message and behind the fixed header.
bool ReadField(const uint8_t* data, size_t size, size_t at, size_t headerEnd, Field* field) {
    // The 8 bytes at the field must be inside the message before this call; ParseChallenge checks
    // the size first. The field is filled even when the result is false.
    field->length = Get16(data + at);
    field->offset = Get32(data + at + 4);
    if (field->length == 0) return true;
    if (field->offset < headerEnd) return false;
    // Summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and
    // pass.
    if (static_cast<uint64_t>(field->offset) + field->length > size) return false;
    return true;
}

// The ranges are half open, so fields that merely touch, such as 48 to 60 and 60 to 80, do not
// overlap. An empty field overlaps nothing.
bool Overlap(const Field& a, const Field& b) {
    if (a.length == 0 || b.length == 0) return false;
    uint64_t aEnd = static_cast<uint64_t>(a.offset) + a.length;
    uint64_t bEnd = static_cast<uint64_t>(b.offset) + b.length;
    return a.offset < bEnd && b.offset < aEnd;
}

}  // namespace

// Writes one UTF-16 unit for each wchar_t, low byte first, so 'A' becomes 41 00. Only the low 16
// bits are kept, so characters above 0xFFFF must already be split into surrogate pairs.
std::vector<uint8_t> Utf16Le(const std::wstring& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        uint32_t unit = static_cast<uint32_t>(c) & 0xFFFF;
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
}

// Maps Latin, Greek and Cyrillic letters by range, without the process locale, and leaves other
// characters alone. One unit stays one unit, so the length is unchanged. NtowfV2 hashes the
// result, so a mapping that differs from the server's gives a different key and a failed logon.
std::wstring UpperCase(const std::wstring& text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        uint32_t u = static_cast<uint32_t>(c);
        if (u >= 'a' && u <= 'z') {
            u -= 0x20;
        } else if (u >= 0xE0 && u <= 0xFE && u != 0xF7) {
            // The excluded 0xF7 is the division sign, which has no upper case.
            u -= 0x20;
        } else if (u == 0xFF) {
            // The upper case of 0xFF lies outside Latin-1, so no fixed distance works.
            u = 0x178;
        } else if (u >= 0x100 && u <= 0x17F) {
            // Upper and lower case are neighbours here, but the parity changes between ranges:
            // 0x101 goes down to 0x100, while 0x13A goes down to 0x139. 0x131, the dotless i, is
            // left out because 0x130 is not its upper case.
            bool pairOddLower = (u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177);
            bool pairEvenLower = (u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E);
            if (pairOddLower && (u & 1) && u != 0x131) u -= 1;
            else if (pairEvenLower && !(u & 1)) u -= 1;
        } else if (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2) {
            // 0x3C2, the final sigma, is left out: 0x20 below it there is no letter.
            u -= 0x20;
        } else if (u >= 0x430 && u <= 0x44F) {
            u -= 0x20;
        } else if (u >= 0x450 && u <= 0x45F) {
            // This row sits 0x50 above its capitals: 0x451 becomes 0x401.
            u -= 0x50;
        } else if ((u >= 0x460 && u <= 0x481) || (u >= 0x48A && u <= 0x4BF) || (u >= 0x4D0 && u <= 0x52F)) {
            // Even codes are capitals and odd ones their small letters: 0x4D1 becomes 0x4D0.
            if (u & 1) u -= 1;
        }
        c = static_cast<wchar_t>(u);
    }
    return out;
}

// The MD4 digest of the password as UTF-16LE. The converted bytes are the password in clear, so
// they are wiped before returning.
std::vector<uint8_t> NtHash(const std::wstring& password) {
    std::vector<uint8_t> bytes = Utf16Le(password);
    std::vector<uint8_t> digest(CryptoPP::Weak::MD4::DIGESTSIZE);
    CryptoPP::Weak::MD4 md4;
    md4.CalculateDigest(digest.data(), bytes.data(), bytes.size());
    CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size());
    return digest;
}

std::vector<uint8_t> HmacMd5(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    CryptoPP::HMAC<CryptoPP::Weak::MD5> mac(key.data(), key.size());
    std::vector<uint8_t> digest(mac.DigestSize());
    mac.CalculateDigest(digest.data(), data.data(), data.size());
    return digest;
}

// Only the user name is upper-cased; the domain is hashed as it was given. The NT hash can stand
// in for the password in this scheme, so it is wiped here, and the caller has to wipe the returned
// key.
std::vector<uint8_t> NtowfV2(const std::wstring& password, const std::wstring& user, const std::wstring& domain) {
    std::vector<uint8_t> hash = NtHash(password);
    std::vector<uint8_t> result = HmacMd5(hash, Utf16Le(UpperCase(user) + domain));
    CryptoPP::SecureWipeBuffer(hash.data(), hash.size());
    return result;
}

// The proof is the HMAC of the server challenge followed by the client blob, and the NT response
// is the proof followed by that blob. The server gets the blob in clear, so it can repeat the
// calculation with its own copy of the key.
V2Response ComputeV2Response(const std::vector<uint8_t>& responseKeyNt, const uint8_t serverChallenge[8],
                             const uint8_t clientChallenge[8], uint64_t time, const std::vector<uint8_t>& avPairs,
                             bool omitLm) {
    // The client blob: versions 1 and 1, 6 zero bytes, time, client challenge, 4 zero bytes,
    // the AV pairs, 4 zero bytes.
    std::vector<uint8_t> temp(28, 0);
    temp[0] = 1;
    temp[1] = 1;
    // Time fills bytes 8 to 15 and the challenge 16 to 23; bytes 24 to 27 stay zero, so the pairs
    // start at 28.
    Put64(&temp[8], time);
    std::memcpy(&temp[16], clientChallenge, 8);
    Append(temp, avPairs);
    temp.insert(temp.end(), 4, 0);

    // Sized once for both parts. Built as an 8-byte vector and grown, it makes GCC 12 at -O2/-O3
    // warn (-Warray-bounds) about the move of the elements after the insert position, none here,
    // in vector::insert's reallocating path: a false positive that pragmas at this line do not
    // silence, as the warning is placed in the library's header.
    std::vector<uint8_t> proofInput;
    proofInput.reserve(8 + temp.size());
    proofInput.assign(serverChallenge, serverChallenge + 8);
    Append(proofInput, temp);

    V2Response r;
    r.ntProofStr = HmacMd5(responseKeyNt, proofInput);
    r.ntResponse = r.ntProofStr;
    Append(r.ntResponse, temp);
    if (omitLm) {
        // Zeros keep the field at the 24 bytes of a real LM response, which is a 16-byte HMAC plus
        // the 8-byte client challenge.
        r.lmResponse.assign(24, 0);
    } else {
        std::vector<uint8_t> lmInput(serverChallenge, serverChallenge + 8);
        lmInput.insert(lmInput.end(), clientChallenge, clientChallenge + 8);
        r.lmResponse = HmacMd5(responseKeyNt, lmInput);
        r.lmResponse.insert(r.lmResponse.end(), clientChallenge, clientChallenge + 8);
    }
    // Derived from the proof alone, and needed by BuildAuthenticate as the key of the MIC.
    r.sessionBaseKey = HmacMd5(responseKeyNt, r.ntProofStr);
    return r;
}

// Each pair is a 2-byte id, a 2-byte length and the value. The list must end with an MsvAvEOL pair
// of length 0, which is not stored in out. On failure out keeps the pairs read so far.
bool ParseAvPairs(const uint8_t* data, size_t size, std::vector<AvPair>* out) {
    out->clear();
    size_t pos = 0;
    while (true) {
        // pos does not pass size, because each length is checked before it is added, so this
        // subtraction cannot wrap.
        if (size - pos < 4) return false;  // no room for a pair header: MsvAvEOL missing
        uint16_t id = Get16(data + pos);
        uint16_t len = Get16(data + pos + 2);
        pos += 4;
        if (len > size - pos) return false;
        // Bytes behind the terminator are not looked at.
        if (id == kAvEol) return len == 0;
        // These two lengths are enforced here so that ParseChallenge can read 8 bytes and
        // BuildAuthenticate 4 without checking again.
        if (id == kAvTimestamp && len != 8) return false;
        if (id == kAvFlags && len != 4) return false;
        AvPair pair;
        pair.id = id;
        pair.value.assign(data + pos, data + pos + len);
        out->push_back(std::move(pair));
        pos += len;
    }
}

// Takes a message of type 2. The first 32 bytes are required, and out may be partly filled when
// the result is false.
bool ParseChallenge(const uint8_t* data, size_t size, Challenge* out) {
    *out = Challenge();
    if (!data || size < 32 || size > NTLMSP_MAX_TOKEN_SIZE) return false;
    if (std::memcmp(data, kSignature, 8) != 0 || Get32(data + 8) != 2) return false;
    out->flags = Get32(data + 20);
    std::memcpy(out->serverChallenge, data + 24, 8);

    // The target info goes into our answer: it must be present in full and well formed when the
    // server announces it, and is not read otherwise.
    const bool hasTargetInfo = (out->flags & kNegotiateTargetInfo) != 0;
    // The target info field occupies bytes 40 to 47, so with it the payload cannot start before
    // 48.
    const size_t headerEnd = hasTargetInfo ? 48 : 32;
    Field targetInfo;
    if (hasTargetInfo) {
        if (size < 48 || !ReadField(data, size, 40, headerEnd, &targetInfo)) return false;
        if (targetInfo.length > 0) {
            out->targetInfo.assign(data + targetInfo.offset, data + targetInfo.offset + targetInfo.length);
            if (!ParseAvPairs(out->targetInfo.data(), out->targetInfo.size(), &out->avPairs)) return false;
            for (const AvPair& pair : out->avPairs) {
                if (pair.id == kAvTimestamp) {
                    // If the timestamp is repeated, the last one wins. Its presence makes
                    // BuildAuthenticate reuse the server's time and send a MIC.
                    out->hasTimestamp = true;
                    out->timestamp = Get64(pair.value.data());
                }
            }
        }
    }

    // The target name is informational (the answer does not use it): a field that points
    // outside the message, into the header or into the target info is ignored, never read.
    Field targetName;
    // With Unicode an odd byte count cannot be whole units, so such a name is skipped too. A name
    // that is skipped does not fail the parse; targetNameValid just stays false.
    if (ReadField(data, size, 12, headerEnd, &targetName) && !Overlap(targetName, targetInfo) &&
        !((out->flags & kNegotiateUnicode) && (targetName.length & 1))) {
        out->targetName.assign(data + targetName.offset, data + targetName.offset + targetName.length);
        out->targetNameValid = true;
    }
    return true;
}

uint64_t FileTimeNow() {
    using namespace std::chrono;
    // FILETIME counts steps of 100 ns, hence the division.
    const uint64_t unix100ns =
        static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
    // The constant is the distance from 1601, where FILETIME starts, to 1970 in those steps. One
    // second after the Unix epoch gives 116444736010000000.
    return unix100ns + 116444736000000000ull;
}

void SetTestClientChallenge(const uint8_t challenge[8]) {
    Hooks& hooks = TheHooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    hooks.fixedChallenge = true;
    std::memcpy(hooks.challenge, challenge, 8);
}

void SetTestTime(uint64_t fileTime) {
    Hooks& hooks = TheHooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    hooks.fixedTime = true;
    hooks.time = fileTime;
}

void SetTestWorkstation(const std::wstring& name) {
    Hooks& hooks = TheHooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    hooks.fixedWorkstation = true;
    hooks.workstation = name;
}

void ClearTestHooks() {
    Hooks& hooks = TheHooks();
    std::lock_guard<std::mutex> guard(hooks.lock);
    // The pinned challenge and time may stay in memory, since they are ignored once their flags
    // are false.
    hooks.fixedChallenge = hooks.fixedTime = hooks.fixedWorkstation = false;
    hooks.workstation.clear();
}

}  // namespace ntlm
}  // namespace platform

namespace {

using namespace platform::ntlm;

// The tag goes into the upper half of a handle, so a context handle passed as a credential, or the
// reverse, is refused before any lookup. Where ULONG_PTR has 32 bits the cast keeps the last four
// letters, which still differ.
const ULONG_PTR kCredentialTag = static_cast<ULONG_PTR>(0x4E544C4D43524544ull);  // "NTLMCRED"
const ULONG_PTR kContextTag = static_cast<ULONG_PTR>(0x4E544C4D43545854ull);     // "NTLMCTXT"

// Wide text whose memory is wiped when it goes away.
struct Secret {
    std::wstring text;
    Secret() = default;
    explicit Secret(std::wstring value) : text(std::move(value)) {}
    // Not copyable, so that passing a Secret around cannot leave further copies of the text
    // behind.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() {
        // The length is given in characters, as the wipe is typed by its pointer.
        if (!text.empty()) CryptoPP::SecureWipeBuffer(&text[0], text.size());
    }
};

// Filled before AddHandle and not changed afterwards, which lets contexts read it without the
// registry's lock.
struct Credential {
    std::wstring user;
    std::wstring domain;
    Secret password;
};

// A context moves forward once, after its AUTHENTICATE message has been delivered.
enum class Stage { NegotiateSent, Done };

struct Context {
    // Shared ownership: the credential handle may be freed between the two calls and the logon can
    // still finish.
    std::shared_ptr<Credential> credential;
    Stage stage = Stage::NegotiateSent;
    // The exact bytes sent, kept because the MIC covers them.
    std::vector<uint8_t> negotiate;
};

// One counter serves both tables, so a credential and a context do not share an id. The lock
// guards the counter and the maps, not the objects in them.
struct Registry {
    std::mutex lock;
    ULONG_PTR next = 1;
    std::map<ULONG_PTR, std::shared_ptr<Credential>> credentials;
    std::map<ULONG_PTR, std::shared_ptr<Context>> contexts;
};
Registry& TheRegistry() {
    static Registry* registry = new Registry();  // outlives static destructors of callers
    return *registry;
}

bool IsNtlm(const SEC_WCHAR* name) { return name && platform::AsciiEqualNoCase(name, L"NTLM"); }

// The object of a handle made by AddHandle with the same table and tag; null for anything else.
template <class T>
std::shared_ptr<T> FindHandle(std::map<ULONG_PTR, std::shared_ptr<T>> Registry::*table, ULONG_PTR tag,
                              const SecHandle* handle) {
    if (!handle || handle->dwUpper != tag) return nullptr;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto& objects = reg.*table;
    auto it = objects.find(handle->dwLower);
    // The copied shared_ptr keeps the object alive after the lock is released, even if another
    // thread removes the handle meanwhile.
    return it == objects.end() ? nullptr : it->second;
}

// Files the object under a new id and makes the handle (id, tag) for it.
template <class T>
void AddHandle(std::map<ULONG_PTR, std::shared_ptr<T>> Registry::*table, ULONG_PTR tag, std::shared_ptr<T> object,
               SecHandle* handle) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Ids start at 1 and count up without reuse, so a handle that was removed does not come to
    // name a later object.
    const ULONG_PTR id = reg.next++;
    (reg.*table)[id] = std::move(object);
    handle->dwLower = id;
    handle->dwUpper = tag;
}

// Drops the object of a handle (released outside the lock); false for an unknown handle.
template <class T>
bool RemoveHandle(std::map<ULONG_PTR, std::shared_ptr<T>> Registry::*table, ULONG_PTR tag, const SecHandle* handle) {
    if (!handle || handle->dwUpper != tag) return false;
    Registry& reg = TheRegistry();
    // Declared outside the locked scope, so that destroying the object, which for a credential
    // wipes the password, does not hold up other threads.
    std::shared_ptr<T> doomed;
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        auto& objects = reg.*table;
        auto it = objects.find(handle->dwLower);
        if (it == objects.end()) return false;
        doomed = std::move(it->second);
        objects.erase(it);
    }
    return true;
}

std::shared_ptr<Credential> FindCredential(PCredHandle handle) {
    return FindHandle(&Registry::credentials, kCredentialTag, handle);
}

std::shared_ptr<Context> FindContext(PCtxtHandle handle) {
    return FindHandle(&Registry::contexts, kContextTag, handle);
}

// The largest positive 64-bit time, 0x7FFFFFFFFFFFFFFF, stands for no expiry.
void SetNeverExpires(PTimeStamp expiry) {
    if (expiry) {
        expiry->u.LowPart = 0xFFFFFFFFu;
        expiry->u.HighPart = 0x7FFFFFFF;
    }
}

// Returns the first token buffer. The attribute bits are masked off, so a token marked read-only,
// for example, is still recognised.
PSecBuffer FindToken(PSecBufferDesc desc) {
    if (!desc || desc->ulVersion != SECBUFFER_VERSION || !desc->pBuffers) return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; ++i) {
        if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_TOKEN) return &desc->pBuffers[i];
    }
    return nullptr;
}

// Delivers a message in one of two ways. With ISC_REQ_ALLOCATE_MEMORY it allocates the buffer,
// which the caller owns and releases with FreeContextBuffer. Otherwise cbBuffer is the capacity of
// the caller's buffer on entry and the message length on success; a buffer that is too small is
// left untouched.
SECURITY_STATUS WriteToken(PSecBufferDesc output, ULONG contextReq, const std::vector<uint8_t>& message) {
    PSecBuffer token = FindToken(output);
    if (!token) return SEC_E_INVALID_TOKEN;
    if (contextReq & ISC_REQ_ALLOCATE_MEMORY) {
        void* memory = std::malloc(message.size());
        if (!memory) return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(memory, message.data(), message.size());
        token->pvBuffer = memory;
        token->cbBuffer = static_cast<ULONG>(message.size());
        return SEC_E_OK;
    }
    if (!token->pvBuffer || token->cbBuffer < message.size()) return SEC_E_BUFFER_TOO_SMALL;
    std::memcpy(token->pvBuffer, message.data(), message.size());
    token->cbBuffer = static_cast<ULONG>(message.size());
    return SEC_E_OK;
}

std::vector<uint8_t> BuildNegotiate() {
    std::vector<uint8_t> m(kNegotiateSize, 0);
    // The eighth byte copied is the literal's own NUL, which belongs to the signature.
    std::memcpy(&m[0], "NTLMSSP", 8);
    Put32(&m[8], 1);
    Put32(&m[12], kClientNegotiateFlags);
    // Domain and workstation: empty, pointing at the end of the message.
    Put32(&m[20], kNegotiateSize);
    // Both fields keep a length of 0; only their offsets, at 20 and 28, are set.
    Put32(&m[28], kNegotiateSize);
    std::memcpy(&m[32], kVersion, 8);
    return m;
}

// The AUTHENTICATE message for a parsed challenge; false when a field would not fit.
bool BuildAuthenticate(const Credential& cred, const Context& ctx, const std::vector<uint8_t>& challengeBytes,
                       const Challenge& ch, std::vector<uint8_t>* out) {
    const bool unicode = (ch.flags & kNegotiateUnicode) != 0;
    // Flags the server sets outside this list are dropped, so the answer does not confirm anything
    // this client does not handle.
    const uint32_t keep = kNegotiateUnicode | kRequestTarget | kNegotiateNtlm | kNegotiateAlwaysSign |
                          kTargetTypeDomain | kTargetTypeServer | kNegotiateExtendedSessionSecurity |
                          kNegotiateTargetInfo | kNegotiateVersion | kNegotiate128 | kNegotiate56;
    uint32_t flags = (ch.flags & keep) | kNegotiateNtlm;
    if (!unicode) flags |= kNegotiateOem;

    uint8_t clientChallenge[8];
    ClientChallenge(clientChallenge);
    // A timestamp from the server switches three things together: its time goes into the blob, a
    // MIC is sent and the LM response is zeroed.
    const bool useMic = ch.hasTimestamp;
    const uint64_t time = ch.hasTimestamp ? ch.timestamp : CurrentTime();

    // The blob's AV pairs: the server's, MsvAvFlags with the MIC bit when a MIC is sent, EOL.
    std::vector<uint8_t> avPairs;
    bool flagsWritten = false;
    for (const AvPair& pair : ch.avPairs) {
        if (pair.id == kAvFlags && useMic) {
            std::vector<uint8_t> value = pair.value;
            // The bit is added to the server's value, so its other bits survive: 0x1 becomes 0x3.
            Put32(value.data(), Get32(value.data()) | 0x2);
            AppendAvPair(avPairs, kAvFlags, value);
            flagsWritten = true;
        } else {
            AppendAvPair(avPairs, pair.id, pair.value);
        }
    }
    // The server sent no flags pair, so one is added, ahead of the terminator that ends the list.
    if (useMic && !flagsWritten) {
        std::vector<uint8_t> value(4, 0);
        Put32(value.data(), 0x2);
        AppendAvPair(avPairs, kAvFlags, value);
    }
    // ParseAvPairs does not store the terminator, so it has to be written again.
    AppendAvPair(avPairs, kAvEol, {});

    std::vector<uint8_t> key = NtowfV2(cred.password.text, cred.user, cred.domain);
    V2Response r = ComputeV2Response(key, ch.serverChallenge, clientChallenge, time, avPairs, useMic);
    // The key is of no further use once the response exists, so it is wiped before the steps that
    // can fail.
    CryptoPP::SecureWipeBuffer(key.data(), key.size());

    std::vector<uint8_t> domain = unicode ? Utf16Le(cred.domain) : Oem(cred.domain);
    std::vector<uint8_t> user = unicode ? Utf16Le(cred.user) : Oem(cred.user);
    std::wstring ws = Workstation();
    std::vector<uint8_t> workstation = unicode ? Utf16Le(ws) : Oem(ws);

    std::vector<uint8_t> m(kAuthenticateHeader, 0);
    std::memcpy(&m[0], "NTLMSSP", 8);
    Put32(&m[8], 3);
    // Writes the length twice (Len and MaxLen) and the offset, then appends the bytes. The offset
    // is the message size before the append: a 10-byte domain starts at 88 and the user name at
    // 98. Positions are given as indexes because the append may move the vector's storage.
    auto payload = [&m](size_t fieldAt, const std::vector<uint8_t>& bytes) {
        if (bytes.size() > 0xFFFF) return false;
        Put16(&m[fieldAt], static_cast<uint16_t>(bytes.size()));
        Put16(&m[fieldAt + 2], static_cast<uint16_t>(bytes.size()));
        Put32(&m[fieldAt + 4], static_cast<uint32_t>(m.size()));
        Append(m, bytes);
        return true;
    };
    // The call order sets the order of the data, while the first argument sets the header slot.
    // The slot at 52 is for an encrypted session key and stays empty, as no key is exchanged.
    if (!payload(28, domain) || !payload(36, user) || !payload(44, workstation) || !payload(12, r.lmResponse) ||
        !payload(20, r.ntResponse) || !payload(52, {})) {
        CryptoPP::SecureWipeBuffer(r.sessionBaseKey.data(), r.sessionBaseKey.size());
        return false;
    }
    Put32(&m[60], flags);
    // Without the flag these 8 bytes stay zero, but the header keeps its length, so the offsets
    // already written remain right.
    if (flags & kNegotiateVersion) std::memcpy(&m[64], kVersion, 8);
    if (useMic) {
        // MIC over all three messages, with the MIC field zero; ExportedSessionKey is the
        // session base key (no key exchange).
        std::vector<uint8_t> all = ctx.negotiate;
        Append(all, challengeBytes);
        Append(all, m);
        // Must come last: the hash covers the complete message with zeros in the MIC field, so a
        // later change to any byte would make the server's check fail.
        std::vector<uint8_t> mic = HmacMd5(r.sessionBaseKey, all);
        std::memcpy(&m[kMicOffset], mic.data(), 16);
    }
    CryptoPP::SecureWipeBuffer(r.sessionBaseKey.data(), r.sessionBaseKey.size());
    *out = std::move(m);
    return true;
}

}  // namespace

// The structure and its two strings share one allocation, in that order, so a single
// FreeContextBuffer call releases them all.
SECURITY_STATUS QuerySecurityPackageInfoW(const SEC_WCHAR* packageName, PSecPkgInfoW* packageInfo) {
    if (!packageInfo) return SEC_E_INVALID_PARAMETER;
    *packageInfo = nullptr;
    if (!IsNtlm(packageName)) return SEC_E_SECPKG_NOT_FOUND;
    static const wchar_t name[] = L"NTLM";
    static const wchar_t comment[] = L"NTLM Security Package";
    const size_t size = sizeof(SecPkgInfoW) + sizeof(name) + sizeof(comment);
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (!block) return SEC_E_INSUFFICIENT_MEMORY;
    auto* info = new (block) SecPkgInfoW();
    info->fCapabilities = SECPKG_FLAG_TOKEN_ONLY | SECPKG_FLAG_CONNECTION | SECPKG_FLAG_MULTI_REQUIRED;
    info->wVersion = 1;
    info->wRPCID = 10;  // RPC_C_AUTHN_WINNT
    // The same limit that ParseChallenge puts on an incoming message.
    info->cbMaxToken = NTLMSP_MAX_TOKEN_SIZE;
    info->Name = reinterpret_cast<SEC_WCHAR*>(block + sizeof(SecPkgInfoW));
    std::memcpy(info->Name, name, sizeof(name));
    info->Comment = reinterpret_cast<SEC_WCHAR*>(block + sizeof(SecPkgInfoW) + sizeof(name));
    std::memcpy(info->Comment, comment, sizeof(comment));
    *packageInfo = info;
    return SEC_E_OK;
}

namespace platform {

// A user name is required; an empty domain or password is accepted. The outputs are cleared first,
// so they are empty on failure.
bool CurrentLogonCredentials(std::wstring& domain, std::wstring& user, std::wstring& password) {
    domain.clear();
    user.clear();
    password.clear();
    const std::string name = PlatformSetting("logon_user");
    if (name.empty()) return false;
    user = Utf8ToUtf16(name);
    domain = Utf8ToUtf16(PlatformSetting("logon_domain"));
    std::string secret = PlatformSetting("logon_password");
    password = Utf8ToUtf16(secret);
    // Wipes the UTF-8 form held here; the converted password belongs to the caller, which keeps it
    // in a Secret.
    if (!secret.empty()) CryptoPP::SecureWipeBuffer(&secret[0], secret.size());
    return true;
}

}  // namespace platform

SECURITY_STATUS AcquireCredentialsHandleW(const SEC_WCHAR* /*principal*/, const SEC_WCHAR* package, ULONG credentialUse,
                                          void* /*logonId*/, void* authData, SEC_GET_KEY_FN /*getKeyFn*/,
                                          void* /*getKeyArgument*/, PCredHandle credential, PTimeStamp expiry) {
    if (!credential) return SEC_E_INVALID_PARAMETER;
    // Done before the other checks, so that after a failure the caller does not hold a stale
    // handle.
    SecInvalidateHandle(credential);
    if (!IsNtlm(package)) return SEC_E_SECPKG_NOT_FOUND;
    if (!(credentialUse & SECPKG_CRED_OUTBOUND)) return SEC_E_UNSUPPORTED_FUNCTION;

    auto cred = std::make_shared<Credential>();
    const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData);
    // An identity without a user name is treated like no identity: the current logon is used.
    if (identity && identity->User) {
        if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNKNOWN_CREDENTIALS;
        // Lengths are in wide characters and the text need not be terminated. A user name is
        // required, while domain and password may be empty.
        if (identity->UserLength == 0 || identity->UserLength > kMaxIdentityUnits ||
            identity->DomainLength > kMaxIdentityUnits || identity->PasswordLength > kMaxIdentityUnits)
            return SEC_E_UNKNOWN_CREDENTIALS;
        cred->user.assign(identity->User, identity->UserLength);
        if (identity->Domain) cred->domain.assign(identity->Domain, identity->DomainLength);
        if (identity->Password) cred->password.text.assign(identity->Password, identity->PasswordLength);
    } else {
        // The current logon.
        if (!platform::CurrentLogonCredentials(cred->domain, cred->user, cred->password.text))
            return SEC_E_NO_CREDENTIALS;
        if (cred->user.size() > kMaxIdentityUnits || cred->domain.size() > kMaxIdentityUnits ||
            cred->password.text.size() > kMaxIdentityUnits)
            return SEC_E_NO_CREDENTIALS;
    }

    AddHandle(&Registry::credentials, kCredentialTag, cred, credential);
    SetNeverExpires(expiry);
    return SEC_E_OK;
}

// Runs the two steps of the logon, told apart by context: null starts a new one, a handle
// continues it. The second step takes the credential from the context and ignores the credential
// argument.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, const SEC_WCHAR* /*targetName*/,
                                           ULONG contextReq, ULONG /*reserved1*/, ULONG /*targetDataRep*/,
                                           PSecBufferDesc input, ULONG /*reserved2*/, PCtxtHandle newContext,
                                           PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry) {
    const ULONG unsupported = ISC_REQ_DELEGATE | ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT |
                              ISC_REQ_CONFIDENTIALITY | ISC_REQ_USE_DCE_STYLE | ISC_REQ_DATAGRAM | ISC_REQ_INTEGRITY |
                              ISC_REQ_PROMPT_FOR_CREDS;
    // Such requests are refused instead of ignored, so a caller cannot go on believing it has,
    // say, message integrity.
    if (contextReq & unsupported) return SEC_E_UNSUPPORTED_FUNCTION;
    if (contextAttr) *contextAttr = contextReq & (ISC_REQ_CONNECTION | ISC_REQ_ALLOCATE_MEMORY);

    if (!context) {
        // First call: the NEGOTIATE message.
        std::shared_ptr<Credential> cred = FindCredential(credential);
        if (!cred) return SEC_E_INVALID_HANDLE;
        if (!newContext) return SEC_E_INVALID_PARAMETER;
        auto ctx = std::make_shared<Context>();
        ctx->credential = cred;
        ctx->negotiate = BuildNegotiate();
        // Written before the context is filed, so a failure here leaves nothing in the registry to
        // clean up.
        SECURITY_STATUS status = WriteToken(output, contextReq, ctx->negotiate);
        if (status != SEC_E_OK) return status;
        AddHandle(&Registry::contexts, kContextTag, ctx, newContext);
        SetNeverExpires(expiry);
        return SEC_I_CONTINUE_NEEDED;
    }

    std::shared_ptr<Context> ctx = FindContext(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    if (ctx->stage != Stage::NegotiateSent) return SEC_E_OUT_OF_SEQUENCE;
    PSecBuffer token = FindToken(input);
    if (!token || !token->pvBuffer || token->cbBuffer == 0) return SEC_E_INVALID_TOKEN;
    const auto* bytes = static_cast<const uint8_t*>(token->pvBuffer);
    Challenge challenge;
    if (!ParseChallenge(bytes, token->cbBuffer, &challenge)) return SEC_E_INVALID_TOKEN;
    // Kept exactly as received, because the MIC is calculated over these bytes and not over the
    // parsed form.
    std::vector<uint8_t> challengeBytes(bytes, bytes + token->cbBuffer);
    std::vector<uint8_t> message;
    if (!BuildAuthenticate(*ctx->credential, *ctx, challengeBytes, challenge, &message)) return SEC_E_INVALID_TOKEN;
    SECURITY_STATUS status = WriteToken(output, contextReq, message);
    if (status != SEC_E_OK) return status;
    // Advanced only after the token is written, so a caller told SEC_E_BUFFER_TOO_SMALL can repeat
    // the call with a larger buffer. After success a further call gets SEC_E_OUT_OF_SEQUENCE.
    ctx->stage = Stage::Done;
    // Both handles then name the same context, so deleting one makes the other invalid.
    if (newContext && newContext != context) *newContext = *context;
    SetNeverExpires(expiry);
    return SEC_E_OK;
}

// The second InitializeSecurityContextW call already delivers a finished token, so all that
// remains is to check the handle.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc /*token*/) {
    return FindContext(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
    return RemoveHandle(&Registry::contexts, kContextTag, context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// Contexts already started keep their reference; the password is wiped when the last one lets go.
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
    return RemoveHandle(&Registry::credentials, kCredentialTag, credential) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// Pairs with the malloc calls in WriteToken and QuerySecurityPackageInfoW; a null pointer is
// accepted and does nothing.
SECURITY_STATUS FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}
