#pragma once
// A scripted NTLMv2 peer for the tests of both HTTP clients: it offers NTLM (and Basic), answers
// a NEGOTIATE message with a fixed CHALLENGE and accepts an AUTHENTICATE message only when its
// NTLMv2 proof was made with the expected user, domain and password.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/sspi.h"
#include "server_access/http/base64.h"

namespace orvo_ntlm_peer {

using Bytes = std::vector<uint8_t>;

inline std::string Reply(int status, const std::string& headers, const std::string& body = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string B64(const std::string& text) {
    return UpdATLEx::Base64Encode(text.data(), text.size(), UpdATLEx::BASE64_FLAG_NOCRLF);
}

struct NtlmServerState {
    std::wstring user, domain, password;
    bool proxy = true;
    bool accept = true;  // answer 200 to a correct AUTHENTICATE message
    std::string challengePrefix = "NTLM ";
    std::string connectionHeader;  // added to the challenge response
    std::string authUser;          // user name seen in the AUTHENTICATE message
    bool proofOk = false;
};

inline Bytes ServerChallengeMessage() {
    Bytes m(48, 0);
    std::memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 2;
    // Extended session security: a client that could fall back to NTLMv1 (libcurl) answers
    // with NTLMv2 then.
    const uint32_t flags = platform::ntlm::kNegotiateUnicode | platform::ntlm::kNegotiateNtlm |
                           platform::ntlm::kNegotiateTargetInfo | platform::ntlm::kNegotiateExtendedSessionSecurity;
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
    for (int i = 0; i < 8; ++i) m[24 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    Bytes info = {0x01, 0x00, 0x04, 0x00, 'S', 0, 'V', 0, 0, 0, 0, 0};
    m[40] = static_cast<uint8_t>(info.size());
    m[42] = static_cast<uint8_t>(info.size());
    m[44] = 48;
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

inline uint16_t Get16(const Bytes& m, size_t at) { return static_cast<uint16_t>(m[at] | (m[at + 1] << 8)); }
inline uint32_t Get32(const Bytes& m, size_t at) {
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}
inline Bytes Field(const Bytes& m, size_t at) {
    const uint16_t len = Get16(m, at);
    const uint32_t off = Get32(m, at + 4);
    if (off + len > m.size()) return {};
    return Bytes(m.begin() + off, m.begin() + off + len);
}

// The answer to a request whose Authorization (or, for a proxy, Proxy-Authorization) header has
// this value ("" when absent).
inline std::string NtlmAnswer(NtlmServerState* st, const std::string& value) {
    const std::string askHeader = st->proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
    const int refusal = st->proxy ? 407 : 401;
    if (value.compare(0, 5, "NTLM ") != 0)
        return Reply(refusal, askHeader + ": NTLM\r\n" + askHeader + ": Basic realm=\"x\"\r\n");
    std::vector<uint8_t> msg = UpdATLEx::Base64Decode(value.substr(5));
    if (msg.size() >= 12 && msg[8] == 1) {
        const Bytes challenge = ServerChallengeMessage();
        return Reply(refusal, askHeader + ": " + st->challengePrefix +
                                  B64(std::string(challenge.begin(), challenge.end())) + "\r\n" + st->connectionHeader);
    }
    if (msg.size() >= 88 && msg[8] == 3) {
        Bytes user = Field(msg, 36);
        st->authUser.clear();
        for (size_t i = 0; i + 1 < user.size(); i += 2) st->authUser += static_cast<char>(user[i]);
        Bytes nt = Field(msg, 20);
        if (nt.size() > 16) {
            Bytes key = platform::ntlm::NtowfV2(st->password, st->user, st->domain);
            const Bytes challenge = ServerChallengeMessage();
            Bytes input(challenge.begin() + 24, challenge.begin() + 32);
            input.insert(input.end(), nt.begin() + 16, nt.end());
            st->proofOk = platform::ntlm::HmacMd5(key, input) == Bytes(nt.begin(), nt.begin() + 16);
        }
        if (st->accept && st->proofOk) return Reply(200, "", "secret body");
        return Reply(refusal, askHeader + ": NTLM\r\n");
    }
    return Reply(400, "");
}

}  // namespace orvo_ntlm_peer
