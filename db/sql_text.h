// SQL text helpers: named parameters and quoted identifiers.
#pragma once

#include <string>
#include <vector>

namespace uni_detail {

struct ParsedSql {
    // The text with every parameter replaced by '?'.
    std::string text;
    // Upper-cased parameter name of each '?', in order; a name may repeat.
    std::vector<std::string> positions;
};

// Finds the parameters written :NAME outside quoted strings, quoted
// identifiers and comments. Names are matched without regard to case.
ParsedSql parse_named_parameters(const std::string& sql);

// An identifier as SQL text: an unquoted name is upper-cased as Firebird does,
// a name in double quotes keeps its case; the result is always quoted, so the
// name cannot change the statement. Throws EDatabaseError on empty names.
std::string quote_identifier(const std::string& name);

// A name exactly as the database holds it, quoted.
std::string quote_exact(const std::string& name);

// Splits "A;B" or "A, B" into names.
std::vector<std::string> split_names(const std::string& list);

std::string upper_ascii(std::string text);

} // namespace uni_detail
