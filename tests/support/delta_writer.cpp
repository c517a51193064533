/*
 * Builds delta files for tests in stages that can also be used singly. MakeDiffCommands compares
 * source and target, WriteDiff encodes the commands, and MakeDeltaFile compresses that result,
 * puts the header text before it and signs the whole. HeaderFor fills sizes and hashes in as text,
 * so a test can alter a field, or a command, before the next stage.
 */
#include "tests/support/delta_writer.h"

#include <sstream>
#include <unordered_map>

#include "common/compressed_int.h"
#include "common/crypto_helpers.h"
#include "tests/support/fixture_signer.h"

namespace orvo_test {

namespace {

const uint32_t kBlock = 32;
// The command word's upper bits select the kind: a clear top bit means a source copy and leaves 15
// bits for the length, while literals and output copies use two bits and keep 14.
const uint32_t kMaxSource = 0x7FFF;
const uint32_t kMaxRun = 0x3FFF;

void PutCompressed(std::string& out, uint32_t value) {
    const Stat::CompressedInt encoded = Stat::EncodeCompressedInt(value);
    out.append(reinterpret_cast<const char*>(encoded.first), encoded.length);
}

void PutWord(std::string& out, uint32_t word) {
    out.push_back(static_cast<char>(word & 0xFF));
    out.push_back(static_cast<char>((word >> 8) & 0xFF));
}

// The cast keeps bytes above 0x7F from being sign-extended into the hash. Reads exactly kBlock
// bytes, so callers check that many remain.
uint64_t BlockKey(const char* p) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < kBlock; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
    return h;
}

// Splits pending into runs the length field can hold: 40000 bytes become 16383, 16383 and 7234.
// Empty input adds no command.
void FlushLiteral(std::vector<DiffCommand>& out, std::string& pending) {
    for (size_t at = 0; at < pending.size(); at += kMaxRun)
        out.push_back(DiffCommand::Bytes(pending.substr(at, kMaxRun)));
    pending.clear();
}

}  // namespace

// Commands and literal bytes are gathered apart because the section's size precedes it and the
// literals follow it, in command order. A length of 40 is written as word 0x0028 for a source
// copy, 0x8028 for a literal and 0xC028 for an output copy, low byte first. Longer lengths are
// masked, not split, so callers divide long runs.
std::string WriteDiff(const std::vector<DiffCommand>& commands, const std::string& extraData) {
    std::string section;
    std::string data;
    for (const DiffCommand& c : commands) {
        switch (c.kind) {
        case DiffCommand::Source:
            PutWord(section, c.length & kMaxSource);
            PutCompressed(section, c.offset);
            break;
        case DiffCommand::Output:
            PutWord(section, 0xC000 | (c.length & kMaxRun));
            PutCompressed(section, c.offset);
            break;
        case DiffCommand::Literal:
            PutWord(section, 0x8000 | (c.length & kMaxRun));
            data += c.literal;
            break;
        }
    }
    std::string out = "$DF3$";
    PutCompressed(out, static_cast<uint32_t>(section.size()));
    return out + section + data + extraData;
}

// Source blocks are indexed at multiples of 32, but the target is tried at each offset not yet
// covered, so shifted data is still found. If the target is one new byte followed by a 64-byte
// source, the first try normally fails, the byte becomes pending, and the next try yields a copy
// of 64 from offset 0.
std::vector<DiffCommand> MakeDiffCommands(const std::string& source, const std::string& target) {
    std::unordered_map<uint64_t, uint32_t> blocks;
    // emplace keeps the first offset of a repeated block. A tail under 32 bytes is not indexed,
    // though a match can extend into it.
    for (uint32_t at = 0; at + kBlock <= source.size(); at += kBlock) blocks.emplace(BlockKey(source.data() + at), at);
    std::vector<DiffCommand> out;
    std::string pending;
    size_t i = 0;
    while (i < target.size()) {
        if (i + kBlock <= target.size()) {
            const auto found = blocks.find(BlockKey(target.data() + i));
            // Equal keys do not prove equal blocks, so the bytes are compared too.
            if (found != blocks.end() && source.compare(found->second, kBlock, target, i, kBlock) == 0) {
                size_t from = found->second;
                size_t length = kBlock;
                while (i + length < target.size() && from + length < source.size() &&
                       target[i + length] == source[from + length]) {
                    ++length;
                }
                // Pending literals precede this match in the target, so they must be emitted
                // first.
                FlushLiteral(out, pending);
                // A match of 70000 bytes becomes copies of 32767, 32767 and 4466, each starting
                // where the last ended.
                for (size_t done = 0; done < length; done += kMaxSource) {
                    const size_t piece = std::min<size_t>(kMaxSource, length - done);
                    out.push_back(
                        DiffCommand::FromSource(static_cast<uint32_t>(from + done), static_cast<uint32_t>(piece)));
                }
                i += length;
                continue;
            }
        }
        pending.push_back(target[i++]);
    }
    FlushLiteral(out, pending);
    return out;
}

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a sequence repeat after short periods.
        // Seed 1 steps to 0x41C67EA6, so the first byte is 0x41.
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string Sha256Hex(const std::string& bytes) { return SignUtility::StringSha256Hex(bytes); }

std::string Gzip(const std::string& bytes) {
    std::istringstream in(bytes);
    std::ostringstream out;
    SignUtility::GzipStream(in, out);
    return out.str();
}

DeltaHeader HeaderFor(const std::string& fullName, const std::string& sourcePackage, const std::string& source,
                      const std::string& target) {
    DeltaHeader header;
    header.fullName = fullName;
    header.sourcePackage = sourcePackage;
    header.sourceSize = std::to_string(source.size());
    header.sourceHash = Sha256Hex(source);
    header.targetSize = std::to_string(target.size());
    header.targetHash = Sha256Hex(target);
    return header;
}

std::string HeaderText(const DeltaHeader& h) {
    return "<package_delta>\n<full_name>" + h.fullName + "</full_name>\n<src_package>" + h.sourcePackage +
           "</src_package>\n<src_file size=\"" + h.sourceSize + "\" hash=\"sha256\" hash_value=\"" + h.sourceHash +
           "\"/>\n<dst_file size=\"" + h.targetSize + "\" hash=\"sha256\" hash_value=\"" + h.targetHash +
           "\"/>\n</package_delta>\n";
}

// diff is passed uncompressed, as WriteDiff returns it. The signing call receives header and gzip
// member together, so altering either means building the file again.
std::string MakeDeltaFile(const DeltaHeader& header, const std::string& diff) {
    return SignWithTestKey(HeaderText(header) + Gzip(diff));
}

std::string MakeSignFile(const std::string& bytes) {
    return SignWithTestKey("<data_file size=\"" + std::to_string(bytes.size()) + "\" hash=\"sha256\" hash_value=\"" +
                           Sha256Hex(bytes) + "\"/>");
}

}  // namespace orvo_test
