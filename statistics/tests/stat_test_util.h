/*
 * Converts, builds and unpacks test data in memory, and runs the Python script for an independent
 * view of the files. BuildXStatFile turns tables of raw bytes into a file image, while
 * UnpackedParts goes the other way for upload containers. DescribeWithFixtures relies on
 * RunFixtures and reads back the text the script leaves. The VARIANT makers return plain values,
 * except BstrVariant, which owns its string.
 */
#pragma once
// Helpers of the statistics tests: byte vectors from hex, the fixture generator, VARIANT values.
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto_helpers.h"
#include "platform/com/variant.h"
#include "statistics/byte_streams.h"
#include "statistics/upload_container.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace stat_test {

// Drops the blanks first and then takes digits in pairs, so grouping does not matter: "0A1 B"
// gives 0A 1B. An odd last digit is ignored.
inline Stat::ByteVector FromHex(const std::string& hex) {
    Stat::ByteVector out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const Stat::ByteVector& bytes) {
    std::string out;
    // Room for a blank, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

inline Stat::ByteVector ToBytes(const std::string& s) { return Stat::ByteVector(s.begin(), s.end()); }
inline std::string ToString(const Stat::ByteVector& v) { return std::string(v.begin(), v.end()); }

// A file put together byte by byte: tables of (key bytes, record bytes).
inline std::string BuildXStatFile(const std::string& id, const std::wstring& structure,
                                  const std::vector<std::pair<Stat::ByteVector, Stat::ByteVector>>& tables) {
    Stat::ByteVector body, data;
    Stat::ByteWriter w(body), d(data);
    Stat::WriteNarrowString(w, id);
    Stat::WriteCompactWideString(w, L"<metadata>" + structure + L"</metadata>");
    for (const auto& t : tables) {
        // The key goes in without a length, so the caller must pass it exactly as the schema's
        // fields are encoded.
        w.Write(t.first.data(), static_cast<uint32_t>(t.first.size()));
        // The stored size includes the CRC in front of the records: 10 record bytes are entered as
        // 14.
        w.WriteCompressed(static_cast<uint32_t>(t.second.size()) + 4);
        d.WriteU32(Stat::RangeCrc32(t.second, 0, static_cast<uint32_t>(t.second.size())));
        d.Write(t.second.data(), static_cast<uint32_t>(t.second.size()));
    }
    w.Cut();
    d.Cut();
    Stat::ByteVector file;
    Stat::ByteWriter f(file);
    f.Write("#OS:X:v1#", 9);
    // As with the tables, the length covers the four bytes of the CRC that follows.
    f.WriteU32(static_cast<uint32_t>(body.size()) + 4);
    f.WriteU32(static_cast<uint32_t>(data.size()));
    f.WriteU32(Stat::RangeCrc32(body, 0, static_cast<uint32_t>(body.size())));
    f.Write(body.data(), static_cast<uint32_t>(body.size()));
    f.Write(data.data(), static_cast<uint32_t>(data.size()));
    return ToString(file);
}

// The parts of a whole container, gunzipped.
inline std::vector<std::string> UnpackedParts(const Stat::ByteVector& container) {
    std::vector<std::string> out;
    // Anything but a whole container gives an empty list. The test has to come first, as size() -
    // 9 would wrap for fewer than nine bytes.
    if (!Stat::IsWholeContainer(container)) return out;
    Stat::RangeReader r(container, 9, static_cast<uint32_t>(container.size() - 9));
    while (r.Remaining()) {
        const uint32_t length = r.ReadCompressed();
        Stat::ByteVector part(length);
        r.Read(part.data(), length);
        // The gzip stream begins after the part's first four bytes, which length includes.
        std::istringstream in(std::string(part.begin() + 4, part.end()));
        std::ostringstream unpacked;
        SignUtility::GunzipStream(in, unpacked);
        out.push_back(unpacked.str());
    }
    return out;
}

// The build has to define ORVO_SOURCE_DIR as the root of the source tree.
inline std::string FixtureScript() { return std::string(ORVO_SOURCE_DIR) + "/statistics/tests/stat_fixtures.py"; }

// Runs the independent generator; its exit code.
inline int RunFixtures(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", FixtureScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    return orvo_test::peer::RunProgram(argv);
}

// The generator's description of a statistics file ("" when it could not read it).
inline std::string DescribeWithFixtures(const std::string& file, const orvo_test::TempDir& dir) {
    // Every call reuses this name within dir, so a test must not keep a file of its own under it.
    // Checking the exit code before reading keeps the text of an earlier call from being returned.
    const std::string out = dir.file("description.txt");
    if (RunFixtures({"read", file, out}) != 0) return std::string();
    return orvo_test::ReadFileBytes(out);
}

// A VARIANT of type vt whose member (given by pointer) holds value.
template <class T>
VARIANT MakeVariant(VARTYPE vt, T VARIANT::*member, T value) {
    VARIANT v;
    VariantInit(&v);
    // The compiler cannot check that vt and member belong together, so the caller must pass a
    // matching pair, such as VT_DATE with date.
    v.vt = vt;
    v.*member = value;
    return v;
}

inline VARIANT DateVariant(double value) { return MakeVariant(VT_DATE, &VARIANT::date, value); }
inline VARIANT UintVariant(unsigned value) { return MakeVariant<UINT>(VT_UINT, &VARIANT::uintVal, value); }
inline VARIANT IntVariant(int value) { return MakeVariant<INT>(VT_INT, &VARIANT::intVal, value); }

// A VT_BSTR that frees itself.
class BstrVariant {
public:
    explicit BstrVariant(const wchar_t* text) {
        VariantInit(&v_);
        v_.vt = VT_BSTR;
        // A null text gives a VT_BSTR with a null string, which VariantClear accepts.
        v_.bstrVal = text ? SysAllocString(text) : nullptr;
    }
    ~BstrVariant() { VariantClear(&v_); }
    // The reference is good only while this object lives. For a temporary in a call, that is until
    // the full expression ends.
    const VARIANT& get() const { return v_; }

private:
    VARIANT v_;
};

}  // namespace stat_test
