// Path syntax shared by the JSON and XML objects of the library layer.
#include "platform/ck/ck_path.h"

#include <charconv>

namespace ck {

namespace {

// Reads a bracket token as an index. The tokens i, j and k give the current variables, which may
// be negative. Anything else must be plain decimal digits, so "-1", "+1", " 1", "" and numbers too
// large for int are refused.
std::optional<int> parse_index(std::string_view token, const IndexVariables& vars)
{
    if (token == "i") {
        return vars.i;
    }
    if (token == "j") {
        return vars.j;
    }
    if (token == "k") {
        return vars.k;
    }
    int value = 0;
    const char* const end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, value);
    if (token.empty() || token.front() == '-' || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Splits "name[a][b]" into the name and its index tokens.
bool split_segment(std::string_view segment, std::string_view& name, std::vector<std::string_view>& tokens)
{
    tokens.clear();
    const std::size_t open = segment.find('[');
    name = segment.substr(0, open);
    // A close bracket before any open one, as in "b]", is malformed.
    if (name.find(']') != std::string_view::npos) {
        return false;
    }
    std::size_t pos = open;
    // Once the name ends, the rest must be bracket groups back to back. "b[2][3]" gives b with
    // tokens 2 and 3, while "b[2]x" fails at the x and "b[2" fails for lack of a close bracket.
    while (pos != std::string_view::npos && pos < segment.size()) {
        if (segment[pos] != '[') {
            return false;
        }
        const std::size_t close = segment.find(']', pos);
        if (close == std::string_view::npos) {
            return false;
        }
        tokens.push_back(segment.substr(pos + 1, close - pos - 1));
        pos = close + 1;
    }
    return true;
}

// Calls visit on each piece between separators, empty pieces included, and stops at the first
// false. A path without the separator is one piece.
template <typename Visit> bool for_each_segment(std::string_view path, char separator, Visit visit)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find(separator, start);
        if (!visit(path.substr(start, end == std::string_view::npos ? end : end - start))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

} // namespace

std::optional<std::vector<PathStep>> parse_json_path(std::string_view path, const IndexVariables& vars)
{
    std::vector<PathStep> steps;
    // An empty path gives no steps, which lookups take as the root itself.
    if (path.empty()) {
        return steps;
    }
    std::vector<std::string_view> tokens;
    const bool ok = for_each_segment(path, '.', [&](std::string_view segment) {
        std::string_view name;
        // A segment must have a name or at least one index, so "a..b" fails while "[0].a" and
        // "a.[1]" are accepted as index-only segments. For example, "a.b[2].c[i]" with i set to 5
        // gives a, b, index 2, c, index 5.
        if (!split_segment(segment, name, tokens) || (name.empty() && tokens.empty())) {
            return false;
        }
        if (!name.empty()) {
            steps.push_back(PathStep { std::string(name), false, 0 });
        }
        for (const std::string_view token : tokens) {
            const std::optional<int> index = parse_index(token, vars);
            if (!index) {
                return false;
            }
            steps.push_back(PathStep { {}, true, *index });
        }
        return true;
    });
    if (!ok) {
        return std::nullopt;
    }
    return steps;
}

std::optional<std::vector<XmlStep>> parse_xml_path(std::string_view path, const IndexVariables& vars)
{
    std::vector<XmlStep> steps;
    std::vector<std::string_view> tokens;
    const bool ok = for_each_segment(path, '|', [&](std::string_view segment) {
        std::string_view tag;
        // Each XML segment needs a tag and at most one index, and the index defaults to 0. So
        // "a|b[2]|c" means the first a, its third b, and that b's first c. An empty path fails
        // here, because its only segment is empty.
        if (!split_segment(segment, tag, tokens) || tag.empty() || tokens.size() > 1) {
            return false;
        }
        int index = 0;
        if (!tokens.empty()) {
            const std::optional<int> parsed = parse_index(tokens.front(), vars);
            if (!parsed) {
                return false;
            }
            index = *parsed;
        }
        steps.push_back(XmlStep { std::string(tag), index });
        return true;
    });
    if (!ok) {
        return std::nullopt;
    }
    return steps;
}

} // namespace ck
