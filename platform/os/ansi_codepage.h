// The "ANSI code page" of this port: Windows-1252, converted exactly as Windows
// converts it, so that bytes written by Windows installs read back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 text to Windows-1252 bytes; a character outside the code page becomes '?'.
// Invalid UTF-8 sequences count as characters outside the code page.
std::string utf8_to_ansi(std::string_view utf8);

// Windows-1252 bytes to UTF-8. Every byte has a character, the five bytes the
// code page leaves unassigned (81, 8D, 8F, 90, 9D) included, so any byte string
// round-trips through utf8_to_ansi.
std::string ansi_to_utf8(std::string_view ansi);

} // namespace platform
