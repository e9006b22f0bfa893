// Small text helpers of both programs: UTF-8 encoding of one code point, text
// split into lines, names compared without regard to ASCII letter case, and
// the one trim rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// Appends the UTF-8 form of `code_point`: one byte below U+0080, two below
// U+0800, three below U+10000, else four. The value is not checked: callers
// that may hold a surrogate or a value past U+10FFFF replace it first.
void append_utf8(std::string& out, char32_t code_point);

// The lines of a text: CR LF, LF and a lone CR each end a line; a last line
// without a break counts, a last line break adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

// A line with the break that ended it ("\r\n", "\n", "\r", or none for a last
// line without one): the lines joined back give the text byte for byte.
struct TextLine {
    std::string text;
    std::string end;
};

struct KeepBreaks { };
inline constexpr KeepBreaks keep_breaks {};

// The same lines, each with its break: `split_lines(text, util::keep_breaks)`.
std::vector<TextLine> split_lines(std::string_view text, KeepBreaks);

// Equal but for the letter case of A to Z; other bytes, those of UTF-8 among
// them, must be equal, whatever the C locale says.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The one trim rule of both programs: blanks and control characters
// (U+0000 to U+0020) go from both ends, as the original's Trim does.
constexpr bool is_blank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

constexpr std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace util
