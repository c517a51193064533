#pragma once
// Internal to the registry: the hive file's text, the registry export format ("Windows Registry
// Editor Version 5.00"). Written as UTF-16LE with a byte-order mark; read also as UTF-8 with or
// without one. A value that is no sequence of UTF-16 units is marked ";raw" and kept as hex.
#include <cstddef>
#include <string>

#include "platform/registry/hive_tree.h"

namespace platform {
namespace registry_detail {

// The file's bytes for the tree below root, whose keys are written under rootName.
std::string SerializeHive(const Key& root, const wchar_t* rootName);

// Why a hive file was refused: the reason (null when it parsed) and the line it was found on.
struct HiveProblem {
    size_t line = 0;
    const char* reason = nullptr;
};

// Parses a hive file into root (cleared first); for text that is not a hive of this root, the
// reason and its line (1-based). Empty bytes are an empty hive.
HiveProblem ParseHive(const std::string& bytes, const wchar_t* rootName, Key& root);

}  // namespace registry_detail
}  // namespace platform
