// The one trim rule of both programs: blanks and control characters
// (U+0000 to U+0020) go from both ends, as the original's Trim does.
#pragma once

#include <string_view>

namespace platform {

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

} // namespace platform
