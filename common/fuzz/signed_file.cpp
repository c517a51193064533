// The signature-line reader, its parser and the verifier on arbitrary file contents, from a
// stream and from memory: both give the same verdict and the same payload offset.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/exceptions.h"
#include "common/sign_verifier.h"
#include "common/signed_file.h"

namespace {
// The test key (tests/keys/test_public.hex), so that the seed corpus reaches a verified payload.
const char kTestKey[] =
    "30819F300D06092A864886F70D010101050003818D00308189028181009DBF125A4892398064E40BBB28EEF36F9CF1AE0C69"
    "06128B0E0C99DC32430922F035E92113DF82F17A217DB22869729CC9A399180C1B3583DC510B399A09A72BD93F49FB23E0C3"
    "DD9CFA4E6B5119FB303301F3D88BC624F34B247D26A983A381057A45F1A3F5CB17459F98561ED0CA806B65DA38C7978E567C"
    "B0F4FEA975C2210203010001";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SignUtility::CSignVerifier verifier(kTestKey);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::string streamVerdict = "ok";
    uint32_t streamOffset = 0;
    try {
        SignUtility::CSignedFileBase file(in, verifier);
        // Verified: the payload is exactly the bytes after the first line feed.
        if (file.GetDataOffset() > text.size() ||
            text.compare(file.GetDataOffset(), std::string::npos, file.GetPayload()) != 0) {
            std::abort();
        }
        if (file.GetSignatureLine().size() >= 1024) std::abort();
        streamOffset = file.GetDataOffset();
    } catch (const unicore::exception& e) {
        streamVerdict = e.what();
    }
    std::string memoryVerdict = "ok";
    uint32_t memoryOffset = 0;
    try {
        memoryOffset = SignUtility::CSignedFileBase(text.data(), text.size(), verifier).GetDataOffset();
    } catch (const unicore::exception& e) {
        memoryVerdict = e.what();
    }
    if (memoryVerdict != streamVerdict || memoryOffset != streamOffset) std::abort();
    try {
        SignUtility::ParseSignatureLine(text.substr(0, text.find('\n')));
    } catch (const unicore::exception&) {}
    return 0;
}
