#pragma once
// A reference writer of "$DF3$" differences and delta files for tests and benchmarks: commands
// written as they are given (no validation, so hostile streams can be made too), a simple
// differ that finds copies from the source by 32-byte blocks, and the signed delta file with its
// XML header and gzip member.
#include <cstdint>
#include <string>
#include <vector>

namespace orvo_test {

struct DiffCommand {
    enum Kind { Source, Output, Literal };
    Kind kind;
    uint32_t offset;      // source or output offset (unused for literals)
    uint32_t length;      // the word's length field (literal: bytes taken from the data section)
    std::string literal;  // literal bytes appended to the data section

    static DiffCommand FromSource(uint32_t offset, uint32_t length) { return {Source, offset, length, ""}; }
    static DiffCommand FromOutput(uint32_t offset, uint32_t length) { return {Output, offset, length, ""}; }
    static DiffCommand Bytes(const std::string& bytes) {
        return {Literal, 0, static_cast<uint32_t>(bytes.size()), bytes};
    }
};

// "$DF3$", the compressed command-section length, the commands, the literal bytes, then extra.
std::string WriteDiff(const std::vector<DiffCommand>& commands, const std::string& extraData = std::string());

// Commands that turn source into target: source copies of matching 32-byte blocks (extended
// byte by byte), literals for the rest, every run within its length limit.
std::vector<DiffCommand> MakeDiffCommands(const std::string& source, const std::string& target);

// Bytes that gzip cannot shrink (a linear congruential sequence from seed), the same for the
// same size and seed.
std::string PseudoRandomBytes(size_t size, uint32_t seed);

// Lower-case SHA-256 hex of bytes.
std::string Sha256Hex(const std::string& bytes);
// gzip member of bytes.
std::string Gzip(const std::string& bytes);

struct DeltaHeader {
    std::string fullName = "a-2-from-1";
    std::string sourcePackage = "a-1";
    std::string sourceSize, sourceHash;  // of the source
    std::string targetSize, targetHash;  // of the target
};

// The header for source and target bytes under the names given.
DeltaHeader HeaderFor(const std::string& fullName, const std::string& sourcePackage, const std::string& source,
                      const std::string& target);
// The header's XML text, ended by "</package_delta>\n".
std::string HeaderText(const DeltaHeader& header);
// The signed delta file (test key): header text, then the gzip member of diff.
std::string MakeDeltaFile(const DeltaHeader& header, const std::string& diff);

// Writes a signed .sign payload for bytes: <data_file size="..." hash="sha256" hash_value="..."/>.
std::string MakeSignFile(const std::string& bytes);

}  // namespace orvo_test
