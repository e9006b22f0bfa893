// The text helpers.
#include "util/text.h"

#include <algorithm>

namespace util {

void append_utf8(std::string& out, char32_t code_point)
{
    const char32_t c = code_point;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Example: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9, which makes
        // the bytes C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// Calls `on_line(text, end)` for each line and the break that ended it.
template <class OnLine> void for_each_line(std::string_view text, OnLine on_line)
{
    std::size_t start = 0;
    // An empty text produces no call, so it yields no lines at all.
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            // A last line without a break gets an empty break view.
            on_line(text.substr(start), std::string_view());
            break;
        }
        // A CR takes the next LF with it only when one follows, and the bound check stops a final
        // CR from reading past the end. Example: "a\r\nb\r" gives "a" with "\r\n", then "b" with
        // "\r", and no empty line after it.
        const std::size_t next
            = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        on_line(text.substr(start, end - start), text.substr(end, next - end));
        start = next;
    }
}

} // namespace

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    // The break is dropped here, and only the line's text is kept.
    for_each_line(text, [&lines](std::string_view line, std::string_view) { lines.emplace_back(line); });
    return lines;
}

std::vector<TextLine> split_lines(std::string_view text, KeepBreaks)
{
    std::vector<TextLine> lines;
    for_each_line(text, [&lines](std::string_view line, std::string_view end) {
        lines.push_back({ std::string(line), std::string(end) });
    });
    return lines;
}

namespace {

char lower_ascii(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool iequals(std::string_view a, std::string_view b) noexcept
{
    // Sizes are compared first, because three-iterator std::equal would otherwise read past the
    // end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return lower_ascii(x) == lower_ascii(y);
    });
}

} // namespace util
