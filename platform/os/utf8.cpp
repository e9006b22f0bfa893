// Decoding of UTF-8 text.
#include "platform/os/utf8.h"

namespace platform {

char32_t next_code_point(std::string_view text, std::size_t& pos)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    // The length comes from the lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A continuation byte or 0xF8 and up gives 0. For example, 0xE2 >> 4 is 0xE, so
    // three bytes.
    int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return k_not_utf8;
    }
    // The mask keeps the payload bits of the lead byte; for length 3 it is 0x7F >> 3 = 0x0F.
    char32_t cp = length == 1 ? b0 : (b0 & (0x7F >> length));
    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return k_not_utf8;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point each length may encode. C0 80 decodes to 0, which is below 0x80, so
    // it is overlong.
    static constexpr char32_t k_min[] = { 0, 0, 0x80, 0x800, 0x10000 };
    pos += length;
    if (cp < k_min[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return k_not_utf8;
    return cp;
}

} // namespace platform
