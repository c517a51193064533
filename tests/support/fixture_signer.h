#pragma once
// Makes signed text files (.info, .mark, .sign, .delta fixtures): the signature line
//   <signature hash="sha256" cipher="rsa1024" value="HEX"/>
// (RSASSA-PKCS1-v1_5, SHA-256 over everything after its line feed), a line feed, the payload.
// The same code is the orvo-sign tool (tools/signer). Keys are PEM files (PKCS#8 "PRIVATE KEY"
// or PKCS#1 "RSA PRIVATE KEY"); the test pair lives in tests/keys/.
#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace orvo_test {

// The signature line (no line feed) of the payload.
std::string SignatureLine(const std::string& payload, const std::string& privateKeyPem);
// The whole signed file: signature line, "\n", payload.
std::string SignText(const std::string& payload, const std::string& privateKeyPem);
// Streams the payload from in to out behind its signature line (in is read twice: it must be
// seekable). Throws std::runtime_error on read or write errors.
void SignStream(std::istream& in, std::ostream& out, const std::string& privateKeyPem);
// Signs the file at inputPath into outputPath (OS paths, may be the same file).
void SignFile(const std::string& inputPath, const std::string& outputPath, const std::string& privateKeyPem);

// The verifier's key text (hex of the DER X.509 SubjectPublicKeyInfo, upper case) of a key.
std::string PublicKeyHexOf(const std::string& privateKeyPem);

// The test key pair from tests/keys/ (ORVO_TEST_KEYS_DIR overrides the folder).
std::string TestKeysDir();
std::string TestPrivateKeyPem();
std::string TestPublicKeyHex();
// A second pair the program never trusts, for refused signatures.
std::string OtherPrivateKeyPem();

// Points this process's verification key setting at the test key.
void UseTestKey();

// Shorthands with the test key.
std::string SignWithTestKey(const std::string& payload);
// The payload of padding(n) signed with the test key, for the n that makes the signed text
// exactly size bytes long; padding(n) must be n bytes longer than padding(0).
std::string SignWithTestKeyToSize(const std::function<std::string(size_t)>& padding, size_t size);

}  // namespace orvo_test
