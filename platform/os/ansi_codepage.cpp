// Windows-1252, the code page of the settings file and the stored passwords.
#include "platform/os/ansi_codepage.h"

#include "platform/os/utf8.h"
#include "util/text.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

// Code points of the bytes 80 to 9F; the unassigned ones map to the C1 control of the same value.
constexpr std::array<char16_t, 32> k_high_block = {
    0x20AC,
    0x0081,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0x008D,
    0x017D,
    0x008F,
    0x0090,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0x009D,
    0x017E,
    0x0178,
};

char32_t byte_to_code_point(unsigned char b)
{
    if (b >= 0x80 && b <= 0x9F)
        return k_high_block[b - 0x80];
    return b;
}

int code_point_to_byte(char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    for (std::size_t i = 0; i < k_high_block.size(); ++i)
        if (static_cast<char32_t>(k_high_block[i]) == cp)
            return static_cast<int>(0x80 + i);
    return -1;
}

} // namespace

std::string utf8_to_ansi(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const int b = code_point_to_byte(next_code_point(utf8, pos));
        out += b < 0 ? '?' : static_cast<char>(b);
    }
    return out;
}

std::string ansi_to_utf8(std::string_view ansi)
{
    std::string out;
    out.reserve(ansi.size() * 2);
    for (unsigned char b : ansi)
        util::append_utf8(out, byte_to_code_point(b));
    return out;
}

std::string hand_typed_to_utf8(std::string_view bytes)
{
    // ASCII reads the same either way.
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (next_code_point(bytes, pos) == k_not_utf8)
            return ansi_to_utf8(bytes);
    }
    return std::string(bytes);
}

} // namespace platform
