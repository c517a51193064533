// The NTLM CHALLENGE parser and the AUTHENTICATE step on arbitrary server input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/security/sspi.h"

// Feeds the same bytes to the parser alone and to a full client handshake, and aborts when the two
// disagree on whether they form a valid challenge.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ntlm::Challenge challenge;
    const bool parsed = platform::ntlm::ParseChallenge(data, size, &challenge);
    if (parsed) {
        // Both fields are taken from the message, so neither can be longer than it.
        if (challenge.targetName.size() > size || challenge.targetInfo.size() > size) std::abort();
    }

    // Acquired once and shared by all runs; 4 and 8 count characters without the terminating NUL.
    static CredHandle cred = [] {
        static const wchar_t user[] = L"user";
        static const wchar_t password[] = L"password";
        SEC_WINNT_AUTH_IDENTITY_W id = {user, 4, nullptr, 0, password, 8, SEC_WINNT_AUTH_IDENTITY_UNICODE};
        CredHandle h;
        TimeStamp expiry;
        AcquireCredentialsHandleW(nullptr, L"NTLM", SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr, &h, &expiry);
        return h;
    }();

    CtxtHandle ctx;
    ULONG attrs;
    TimeStamp expiry;
    SecBuffer outBuf = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
    // With no input token this makes the client's opening message, which must ask for a reply
    // whatever the fuzz data is.
    if (InitializeSecurityContextW(&cred, nullptr, nullptr, ISC_REQ_CONNECTION | ISC_REQ_ALLOCATE_MEMORY, 0, 0, nullptr,
                                   0, &ctx, &outDesc, &attrs, &expiry) != SEC_I_CONTINUE_NEEDED)
        std::abort();
    FreeContextBuffer(outBuf.pvBuffer);

    std::vector<uint8_t> input(data, data + size);  // exact size, so overreads are caught
    SecBuffer inBuf = {static_cast<ULONG>(size), SECBUFFER_TOKEN, size ? input.data() : nullptr};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuf};
    // The first token is already freed, so its pointer must not be carried into the second call.
    outBuf = {0, SECBUFFER_TOKEN, nullptr};
    SECURITY_STATUS status = InitializeSecurityContextW(&cred, &ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY, 0, 0, &inDesc, 0,
                                                        &ctx, &outDesc, &attrs, &expiry);
    if ((status == SEC_E_OK) != parsed) std::abort();
    // ISC_REQ_ALLOCATE_MEMORY makes the package allocate the token, leaving the caller to free it.
    if (status == SEC_E_OK) FreeContextBuffer(outBuf.pvBuffer);
    // Each run opens its own context, so skipping this would leak one per input.
    DeleteSecurityContext(&ctx);
    return 0;
}
