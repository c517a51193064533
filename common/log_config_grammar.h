#pragma once
// The log.cfg grammar object and its symbol tables (see common/log_config.h for the grammar).
// Most code needs only OrvoLog::config_entries; this header is for running the grammar itself.
#include <set>
#include <string>
#include <vector>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/phoenix/stl/container.hpp>
#include <boost/spirit/include/qi.hpp>

#include "common/log_config.h"

BOOST_FUSION_ADAPT_STRUCT(OrvoLog::category_levels, (std::wstring, category)(std::set<OrvoLog::lvl>, levels))

namespace OrvoLog {

typedef const wchar_t* config_iterator;

// Each level's name from lvl_name and that name in upper case (the same text): exactly "TRACE",
// "INFO " (with its blank), "ERROR" and "FATAL". Made once, on first use.
const boost::spirit::qi::symbols<wchar_t, lvl>& level_symbols();

// Blank, tab, CR, LF, vertical tab and form feed.
struct config_skipper : boost::spirit::qi::grammar<config_iterator> {
    config_skipper();
    boost::spirit::qi::rule<config_iterator> start;
};

struct config_grammar : boost::spirit::qi::grammar<config_iterator, std::vector<category_levels>(), config_skipper> {
    config_grammar();

    // "*" for all_levels().
    boost::spirit::qi::symbols<wchar_t, std::set<lvl>> all;
    boost::spirit::qi::rule<config_iterator> space;
    boost::spirit::qi::rule<config_iterator, std::wstring()> name;
    boost::spirit::qi::rule<config_iterator, std::set<lvl>(), config_skipper> levels;
    boost::spirit::qi::rule<config_iterator, category_levels(), config_skipper> entry;
    boost::spirit::qi::rule<config_iterator, std::vector<category_levels>(), config_skipper> start;
};

}  // namespace OrvoLog
