// Small helpers both programs compile in: path delimiter, password scrambler,
// identifiers and the service's command line.
#pragma once

#include <string>
#include <vector>

// Mode 0 makes the path end in the delimiter, mode 1 removes a trailing one;
// blanks and control characters after the last delimiter do not count.
std::string FixPathDelimiter(const std::string& path, int mode);

// The stored form of a password and back: every Windows-1252 byte complemented,
// then trimmed. One function serves both ways.
std::string ScramblePassword(const std::string& text);

// What keeps a password from reading back through its stored form: the
// characters outside Windows-1252, and those of the runs at either end that
// the trimming takes away (blanks, control characters, "ß" and "à" to "ÿ").
// Each character once, in the order they stand; empty when ScramblePassword
// gives the password back whole.
std::vector<std::string> UnstorablePasswordCharacters(const std::string& password);

// A new random identifier: 32 upper-case hexadecimal digits.
std::string NewGuidString();

// The command line the service manager holds for the service, or empty.
std::string GetServiceExePath(const std::string& machine_name, const std::string& service_name);

// Removes the characters U+0000 to U+0020 from both ends.
std::string Trim(const std::string& text);
