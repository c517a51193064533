#pragma once
// Internal to the registry: a hive in memory, its names and its data forms, shared by the hive
// text (hive_text.h), the hive store (hive_store.h) and the API (registry.cpp).
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry.h"

namespace platform {
namespace registry_detail {

// Case folding of the registry's names: Latin (ASCII, Latin-1, Latin Extended-A) and Cyrillic.
std::wstring Fold(const std::wstring& name);

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::string data;  // the bytes as the API hands them out
};

// A key with its values and subkeys, both in creation order and found by folded name.
struct Key {
    std::wstring name;
    std::vector<Value> values;
    std::unordered_map<std::wstring, size_t> valueIndex;  // folded name -> position
    std::vector<std::unique_ptr<Key>> children;
    std::unordered_map<std::wstring, Key*> childIndex;  // folded name -> child

    const Value* FindValue(const std::wstring& name) const;
    Key* FindChild(const std::wstring& folded) const;
    // The child of that name, created when missing.
    Key* AddChild(const std::wstring& childName);
    // False when the value already holds exactly this type and data.
    bool SetValue(const std::wstring& valueName, DWORD type, std::string data);
    bool DeleteValue(const std::wstring& valueName);
    bool DeleteChild(const std::wstring& folded);
    void Clear();
    // A deep copy.
    std::unique_ptr<Key> Clone() const;
};

// Data forms: the API holds wide strings as wchar_t units, the file as UTF-16LE.
bool IsStringType(DWORD type);
std::wstring UnitsOf(const std::string& apiData);
std::string ApiBytesOf(const std::wstring& units);
// Wide data that the file can hold as UTF-16: whole units, each a UTF-16 code unit.
bool IsUtf16Representable(const std::string& apiData);
std::string Utf16LeOf(const std::wstring& units);
std::wstring UnitsOfUtf16Le(const std::string& bytes);

}  // namespace registry_detail
}  // namespace platform
