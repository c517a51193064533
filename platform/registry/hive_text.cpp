/*
 * Turns a registry tree into the text of a hive file and back, in the layout of a .reg export.
 * Writing walks the tree depth first and gives a value the quoted or dword form where that holds
 * its bytes exactly, and a hex form otherwise. Reading pulls lines from one shared reader: the
 * header comes first, then key lines choose the current key that later value lines fill, and a hex
 * value may take further lines from the same reader. Refusals travel up as a constant reason text,
 * null meaning success, and are paired with the reader's line number at the top.
 */
#include "platform/registry/hive_text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/dcheck.h"
#include "platform/base/utf.h"

namespace platform {
namespace registry_detail {
namespace {

// Written at the top of a hive and compared whole on reading, so a change to this text makes files
// already on disk fail to parse.
const wchar_t kHeader[] = L"Windows Registry Editor Version 5.00";

// Writing ---------------------------------------------------------------------------------------

void AppendEscaped(std::wstring& out, const std::wstring& text) {
    // The inverse of the escapes in ParseQuoted; the two must change together. Line breaks reach
    // this only in value names, since IsPlainString sends strings with control characters to the
    // hex form.
    for (wchar_t c : text) {
        if (c == L'\\') out += L"\\\\";
        else if (c == L'"') out += L"\\\"";
        else if (c == L'\n') out += L"\\n";
        else if (c == L'\r') out += L"\\r";
        else out += c;
    }
}

// A REG_SZ that the quoted form holds exactly: one terminating NUL, no control characters.
bool IsPlainString(const Value& value, std::wstring& text) {
    if (value.type != REG_SZ || value.data.empty() || !IsUtf16Representable(value.data)) return false;
    std::wstring units = UnitsOf(value.data);
    // A string stored without its terminator must come back without one. The quoted form implies
    // one NUL, so such a value is written as hex instead.
    if (units.back() != L'\0') return false;
    units.pop_back();
    for (wchar_t c : units) {
        // This also catches a NUL inside the text, as in a string with two terminators.
        if (c < 0x20) return false;
    }
    // text is set on success only; the terminator is already off and ApplyValueData puts it back.
    text.swap(units);
    return true;
}

// lineStart is the offset in out where the current line begins, so the name and the type prefix
// count towards the width. A continuation line has 2 blanks and 3 characters a byte, so it breaks
// after 25 bytes: 2 + 75 = 77, which is more than 76.
void AppendHex(std::wstring& out, const std::string& bytes, size_t lineStart) {
    static const wchar_t digits[] = L"0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
        if (i + 1 < bytes.size()) {
            // The comma and a possible break come only between bytes. The last byte has neither,
            // because ParseHexBytes refuses a trailing comma and a trailing backslash would
            // swallow the next line.
            out += L',';
            if (out.size() - lineStart > 76) {
                out += L"\\\r\n  ";
                // Steps back over the two blanks just added, which belong to the new line.
                lineStart = out.size() - 2;
            }
        }
    }
}

// String types are turned from the API's bytes into UTF-16LE for the file, and ParseHexValue turns
// them back. Data that cannot make that trip is preceded by a ";raw" line, which tells the parser
// to skip the conversion.
void AppendValue(std::wstring& out, const Value& value) {
    std::string fileBytes = value.data;
    bool raw = false;
    if (IsStringType(value.type)) {
        if (IsUtf16Representable(value.data)) fileBytes = Utf16LeOf(UnitsOf(value.data));
        else raw = true;  // bytes that are no sequence of UTF-16 units stay as they are
    }
    if (raw) out += L";raw\r\n";
    // Taken after the ";raw" line, so that only the value's own line counts towards the width.
    size_t lineStart = out.size();
    if (value.name.empty()) {
        out += L'@';
    } else {
        out += L'"';
        AppendEscaped(out, value.name);
        out += L'"';
    }
    out += L'=';
    std::wstring text;
    if (!raw && IsPlainString(value, text)) {
        out += L'"';
        AppendEscaped(out, text);
        // A REG_DWORD of another size falls through to the hex form, which keeps its length; the
        // dword form would always be read back as 4 bytes.
        out += L'"';
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t v = 0;
        std::memcpy(&v, value.data.data(), 4);
        wchar_t buf[16];
        swprintf(buf, 16, L"dword:%08x", static_cast<unsigned>(v));
        out += buf;
    } else {
        if (value.type == REG_BINARY) {
            out += L"hex:";
        } else {
            wchar_t buf[24];
            swprintf(buf, 24, L"hex(%x):", static_cast<unsigned>(value.type));
            out += buf;
        }
        // Empty data leaves nothing after the colon, which ParseHexBytes reads back as no bytes.
        AppendHex(out, fileBytes, lineStart);
    }
    out += L"\r\n";
}

// A key's section comes before those of its children. Keys below the root are written even without
// values, or an empty key would be lost on the next load; the root exists anyway and gets a
// section only for its values.
void AppendKey(std::wstring& out, const Key& key, const std::wstring& path, bool isRoot) {
    if (!isRoot || !key.values.empty()) {
        out += L'[';
        out += path;
        out += L"]\r\n";
        for (const Value& value : key.values) AppendValue(out, value);
        out += L"\r\n";
    }
    for (const auto& child : key.children) AppendKey(out, *child, path + L"\\" + child->name, false);
}

// Parsing ---------------------------------------------------------------------------------------

bool ParseQuoted(const std::wstring& line, size_t& pos, std::wstring& out) {
    // On success pos stands just past the closing quote, so the caller can check what follows. On
    // failure pos and out may have moved part of the way.
    if (pos >= line.size() || line[pos] != L'"') return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        wchar_t c = line[pos++];
        if (c == L'"') return true;
        if (c == L'\\') {
            if (pos >= line.size()) return false;
            wchar_t e = line[pos++];
            if (e == L'n') out += L'\n';
            else if (e == L'r') out += L'\r';
            else out += e;
        } else {
            out += c;
        }
    }
    return false;
}

// Reads bytes of one or two digits separated by commas, with blanks allowed around them: "1, 2f"
// gives 01 2f. Text that is empty or blank is a valid empty value, but "01," fails for want of a
// byte after the comma, and "0102" for want of a comma.
bool ParseHexBytes(const std::wstring& text, std::string& out) {
    out.clear();
    size_t pos = 0;
    auto skip = [&] {
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
    };
    skip();
    if (pos == text.size()) return true;
    for (;;) {
        skip();
        int value = 0, count = 0;
        while (pos < text.size() && AsciiHexValue(text[pos]) >= 0 && count < 2) {
            value = value * 16 + AsciiHexValue(text[pos++]);
            ++count;
        }
        if (count == 0) return false;
        out += static_cast<char>(value);
        skip();
        if (pos == text.size()) return true;
        if (text[pos] != L',') return false;
        ++pos;
    }
}

bool ParseHexNumber(const std::wstring& text, uint32_t& out) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    // Eight hex digits fill 32 bits exactly, so the limit keeps the sum below from overflowing.
    if (begin == end || end - begin > 8) return false;
    uint32_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        int d = AsciiHexValue(text[i]);
        if (d < 0) return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    out = value;
    return true;
}

// The lines of a hive file (UTF-16LE after its byte-order mark, else UTF-8 with or without
// one), decoded one at a time, so that reading holds no more than the bytes and one line.
class HiveLines {
public:
    // Keeps a reference to bytes, which must outlive the reader.
    explicit HiveLines(const std::string& bytes) : bytes_(bytes) {
        if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
            static_cast<unsigned char>(bytes[1]) == 0xFE) {
            utf16_ = true;
            pos_ = 2;
        } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            pos_ = 3;
        }
    }

    // The next line without its line feed and trailing blanks; false after the last one.
    bool Next(std::wstring& line) {
        if (done_) return false;
        ++number_;
        size_t end = utf16_ ? FindUnitFeed() : bytes_.find('\n', pos_);
        // The rest of the bytes is the last line, even when empty: a file that ends in a line feed
        // yields one more empty line. Once done_ is set, pos_ is not used again and the line
        // number stays at that last line.
        if (end == std::string::npos) {
            end = bytes_.size();
            done_ = true;
        }
        line = utf16_ ? UnitsOfUtf16Le(bytes_.substr(pos_, end - pos_)) : Utf8ToUtf16(bytes_.substr(pos_, end - pos_));
        pos_ = end + (utf16_ ? 2 : 1);
        // Dropping the carriage return and blanks here lets the callers test for an empty line or
        // a final backslash directly.
        TrimRight(line);
        return true;
    }
    // 1-based number of the line Next gave last.
    size_t Number() const { return number_; }

private:
    size_t FindUnitFeed() const {
        // Steps by whole units from an even offset. A plain byte search would find a false feed in
        // 05 0A 00 4E, where 0A 00 straddles the units 0A05 and 4E00.
        for (size_t i = pos_; i + 1 < bytes_.size(); i += 2) {
            if (bytes_[i] == '\n' && bytes_[i + 1] == 0) return i;
        }
        return std::string::npos;
    }
    static void TrimRight(std::wstring& s) {
        size_t end = s.size();
        while (end > 0 && (IsBlank(s[end - 1]) || s[end - 1] == L'\r')) --end;
        s.resize(end);
    }

    const std::string& bytes_;
    bool utf16_ = false;
    bool done_ = false;
    size_t pos_ = 0;
    size_t number_ = 0;
};

bool SplitKeyPath(const std::wstring& text, std::vector<std::wstring>& parts) {
    parts.clear();
    size_t start = 0;
    for (;;) {
        size_t slash = text.find(L'\\', start);
        std::wstring part = text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        // Refuses an empty path, a leading or trailing backslash and a doubled one. On success
        // parts therefore has at least one element, which ApplyKeyLine relies on when it reads
        // parts[0].
        if (part.empty()) return false;
        parts.push_back(part);
        if (slash == std::wstring::npos) return true;
        start = slash + 1;
    }
}

// Skips the empty lines before the header line and checks it.
HiveProblem ReadHeader(HiveLines& lines) {
    std::wstring line;
    bool more = lines.Next(line);
    while (more && line.empty()) more = lines.Next(line);
    // The header is missing altogether, so the line reported is the one after the last.
    if (!more) return HiveProblem{lines.Number() + 1, "no registry export header"};
    if (line != kHeader) return HiveProblem{lines.Number(), "no registry export header"};
    return HiveProblem();
}

// Deletes the key that parts names (parts[0] being the root), when it is there.
void RemoveKey(Key& root, const std::vector<std::wstring>& parts) {
    Key* parent = &root;
    // Stops at the parent of the last element: for root\A\B it finds A, and B is deleted from it.
    // A missing key on the way ends the walk with null and nothing is deleted, nor is it when the
    // path names only the root.
    for (size_t p = 1; parent && p + 1 < parts.size(); ++p) parent = parent->FindChild(Fold(parts[p]));
    if (parent && parts.size() > 1) parent->DeleteChild(Fold(parts.back()));
}

// A key line "[path]" or "[-path]": current becomes the key, made with its parents as needed, or
// null after a removal. parts is scratch space. The reason the line is refused, or null.
const char* ApplyKeyLine(const std::wstring& line, const std::wstring& rootFolded, Key& root,
                         std::vector<std::wstring>& parts, Key*& current) {
    // The last bracket closes the line, so a key name may itself contain "]".
    size_t close = line.rfind(L']');
    if (close == std::wstring::npos || close < 1) return "key line without closing bracket";
    std::wstring path = line.substr(1, close - 1);
    const bool remove = !path.empty() && path[0] == L'-';
    if (remove) path.erase(0, 1);
    if (!SplitKeyPath(path, parts)) return "empty element in key path";
    if (Fold(parts[0]) != rootFolded) return "key of another root";
    if (remove) {
        RemoveKey(root, parts);
        // The key that was current may have gone with the removed one. Null keeps later value
        // lines from using it; ApplyValueLine refuses them until another key line comes.
        current = nullptr;
        return nullptr;
    }
    current = &root;
    for (size_t p = 1; p < parts.size(); ++p) current = current->AddChild(parts[p]);
    return nullptr;
}

// A value line "name"=data or @=data: the name ("" for @) and the data text after "=".
const char* SplitValueLine(const std::wstring& line, std::wstring& name, std::wstring& data) {
    size_t pos = 0;
    // The line is not empty and starts with "@" or a quote; ApplyValueLine has checked that.
    if (line[0] == L'@') {
        name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, pos, name)) {
        return "unterminated value name";
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != L'=') return "no \"=\" after value name";
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    data = line.substr(pos);
    return nullptr;
}

// The hex form hex:bytes or hex(type):bytes, continued on the next lines after a trailing "\":
// its type and its bytes as the API holds them (string types from UTF-16LE unless raw).
const char* ParseHexValue(const std::wstring& data, HiveLines& lines, bool raw, DWORD& type, std::string& bytes) {
    type = REG_BINARY;
    size_t colon = data.find(L':');
    if (colon == std::wstring::npos) return "no \":\" after hex";
    if (colon > 3) {
        // With "hex(7):" the colon is at 6, and the type is the colon - 5 = 1 character from
        // offset 4. Requiring both brackets also rules out a colon at 4, where that length would
        // wrap around.
        if (data[3] != L'(' || data[colon - 1] != L')') return "bad hex value type";
        uint32_t t = 0;
        if (!ParseHexNumber(data.substr(4, colon - 5), t)) return "bad hex value type";
        type = t;
    }
    std::wstring hex = data.substr(colon + 1);
    // Each pass takes one more line from the shared reader, so ParseBody resumes after the whole
    // value and an error carries the number of the last line read. The indent of a continued line
    // needs no trimming, as ParseHexBytes skips blanks.
    while (!hex.empty() && hex.back() == L'\\') {
        hex.pop_back();
        std::wstring continued;
        if (!lines.Next(continued)) return "continued hex value at end of file";
        hex += continued;
    }
    if (!ParseHexBytes(hex, bytes)) return "bad hex bytes";
    // An odd number of bytes cannot be whole UTF-16 units, so those bytes stay as read.
    if (IsStringType(type) && !raw && bytes.size() % 2 == 0) bytes = ApiBytesOf(UnitsOfUtf16Le(bytes));
    return nullptr;
}

// The data text of a value line: "-" deletes the value, else a string, a dword or a hex form sets it.
const char* ApplyValueData(Key& key, const std::wstring& name, const std::wstring& data, bool raw, HiveLines& lines) {
    if (data == L"-") {
        key.DeleteValue(name);
        return nullptr;
    }
    if (!data.empty() && data[0] == L'"') {
        size_t qpos = 0;
        std::wstring textValue;
        // Text after the closing quote makes the value bad rather than being dropped.
        if (!ParseQuoted(data, qpos, textValue) || qpos != data.size()) return "bad string value";
        textValue += L'\0';
        key.SetValue(name, REG_SZ, ApiBytesOf(textValue));
        return nullptr;
    }
    if (data.compare(0, 6, L"dword:") == 0) {
        uint32_t v = 0;
        if (!ParseHexNumber(data.substr(6), v)) return "bad dword value";
        // Stores the number in the machine's own byte order, matching the memcpy in AppendValue.
        key.SetValue(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4));
        return nullptr;
    }
    if (data.compare(0, 3, L"hex") != 0) return "unknown value form";
    DWORD type = REG_BINARY;
    std::string bytes;
    if (const char* reason = ParseHexValue(data, lines, raw, type, bytes)) return reason;
    key.SetValue(name, type, std::move(bytes));
    return nullptr;
}

// Needs a line that is not empty, which ParseBody ensures. current is null before the first key
// line and after a removal.
const char* ApplyValueLine(const std::wstring& line, HiveLines& lines, Key* current, bool raw) {
    if (line[0] != L'@' && line[0] != L'"') return "neither key nor value line";
    if (!current) return "value outside a key";
    std::wstring name, data;
    if (const char* reason = SplitValueLine(line, name, data)) return reason;
    return ApplyValueData(*current, name, data, raw, lines);
}

// The lines after the header: keys, values and comments (";raw" marks the next value's bytes as
// kept as they are). The reason the current line is refused, or null.
const char* ParseBody(HiveLines& lines, const std::wstring& rootFolded, Key& root) {
    Key* current = nullptr;
    bool rawNext = false;
    std::vector<std::wstring> parts;
    std::wstring line;
    while (lines.Next(line)) {
        if (line.empty()) continue;
        if (line[0] == L';') {
            // The mark lasts over comments, empty lines and key lines until a value line takes it;
            // the exchange below clears it, so it covers one value only.
            if (line == L";raw") rawNext = true;
            continue;
        }
        const char* reason = line[0] == L'[' ? ApplyKeyLine(line, rootFolded, root, parts, current)
                                             : ApplyValueLine(line, lines, current, std::exchange(rawNext, false));
        if (reason) return reason;
    }
    return nullptr;
}

}  // namespace

// The result starts with the UTF-16LE byte-order mark, by which HiveLines recognises the encoding
// on the next load.
std::string SerializeHive(const Key& root, const wchar_t* rootName) {
    ORVO_DCHECK(rootName != nullptr);
    std::wstring text = kHeader;
    text += L"\r\n\r\n";
    AppendKey(text, root, rootName, true);
    return "\xFF\xFE" + Utf16LeOf(text);
}

// Replaces whatever root held. On a problem root may keep the keys read before the refused line,
// so the caller must clear it, as Refresh does.
HiveProblem ParseHive(const std::string& bytes, const wchar_t* rootName, Key& root) {
    ORVO_DCHECK(rootName != nullptr);
    root.Clear();
    // A file of no bytes is an empty hive, not one without a header.
    if (bytes.empty()) return HiveProblem();
    HiveLines lines(bytes);
    HiveProblem problem = ReadHeader(lines);
    if (problem.reason) return problem;
    const char* reason = ParseBody(lines, Fold(rootName), root);
    return reason ? HiveProblem{lines.Number(), reason} : HiveProblem();
}

}  // namespace registry_detail
}  // namespace platform
