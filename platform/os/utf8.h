// Decoding of UTF-8 text, one code point at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// What next_code_point gives for bytes that are no well-formed sequence.
inline constexpr char32_t k_not_utf8 = 0xFFFFFFFF;

// Decodes the sequence at text[pos] and advances pos past it. A malformed
// sequence gives k_not_utf8: pos then advances by one byte, or past a whole
// sequence that is complete but overlong, a surrogate or beyond U+10FFFF.
char32_t next_code_point(std::string_view text, std::size_t& pos);

} // namespace platform
