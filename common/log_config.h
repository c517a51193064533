#pragma once
// The log.cfg grammar (Boost.Spirit Qi over wide characters):
//     start  = *(name levels) > end of input
//     name   = lexeme[*(char - (*space >> '{'))]      everything up to the '{', without the
//                                                       white space before it; may be empty
//     levels = '{' > ("*" | *level_symbol) > '}'       symbols "TRACE", "INFO " (with its blank),
//                                                       "ERROR", "FATAL"
// White space (the skipper) is blank, tab, CR, LF, vertical tab and form feed. Any failed
// expectation fails the whole text.
#include <set>
#include <string>
#include <vector>

#include "common/log.h"

namespace OrvoLog {

struct category_levels {
    std::wstring category;
    std::set<lvl> levels;
};

class config_entries {
public:
    config_entries() = default;
    explicit config_entries(const std::wstring& text);
    config_entries(const wchar_t* first, const wchar_t* last);

    std::vector<category_levels> entries;
    bool failed = false;
};

// Runs the grammar over [first, last); false (and entries.failed) when the text does not match.
bool parse_config(const wchar_t* first, const wchar_t* last, config_entries& entries);

// When the parse succeeded: resets the logger's levels and sets each entry in file order.
void apply_config(Logger& logger, const config_entries& entries);

}  // namespace OrvoLog
