#include "platform/registry/registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/ascii.h"
#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/base/sandbox.h"
#include "platform/base/scoped_handle.h"
#include "platform/base/utf.h"

namespace {

// Rights of the security area that the key masks are made of.
constexpr DWORD kDelete = 0x00010000u;
constexpr DWORD kWriteDac = 0x00040000u;
constexpr DWORD kWriteOwner = 0x00080000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;

const wchar_t kHeader[] = L"Windows Registry Editor Version 5.00";

// ---------------------------------------------------------------------------------------------
// Names

// Case folding of the registry's names: Latin (ASCII, Latin-1, Latin Extended-A) and Cyrillic.
wchar_t FoldChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs of capital (even) and small (odd) letters, except the ranges paired the other way.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c % 2 == 0) ? static_cast<wchar_t>(c - 1) : c;
        }
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? static_cast<wchar_t>(c - 1) : c;
    }
    if (c >= 0x430 && c <= 0x44F) return static_cast<wchar_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
    if (c >= 0x460 && c <= 0x4FF) {
        // Historic and non-Russian Cyrillic letters come in capital/small pairs too.
        if (c >= 0x482 && c <= 0x489) return c;
        if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 0) ? static_cast<wchar_t>(c - 1) : c;
        if (c == 0x4CF) return 0x4C0;
        return (c % 2 == 1) ? static_cast<wchar_t>(c - 1) : c;
    }
    return c;
}

std::wstring Fold(const std::wstring& name) {
    std::wstring out(name);
    for (wchar_t& c : out) c = FoldChar(c);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The tree

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::string data;  // the bytes as the API hands them out
};

struct Key {
    std::wstring name;
    std::vector<Value> values;
    std::unordered_map<std::wstring, size_t> valueIndex;  // folded name -> position
    std::vector<std::unique_ptr<Key>> children;
    std::unordered_map<std::wstring, Key*> childIndex;  // folded name -> child

    const Value* FindValue(const std::wstring& name) const {
        auto it = valueIndex.find(Fold(name));
        return it == valueIndex.end() ? nullptr : &values[it->second];
    }

    Key* FindChild(const std::wstring& folded) const {
        auto it = childIndex.find(folded);
        return it == childIndex.end() ? nullptr : it->second;
    }

    Key* AddChild(const std::wstring& childName) {
        std::wstring folded = Fold(childName);
        if (Key* existing = FindChild(folded)) return existing;
        auto child = std::make_unique<Key>();
        child->name = childName;
        Key* raw = child.get();
        children.push_back(std::move(child));
        childIndex[folded] = raw;
        return raw;
    }

    // False when the value already holds exactly this type and data.
    bool SetValue(const std::wstring& valueName, DWORD type, std::string data) {
        std::wstring folded = Fold(valueName);
        auto it = valueIndex.find(folded);
        if (it != valueIndex.end()) {
            Value& value = values[it->second];
            if (value.type == type && value.data == data) return false;
            value.type = type;
            value.data = std::move(data);
            return true;
        }
        valueIndex[folded] = values.size();
        values.push_back(Value{valueName, type, std::move(data)});
        return true;
    }

    bool DeleteValue(const std::wstring& valueName) {
        auto it = valueIndex.find(Fold(valueName));
        if (it == valueIndex.end()) return false;
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(it->second));
        valueIndex.clear();
        for (size_t i = 0; i < values.size(); ++i) valueIndex[Fold(values[i].name)] = i;
        return true;
    }

    bool DeleteChild(const std::wstring& folded) {
        auto it = childIndex.find(folded);
        if (it == childIndex.end()) return false;
        Key* target = it->second;
        childIndex.erase(it);
        for (auto c = children.begin(); c != children.end(); ++c) {
            if (c->get() == target) {
                children.erase(c);
                break;
            }
        }
        return true;
    }

    void Clear() {
        values.clear();
        valueIndex.clear();
        children.clear();
        childIndex.clear();
    }
};

// ---------------------------------------------------------------------------------------------
// Data forms: the API holds wide strings as wchar_t units, the file as UTF-16LE.

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || type == REG_MULTI_SZ;
}

std::wstring UnitsOf(const std::string& apiData) {
    std::wstring units(apiData.size() / sizeof(wchar_t), L'\0');
    if (!units.empty()) std::memcpy(&units[0], apiData.data(), units.size() * sizeof(wchar_t));
    return units;
}

std::string ApiBytesOf(const std::wstring& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
}

// Wide data that the file can hold as UTF-16: whole units, each a UTF-16 code unit.
bool IsUtf16Representable(const std::string& apiData) {
    if (apiData.size() % sizeof(wchar_t) != 0) return false;
    for (wchar_t c : UnitsOf(apiData)) {
        if (static_cast<uint32_t>(c) > 0xFFFF) return false;
    }
    return true;
}

std::string Utf16LeOf(const std::wstring& units) {
    std::string out;
    out.reserve(units.size() * 2);
    for (wchar_t c : units) {
        out += static_cast<char>(static_cast<uint32_t>(c) & 0xFF);
        out += static_cast<char>((static_cast<uint32_t>(c) >> 8) & 0xFF);
    }
    return out;
}

std::wstring UnitsOfUtf16Le(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Hive text

void AppendEscaped(std::wstring& out, const std::wstring& text) {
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
    if (units.back() != L'\0') return false;
    units.pop_back();
    for (wchar_t c : units) {
        if (c < 0x20) return false;
    }
    text.swap(units);
    return true;
}

void AppendHex(std::wstring& out, const std::string& bytes, size_t lineStart) {
    static const wchar_t digits[] = L"0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
        if (i + 1 < bytes.size()) {
            out += L',';
            if (out.size() - lineStart > 76) {
                out += L"\\\r\n  ";
                lineStart = out.size() - 2;
            }
        }
    }
}

void AppendValue(std::wstring& out, const Value& value) {
    std::string fileBytes = value.data;
    bool raw = false;
    if (IsStringType(value.type)) {
        if (IsUtf16Representable(value.data)) fileBytes = Utf16LeOf(UnitsOf(value.data));
        else raw = true;  // bytes that are no sequence of UTF-16 units stay as they are
    }
    if (raw) out += L";raw\r\n";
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
        AppendHex(out, fileBytes, lineStart);
    }
    out += L"\r\n";
}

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

std::string SerializeHive(const Key& root, const wchar_t* rootName) {
    std::wstring text = kHeader;
    text += L"\r\n\r\n";
    AppendKey(text, root, rootName, true);
    return "\xFF\xFE" + Utf16LeOf(text);
}

// Parsing ---------------------------------------------------------------------------------------

// Why a hive file was refused: the reason (null when it parsed) and the line it was found on.
struct HiveProblem {
    size_t line = 0;
    const char* reason = nullptr;
};

bool ParseQuoted(const std::wstring& line, size_t& pos, std::wstring& out) {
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

using platform::AsciiHexValue;
using platform::IsBlank;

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
        if (end == std::string::npos) {
            end = bytes_.size();
            done_ = true;
        }
        line = utf16_ ? UnitsOfUtf16Le(bytes_.substr(pos_, end - pos_))
                      : platform::Utf8ToUtf16(bytes_.substr(pos_, end - pos_));
        pos_ = end + (utf16_ ? 2 : 1);
        TrimRight(line);
        return true;
    }
    // 1-based number of the line Next gave last.
    size_t Number() const { return number_; }

private:
    size_t FindUnitFeed() const {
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
        if (part.empty()) return false;
        parts.push_back(part);
        if (slash == std::wstring::npos) return true;
        start = slash + 1;
    }
}

// Parses a hive file; for text that is not a hive of this root, the reason and its line (1-based).
HiveProblem ParseHive(const std::string& bytes, const wchar_t* rootName, Key& root) {
    root.Clear();
    if (bytes.empty()) return HiveProblem();
    HiveLines lines(bytes);
    std::wstring line;
    auto refuse = [&lines](const char* reason) { return HiveProblem{lines.Number(), reason}; };
    bool more = lines.Next(line);
    while (more && line.empty()) more = lines.Next(line);
    if (!more) return HiveProblem{lines.Number() + 1, "no registry export header"};
    if (line != kHeader) return refuse("no registry export header");
    const std::wstring rootFolded = Fold(rootName);
    Key* current = nullptr;
    bool rawNext = false;
    std::vector<std::wstring> parts;
    while (lines.Next(line)) {
        if (line.empty()) continue;
        if (line[0] == L';') {
            if (line == L";raw") rawNext = true;
            continue;
        }
        if (line[0] == L'[') {
            size_t close = line.rfind(L']');
            if (close == std::wstring::npos || close < 1) return refuse("key line without closing bracket");
            std::wstring path = line.substr(1, close - 1);
            bool remove = !path.empty() && path[0] == L'-';
            if (remove) path.erase(0, 1);
            if (!SplitKeyPath(path, parts)) return refuse("empty element in key path");
            if (Fold(parts[0]) != rootFolded) return refuse("key of another root");
            if (remove) {
                Key* parent = &root;
                for (size_t p = 1; parent && p + 1 < parts.size(); ++p) parent = parent->FindChild(Fold(parts[p]));
                if (parent && parts.size() > 1) parent->DeleteChild(Fold(parts.back()));
                current = nullptr;
                continue;
            }
            current = &root;
            for (size_t p = 1; p < parts.size(); ++p) current = current->AddChild(parts[p]);
            continue;
        }
        if (line[0] != L'@' && line[0] != L'"') return refuse("neither key nor value line");
        if (!current) return refuse("value outside a key");
        std::wstring name;
        size_t pos = 0;
        if (line[0] == L'@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, name)) {
            return refuse("unterminated value name");
        }
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != L'=') return refuse("no \"=\" after value name");
        ++pos;
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        std::wstring data = line.substr(pos);
        bool raw = rawNext;
        rawNext = false;
        if (data == L"-") {
            current->DeleteValue(name);
            continue;
        }
        if (!data.empty() && data[0] == L'"') {
            size_t qpos = 0;
            std::wstring textValue;
            if (!ParseQuoted(data, qpos, textValue) || qpos != data.size()) return refuse("bad string value");
            textValue += L'\0';
            current->SetValue(name, REG_SZ, ApiBytesOf(textValue));
            continue;
        }
        if (data.compare(0, 6, L"dword:") == 0) {
            uint32_t v = 0;
            if (!ParseHexNumber(data.substr(6), v)) return refuse("bad dword value");
            current->SetValue(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4));
            continue;
        }
        if (data.compare(0, 3, L"hex") != 0) return refuse("unknown value form");
        DWORD type = REG_BINARY;
        size_t colon = data.find(L':');
        if (colon == std::wstring::npos) return refuse("no \":\" after hex");
        if (colon > 3) {
            if (data[3] != L'(' || data[colon - 1] != L')') return refuse("bad hex value type");
            uint32_t t = 0;
            if (!ParseHexNumber(data.substr(4, colon - 5), t)) return refuse("bad hex value type");
            type = t;
        }
        std::wstring hex = data.substr(colon + 1);
        while (!hex.empty() && hex.back() == L'\\') {
            hex.pop_back();
            std::wstring continued;
            if (!lines.Next(continued)) return refuse("continued hex value at end of file");
            hex += continued;
        }
        std::string bytesValue;
        if (!ParseHexBytes(hex, bytesValue)) return refuse("bad hex bytes");
        if (IsStringType(type) && !raw && bytesValue.size() % 2 == 0) {
            bytesValue = ApiBytesOf(UnitsOfUtf16Le(bytesValue));
        }
        current->SetValue(name, type, std::move(bytesValue));
    }
    return HiveProblem();
}

// ---------------------------------------------------------------------------------------------
// Hives

struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;

    static FileId Of(const struct stat& st) {
        FileId id;
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtimeSec = st.st_mtim.tv_sec;
        id.mtimeNsec = st.st_mtim.tv_nsec;
        return id;
    }
    bool operator==(const FileId& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec &&
               mtimeNsec == o.mtimeNsec;
    }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

enum HiveIndex { kUser = 0, kMachine = 1, kClasses = 2, kHiveCount = 3 };

struct Hive {
    const wchar_t* rootName;
    const char* fileName;
    platform::Location location;
    unsigned fileMode;

    std::mutex mutex;
    std::string path;  // the file the cache belongs to
    bool loaded = false;
    bool corrupt = false;
    HiveProblem problem;  // why the file is corrupt
    FileId id;
    Key root;
};

Hive g_hives[kHiveCount] = {
    {L"HKEY_CURRENT_USER",
     "HKEY_CURRENT_USER.reg",
     platform::Location::RegistryCurrentUser,
     0600,
     {},
     {},
     false,
     false,
     {},
     {},
     {}},
    {L"HKEY_LOCAL_MACHINE",
     "HKEY_LOCAL_MACHINE.reg",
     platform::Location::RegistryMachine,
     0644,
     {},
     {},
     false,
     false,
     {},
     {},
     {}},
    {L"HKEY_CLASSES_ROOT",
     "HKEY_CLASSES_ROOT.reg",
     platform::Location::RegistryMachine,
     0644,
     {},
     {},
     false,
     false,
     {},
     {},
     {}},
};

std::string HiveFolder(const Hive& hive) { return platform::LocationPath(hive.location); }
std::string HiveFile(const Hive& hive) { return HiveFolder(hive) + "/" + hive.fileName; }

bool ReadWholeFile(const std::string& path, std::string& out, FileId& id, int& err) {
    platform::ScopedFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        err = errno;
        return false;
    }
    const int fd = file.Get();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        return false;
    }
    id = FileId::Of(st);
    out.clear();
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Brings the cache up to date with the file. Caller holds hive.mutex.
LSTATUS Refresh(Hive& hive) {
    std::string path = HiveFile(hive);
    if (path != hive.path) {
        hive.path = path;
        hive.loaded = false;
    }
    struct stat st;
    FileId current;
    if (stat(path.c_str(), &st) == 0) {
        current = FileId::Of(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return platform::Win32ErrorFromErrno(errno);
    }
    if (hive.loaded && current == hive.id) return hive.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
    if (!current.exists) {
        hive.root.Clear();
        hive.id = current;
        hive.corrupt = false;
        hive.loaded = true;
        return ERROR_SUCCESS;
    }
    std::string bytes;
    int err = 0;
    FileId readId;
    if (!ReadWholeFile(path, bytes, readId, err)) {
        if (err == ENOENT) {
            hive.root.Clear();
            hive.id = FileId();
            hive.corrupt = false;
            hive.loaded = true;
            return ERROR_SUCCESS;
        }
        hive.loaded = false;
        return platform::Win32ErrorFromErrno(err);
    }
    hive.id = readId;
    hive.loaded = true;
    hive.problem = ParseHive(bytes, hive.rootName, hive.root);
    hive.corrupt = hive.problem.reason != nullptr;
    if (hive.corrupt) hive.root.Clear();
    return hive.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
}

std::mutex g_hookMutex;
std::function<void(const char*)> g_writeHook;
std::atomic<bool> g_machineReadOnly{false};

void RunHook(const char* stage) {
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_writeHook;
    }
    if (hook) hook(stage);
}

bool MachineReadOnly() {
    if (g_machineReadOnly.load()) return true;
    return platform::PlatformSetting("registry_machine_read_only", "0") == "1";
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens name for the hive's writers without following a link there: a link planted in the
// folder is removed (no writer ever opened one) and the file made anew.
int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            close(fd);
            errno = EACCES;  // a folder, FIFO or device is nothing the registry writes
            return -1;
        }
        if (attempt >= 2 || (errno != ELOOP && errno != EEXIST)) return -1;
        struct stat st;
        if (errno == ELOOP && (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) return -1;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
}

class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = OpenNoFollow(path, O_RDWR | O_CREAT, 0666);
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                err_ = errno;
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    bool ok() const { return fd_ >= 0; }
    int error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

// Writes the cached tree over the hive file. Caller holds hive.mutex and the file lock.
LSTATUS WriteHive(Hive& hive) {
    const std::string bytes = SerializeHive(hive.root, hive.rootName);
    const std::string temp = hive.path + ".tmp";
    // A temporary left by a writer that died, or anything planted in its place, goes first; the
    // new one is made exclusively, so nothing but a fresh file of ours is written and renamed.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) return platform::Win32ErrorFromErrno(errno);
    int fd = OpenNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL, hive.fileMode);
    if (fd < 0) return platform::Win32ErrorFromErrno(errno);
    // Every version gets a later modification time than the one it replaces, so that readers
    // that compare time, size and inode always notice the change.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (hive.id.exists &&
        (now.tv_sec < hive.id.mtimeSec || (now.tv_sec == hive.id.mtimeSec && now.tv_nsec <= hive.id.mtimeNsec))) {
        now.tv_sec = hive.id.mtimeSec;
        now.tv_nsec = hive.id.mtimeNsec + 1;
        if (now.tv_nsec >= 1000000000L) {
            now.tv_sec += 1;
            now.tv_nsec -= 1000000000L;
        }
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = now;
    struct stat st;
    bool ok = WriteAll(fd, bytes) && futimens(fd, times) == 0 && fsync(fd) == 0 && fstat(fd, &st) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        return platform::Win32ErrorFromErrno(err);
    }
    RunHook("written");
    if (rename(temp.c_str(), hive.path.c_str()) != 0) {
        err = errno;
        unlink(temp.c_str());
        return platform::Win32ErrorFromErrno(err);
    }
    if (platform::ScopedFd folder(open(HiveFolder(hive).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        fsync(folder.Get());
    }
    hive.id = FileId::Of(st);
    RunHook("renamed");
    return ERROR_SUCCESS;
}

// A locked read-modify-write: change(root, changed) edits the fresh tree and sets changed when
// the hive must be written.
template <class Change>
LSTATUS Modify(Hive& hive, Change&& change) {
    std::lock_guard<std::mutex> guard(hive.mutex);
    std::string folder = HiveFolder(hive);
    if (!platform::EnsureDirectory(folder, hive.location == platform::Location::RegistryCurrentUser ? 0700 : 0755)) {
        return ERROR_ACCESS_DENIED;
    }
    FileLock lock(HiveFile(hive) + ".lock");
    if (!lock.ok()) return platform::Win32ErrorFromErrno(lock.error());
    LSTATUS status = Refresh(hive);
    if (status != ERROR_SUCCESS) return status;
    RunHook("locked");
    bool changed = false;
    status = change(hive.root, changed);
    if (status != ERROR_SUCCESS || !changed) {
        if (changed) hive.loaded = false;  // drop a partial change
        return status;
    }
    status = WriteHive(hive);
    if (status != ERROR_SUCCESS) hive.loaded = false;  // the file still holds the previous hive
    return status;
}

// ---------------------------------------------------------------------------------------------
// Handles

struct KeyRef {
    int hive = 0;
    std::vector<std::wstring> path;  // folded names below the root
    DWORD access = 0;
    bool isRoot = false;
    // A read-only key that is not in the hive (the Internet Settings from the environment).
    std::shared_ptr<Key> overlay;
};

std::mutex g_handleMutex;
std::unordered_map<uintptr_t, KeyRef> g_handles;
uintptr_t g_nextHandle = 0x10000;

int RootHive(HKEY key) {
    if (key == HKEY_CURRENT_USER) return kUser;
    if (key == HKEY_LOCAL_MACHINE) return kMachine;
    if (key == HKEY_CLASSES_ROOT) return kClasses;
    return -1;
}

bool Resolve(HKEY key, KeyRef& out) {
    int root = RootHive(key);
    if (root >= 0) {
        out = KeyRef{root, {}, KEY_ALL_ACCESS, true, nullptr};
        return true;
    }
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles.end()) return false;
    out = it->second;
    return true;
}

HKEY NewHandle(KeyRef ref) {
    ref.isRoot = false;
    std::lock_guard<std::mutex> lock(g_handleMutex);
    uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    ORVO_DCHECK(g_handles.count(value) == 0);
    g_handles[value] = std::move(ref);
    return reinterpret_cast<HKEY>(value);
}

DWORD NormalizeAccess(REGSAM sam) {
    DWORD access = sam & ~static_cast<DWORD>(KEY_WOW64_RES);
    if (access & kMaximumAllowed) access |= KEY_ALL_ACCESS;
    if (access & kGenericAll) access |= KEY_ALL_ACCESS;
    if (access & kGenericRead) access |= KEY_READ;
    if (access & kGenericExecute) access |= KEY_EXECUTE;
    if (access & kGenericWrite) access |= KEY_WRITE;
    return access & ~(kMaximumAllowed | kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
}

bool WriteRefused(int hive) { return hive == kMachine && MachineReadOnly(); }

// Splits a subkey path into its names (as written, not folded).
LSTATUS ParseSubKey(LPCWSTR subKey, std::vector<std::wstring>& names) {
    names.clear();
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::wstring text(subKey);
    if (text[0] == L'\\') return ERROR_BAD_PATHNAME;
    if (text.back() == L'\\') text.pop_back();
    size_t start = 0;
    for (;;) {
        size_t slash = text.find(L'\\', start);
        std::wstring name = text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        for (wchar_t c : name) {
            if (c == L'\r' || c == L'\n') return ERROR_INVALID_PARAMETER;
        }
        names.push_back(name);
        if (slash == std::wstring::npos) return ERROR_SUCCESS;
        start = slash + 1;
    }
}

Key* FindKey(Key& root, const std::vector<std::wstring>& foldedPath) {
    Key* key = &root;
    for (const std::wstring& name : foldedPath) {
        key = key->FindChild(name);
        if (!key) return nullptr;
    }
    return key;
}

// The handle's own key: ERROR_KEY_DELETED when it is gone.
LSTATUS HandleKey(Hive& hive, const KeyRef& ref, Key*& key) {
    key = FindKey(hive.root, ref.path);
    return key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

void AppendFolded(std::vector<std::wstring>& path, const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) path.push_back(Fold(name));
}

FILETIME HiveTime(const Hive& hive) {
    FILETIME ft{0, 0};
    if (!hive.id.exists) return ft;
    uint64_t ticks = (static_cast<uint64_t>(hive.id.mtimeSec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(hive.id.mtimeNsec / 100);
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

std::wstring ValueNameOf(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

void DeleteTreeContents(Key& key) { key.Clear(); }

// Runs read(hive, key) on the fresh tree, key being the handle's own key, under the hive's lock.
template <class Read>
LSTATUS WithKey(const KeyRef& ref, Read&& read) {
    ORVO_DCHECK(ref.hive >= 0 && ref.hive < kHiveCount);
    Hive& hive = g_hives[ref.hive];
    std::lock_guard<std::mutex> lock(hive.mutex);
    LSTATUS status = Refresh(hive);
    if (status != ERROR_SUCCESS) return status;
    if (ref.overlay) return read(hive, *ref.overlay);
    Key* key = nullptr;
    status = HandleKey(hive, ref, key);
    if (status != ERROR_SUCCESS) return status;
    return read(hive, *key);
}

const wchar_t* const kInternetSettingsPath[] = {L"Software", L"Microsoft", L"Windows", L"CurrentVersion",
                                                L"Internet Settings"};

// The Internet Settings key of HKEY_CURRENT_USER as the environment gives it, for a hive that
// has none; null when the environment names no proxy.
std::shared_ptr<Key> InternetSettingsOverlay(const KeyRef& ref, const std::vector<std::wstring>& target) {
    if (ref.hive != kUser || target.size() != 5) return nullptr;
    for (size_t i = 0; i < 5; ++i) {
        if (target[i] != Fold(kInternetSettingsPath[i])) return nullptr;
    }
    std::wstring server, override;
    if (!platform::EnvironmentInternetSettings(server, override)) return nullptr;
    auto key = std::make_shared<Key>();
    key->name = L"Internet Settings";
    const DWORD enable = 1;
    key->SetValue(L"ProxyEnable", REG_DWORD, std::string(reinterpret_cast<const char*>(&enable), sizeof(enable)));
    key->SetValue(L"ProxyServer", REG_SZ, ApiBytesOf(server + L'\0'));
    if (!override.empty()) key->SetValue(L"ProxyOverride", REG_SZ, ApiBytesOf(override + L'\0'));
    return key;
}

// WithKey for an open handle that has the given right.
template <class Read>
LSTATUS ReadKey(HKEY hKey, DWORD right, Read&& read) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & right)) return ERROR_ACCESS_DENIED;
    return WithKey(ref, std::forward<Read>(read));
}

// A name with its NUL into a buffer of *size characters; *size becomes the name's length.
LSTATUS CopyName(const std::wstring& name, LPWSTR out, LPDWORD size) {
    ORVO_DCHECK(out != nullptr && size != nullptr);
    if (*size < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// A value's data into a buffer of *dataSize bytes (data NULL: the size only); *dataSize becomes
// the data's size, also with ERROR_MORE_DATA when it does not fit.
LSTATUS CopyData(const Value& value, LPBYTE data, LPDWORD dataSize) {
    ORVO_DCHECK(!data || dataSize);
    if (!dataSize) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(value.data.size());
    if (data && *dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (data && size) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, REGSAM samDesired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> names;
    LSTATUS status = ParseSubKey(subKey, names);
    if (status != ERROR_SUCCESS) return status;
    DWORD access = NormalizeAccess(samDesired);
    if ((access & kWriteRights) && WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    if (names.empty() && ref.isRoot) {
        *result = hKey;
        return ERROR_SUCCESS;
    }
    std::vector<std::wstring> target = ref.path;
    AppendFolded(target, names);
    status = WithKey(ref, [&](Hive& hive, Key&) -> LSTATUS {
        return FindKey(hive.root, target) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (status == ERROR_FILE_NOT_FOUND && !(access & kWriteRights) && !ref.overlay) {
        ref.overlay = InternetSettingsOverlay(ref, target);
        if (ref.overlay) status = ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) return status;
    ref.path = std::move(target);
    ref.access = access;
    *result = NewHandle(std::move(ref));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, const _SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> names;
    LSTATUS status = ParseSubKey(subKey, names);
    if (status != ERROR_SUCCESS) return status;
    DWORD access = NormalizeAccess(samDesired);
    const bool refused = WriteRefused(ref.hive);
    if ((access & kWriteRights) && refused) return ERROR_ACCESS_DENIED;
    Hive& hive = g_hives[ref.hive];
    std::vector<std::wstring> target = ref.path;
    AppendFolded(target, names);

    bool exists = false;
    status = WithKey(ref, [&](Hive& fresh, Key&) -> LSTATUS {
        exists = FindKey(fresh.root, target) != nullptr;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
    bool created = false;
    if (!exists) {
        if (refused || !(ref.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        status = Modify(hive, [&](Key& root, bool& changed) -> LSTATUS {
            Key* key = FindKey(root, ref.path);
            if (!key) return ERROR_KEY_DELETED;
            for (const std::wstring& name : names) {
                Key* child = key->FindChild(Fold(name));
                if (!child) {
                    child = key->AddChild(name);
                    changed = true;
                }
                key = child;
            }
            created = changed;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (names.empty() && ref.isRoot) {
        *result = hKey;
        return ERROR_SUCCESS;
    }
    ref.path = std::move(target);
    ref.access = access;
    *result = NewHandle(std::move(ref));
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (RootHive(hKey) >= 0) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return g_handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Hive&, const Key& key) -> LSTATUS {
        const Value* value = key.FindValue(ValueNameOf(valueName));
        if (!value) return ERROR_FILE_NOT_FOUND;
        if (type) *type = value->type;
        return CopyData(*value, data, dataSize);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (!data && dataSize) return ERROR_NOACCESS;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE) || WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    std::string bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
    std::wstring name = ValueNameOf(valueName);
    return Modify(g_hives[ref.hive], [&](Key& root, bool& changed) -> LSTATUS {
        Key* key = FindKey(root, ref.path);
        if (!key) return ERROR_KEY_DELETED;
        changed = key->SetValue(name, type, std::move(bytes));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE) || WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    std::wstring name = ValueNameOf(valueName);
    return Modify(g_hives[ref.hive], [&](Key& root, bool& changed) -> LSTATUS {
        Key* key = FindKey(root, ref.path);
        if (!key) return ERROR_KEY_DELETED;
        if (!key->DeleteValue(name)) return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

namespace {

// Deletes the key at the handle's path + subKey: recursive or only a key without subkeys.
LSTATUS DeleteKeyAt(HKEY hKey, LPCWSTR subKey, bool recursive) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> names;
    LSTATUS status = ParseSubKey(subKey, names);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::wstring> target = ref.path;
    AppendFolded(target, names);
    if (target.empty()) return ERROR_ACCESS_DENIED;  // a root cannot be deleted
    if (WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    return Modify(g_hives[ref.hive], [&](Key& root, bool& changed) -> LSTATUS {
        if (!FindKey(root, ref.path)) return ERROR_KEY_DELETED;
        std::vector<std::wstring> parentPath(target.begin(), target.end() - 1);
        Key* parent = FindKey(root, parentPath);
        Key* key = parent ? parent->FindChild(target.back()) : nullptr;
        if (!key) return ERROR_FILE_NOT_FOUND;
        if (!recursive && !key->children.empty()) return ERROR_ACCESS_DENIED;
        parent->DeleteChild(target.back());
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey) { return DeleteKeyAt(hKey, subKey, false); }

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM, DWORD) { return DeleteKeyAt(hKey, subKey, false); }

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR subKey) { return DeleteKeyAt(hKey, subKey ? subKey : L"", true); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey) {
    if (subKey && *subKey) return DeleteKeyAt(hKey, subKey, true);
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE) || WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    return Modify(g_hives[ref.hive], [&](Key& root, bool& changed) -> LSTATUS {
        Key* key = FindKey(root, ref.path);
        if (!key) return ERROR_KEY_DELETED;
        changed = !key->values.empty() || !key->children.empty();
        DeleteTreeContents(*key);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime) {
    if (reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Hive& hive, const Key& key) -> LSTATUS {
        if (keyClass) {
            if (*classSize < 1) return ERROR_MORE_DATA;
            keyClass[0] = L'\0';
        }
        if (classSize) *classSize = 0;
        DWORD longestKey = 0, longestName = 0, longestData = 0;
        for (const auto& child : key.children)
            longestKey = std::max<DWORD>(longestKey, static_cast<DWORD>(child->name.size()));
        for (const Value& value : key.values) {
            longestName = std::max<DWORD>(longestName, static_cast<DWORD>(value.name.size()));
            longestData = std::max<DWORD>(longestData, static_cast<DWORD>(value.data.size()));
        }
        if (subKeys) *subKeys = static_cast<DWORD>(key.children.size());
        if (maxSubKeyLen) *maxSubKeyLen = longestKey;
        if (maxClassLen) *maxClassLen = 0;
        if (values) *values = static_cast<DWORD>(key.values.size());
        if (maxValueNameLen) *maxValueNameLen = longestName;
        if (maxValueLen) *maxValueLen = longestData;
        if (securityDescriptorSize) *securityDescriptorSize = 0;
        if (lastWriteTime) *lastWriteTime = HiveTime(hive);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
    if (!valueName || !valueNameSize || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Hive&, const Key& key) -> LSTATUS {
        if (index >= key.values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& value = key.values[index];
        LSTATUS status = CopyName(value.name, valueName, valueNameSize);
        if (status != ERROR_SUCCESS) return status;
        if (type) *type = value.type;
        return CopyData(value, data, dataSize);
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime) {
    if (!name || !nameSize || reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const Hive& hive, const Key& key) -> LSTATUS {
        if (index >= key.children.size()) return ERROR_NO_MORE_ITEMS;
        LSTATUS status = CopyName(key.children[index]->name, name, nameSize);
        if (status != ERROR_SUCCESS) return status;
        if (keyClass) {
            if (*classSize < 1) return ERROR_MORE_DATA;
            keyClass[0] = L'\0';
        }
        if (classSize) *classSize = 0;
        if (lastWriteTime) *lastWriteTime = HiveTime(hive);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY hKey) {
    KeyRef ref;
    return Resolve(hKey, ref) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform {

void SetRegistryMachineReadOnly(bool readOnly) { g_machineReadOnly.store(readOnly); }

void SetRegistryWriteHook(std::function<void(const char* stage)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_writeHook = std::move(hook);
}

std::string RegistryHivePath(HKEY root) {
    int index = RootHive(root);
    return index < 0 ? std::string() : HiveFile(g_hives[index]);
}

std::string RegistryHiveProblem(HKEY root) {
    int index = RootHive(root);
    if (index < 0) return std::string();
    Hive& hive = g_hives[index];
    std::lock_guard<std::mutex> lock(hive.mutex);
    if (Refresh(hive) != ERROR_REGISTRY_CORRUPT || !hive.problem.reason) return std::string();
    return "line " + std::to_string(hive.problem.line) + ": " + hive.problem.reason;
}

}  // namespace platform
