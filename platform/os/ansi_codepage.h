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

// A value typed by hand in an editor that saves either Windows-1252 or UTF-8:
// bytes that are well-formed UTF-8 and hold one above 127 are taken as UTF-8,
// any others as Windows-1252. Not for bytes that utf8_to_ansi made: those can
// be well-formed UTF-8 by chance ("\xC3\xA9" is "Ã©" in the code page).
std::string hand_typed_to_utf8(std::string_view bytes);

} // namespace platform
