#pragma once
// The two folders of the statistics upload, as the repository layout gives them.
#include <string>

namespace Stat {

// The upload folder first, then the statistics folder.
struct StatDirs {
    StatDirs() = default;
    StatDirs(const std::wstring& upload, const std::wstring& stat) : uploadDir(upload), statDir(stat) {}

    std::wstring uploadDir;  // no trailing backslash
    std::wstring statDir;
};

}  // namespace Stat
