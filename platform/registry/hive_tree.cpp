/*
 * Keeps a hive in memory as a tree of keys and converts value data between host wide characters
 * and UTF-16LE bytes. Hash maps keyed by folded names serve the lookups while vectors keep the
 * creation order, so a change has to update a vector and its map together. Values are indexed by
 * position and children by pointer, which decides what must be rebuilt after a removal or a copy.
 * Nothing here locks; callers have to serialize access to a tree.
 */
#include "platform/registry/hive_tree.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace platform {
namespace registry_detail {
namespace {

// Case folding of the registry's names: Latin (ASCII, Latin-1, Latin Extended-A) and Cyrillic.
wchar_t FoldChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    // 0xF7 is the division sign; without the exception it would fold to the multiplication sign
    // 0xD7 and two different names would collide.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 32);
    // The capital of 0xFF lies outside Latin-1, so the subtraction above can't reach it.
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs of capital (even) and small (odd) letters, except the ranges paired the other way.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            // Here the capitals are odd: 0x13A folds to 0x139.
            return (c % 2 == 0) ? static_cast<wchar_t>(c - 1) : c;
        }
        // The odd ones would otherwise fold onto an unrelated neighbour, 0x131 onto 0x130 for
        // example.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? static_cast<wchar_t>(c - 1) : c;
    }
    if (c >= 0x430 && c <= 0x44F) return static_cast<wchar_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
    if (c >= 0x460 && c <= 0x4FF) {
        // Historic and non-Russian Cyrillic letters come in capital/small pairs too.
        if (c >= 0x482 && c <= 0x489) return c;
        if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 0) ? static_cast<wchar_t>(c - 1) : c;
        // Its capital 0x4C0 stands apart from the pairs and, being even, folds to itself below.
        if (c == 0x4CF) return 0x4C0;
        return (c % 2 == 1) ? static_cast<wchar_t>(c - 1) : c;
    }
    return c;
}

}  // namespace

// Folding a folded name changes nothing, and the length stays the same.
std::wstring Fold(const std::wstring& name) {
    std::wstring out(name);
    for (wchar_t& c : out) c = FoldChar(c);
    return out;
}

// Takes the name as written, unlike FindChild, which expects it folded. The pointer goes into the
// vector and holds only until the values change.
const Value* Key::FindValue(const std::wstring& name) const {
    auto it = valueIndex.find(Fold(name));
    return it == valueIndex.end() ? nullptr : &values[it->second];
}

Key* Key::FindChild(const std::wstring& folded) const {
    auto it = childIndex.find(folded);
    return it == childIndex.end() ? nullptr : it->second;
}

Key* Key::AddChild(const std::wstring& childName) {
    std::wstring folded = Fold(childName);
    // An existing child keeps the spelling it was created with.
    if (Key* existing = FindChild(folded)) return existing;
    auto child = std::make_unique<Key>();
    child->name = childName;
    Key* raw = child.get();
    children.push_back(std::move(child));
    // The raw pointer survives growth of the vector, because the vector moves the owning pointers
    // and not the keys.
    childIndex[folded] = raw;
    return raw;
}

bool Key::SetValue(const std::wstring& valueName, DWORD type, std::string data) {
    std::wstring folded = Fold(valueName);
    auto it = valueIndex.find(folded);
    if (it != valueIndex.end()) {
        // Overwriting keeps the value's position and its first spelling.
        Value& value = values[it->second];
        if (value.type == type && value.data == data) return false;
        value.type = type;
        value.data = std::move(data);
        return true;
    }
    // The size before the push is the position of the new value.
    valueIndex[folded] = values.size();
    values.push_back(Value{valueName, type, std::move(data)});
    return true;
}

bool Key::DeleteValue(const std::wstring& valueName) {
    auto it = valueIndex.find(Fold(valueName));
    if (it == valueIndex.end()) return false;
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(it->second));
    // Erasing shifts the later positions: with four values, deleting position 1 moves 2 and 3 to 1
    // and 2, so the index is rebuilt.
    valueIndex.clear();
    for (size_t i = 0; i < values.size(); ++i) valueIndex[Fold(values[i].name)] = i;
    return true;
}

bool Key::DeleteChild(const std::wstring& folded) {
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

void Key::Clear() {
    values.clear();
    valueIndex.clear();
    children.clear();
    childIndex.clear();
}

std::unique_ptr<Key> Key::Clone() const {
    auto copy = std::make_unique<Key>();
    copy->name = name;
    copy->values = values;
    copy->valueIndex = valueIndex;
    for (const auto& child : children) {
        copy->children.push_back(child->Clone());
        // Positions could be copied as they are, but these pointers must lead to the new children,
        // not to those of the source.
        copy->childIndex[Fold(child->name)] = copy->children.back().get();
    }
    return copy;
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || type == REG_MULTI_SZ;
}

std::wstring UnitsOf(const std::string& apiData) {
    // Trailing bytes that don't fill a whole wchar_t are dropped.
    std::wstring units(apiData.size() / sizeof(wchar_t), L'\0');
    if (!units.empty()) std::memcpy(&units[0], apiData.data(), units.size() * sizeof(wchar_t));
    return units;
}

std::string ApiBytesOf(const std::wstring& units) {
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
}

bool IsUtf16Representable(const std::string& apiData) {
    if (apiData.size() % sizeof(wchar_t) != 0) return false;
    for (wchar_t c : UnitsOf(apiData)) {
        // Possible only where wchar_t is wider than 16 bits; Utf16LeOf would cut such a unit to
        // its low 16 bits.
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
    // An odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return out;
}

}  // namespace registry_detail
}  // namespace platform
