#include "common/log_config.h"

#include "common/log_config_grammar.h"

namespace OrvoLog {

namespace qi = boost::spirit::qi;
namespace wide = boost::spirit::standard_wide;
namespace phx = boost::phoenix;

const qi::symbols<wchar_t, lvl>& level_symbols() {
    static const qi::symbols<wchar_t, lvl>* table = [] {
        auto* t = new qi::symbols<wchar_t, lvl>();
        for (lvl level : all_levels()) {
            std::wstring name = lvl_name(level);
            t->add(name.c_str(), level);
            std::wstring upper = name;
            for (auto& c : upper) {
                if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 0x20);
            }
            if (upper != name) t->add(upper.c_str(), level);
        }
        return t;
    }();
    return *table;
}

config_skipper::config_skipper() : config_skipper::base_type(start) { start = wide::char_(L" \t\n\v\f\r"); }

config_grammar::config_grammar() : config_grammar::base_type(start) {
    all.add(L"*", all_levels());
    space = wide::char_(L" \t\n\v\f\r");
    // Every character that does not begin a run of white space followed by "{": a character
    // that is neither white space nor "{", or a whole run of white space not followed by "{".
    // Taking a run at once keeps the rule linear (a test of "*space >> '{'" at each blank of a
    // run is quadratic in its length).
    name = qi::lexeme[qi::raw[*((wide::char_ - space - qi::lit(L'{')) | (+space >> !qi::lit(L'{')))]];
    levels =
        qi::lit(L'{') > (all[qi::_val = qi::_1] | *(level_symbols()[phx::insert(qi::_val, qi::_1)])) > qi::lit(L'}');
    entry = name >> levels;
    start = *entry > qi::eoi;
}

bool parse_config(const wchar_t* first, const wchar_t* last, config_entries& entries) {
    entries.failed = false;
    try {
        config_grammar grammar;
        config_skipper skipper;
        if (!qi::phrase_parse(first, last, grammar, skipper, entries.entries)) entries.failed = true;
    } catch (...) {
        // Read while the logger is being made: no record (it would re-enter the logger).
        entries.failed = true;
    }
    return !entries.failed;
}

config_entries::config_entries(const std::wstring& text) {
    parse_config(text.data(), text.data() + text.size(), *this);
}

config_entries::config_entries(const wchar_t* first, const wchar_t* last) { parse_config(first, last, *this); }

void apply_config(Logger& logger, const config_entries& entries) {
    if (entries.failed) return;
    logger.reset_levels();
    for (const auto& entry : entries.entries) logger.set_levels(entry.levels, entry.category);
}

}  // namespace OrvoLog
