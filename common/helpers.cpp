// Path delimiter, password scrambler, identifiers and the service command line.
#include "common/helpers.h"

#include "platform/os/ansi_codepage.h"
#include "platform/os/service_manager.h"
#include "util/random.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace {

constexpr char k_delimiter = '/';

} // namespace

std::string Trim(const std::string& text)
{
    return std::string(util::trim_blanks(text));
}

std::string FixPathDelimiter(const std::string& path, int mode)
{
    if (path.empty())
        return path;
    std::size_t tested = path.size();
    while (tested > 0 && util::is_blank(path[tested - 1]))
        --tested;
    const bool ends_in_delimiter = tested > 0 && path[tested - 1] == k_delimiter;
    if (mode == 0 && !ends_in_delimiter)
        return path + k_delimiter;
    if (mode == 1 && ends_in_delimiter)
        return path.substr(0, tested - 1);
    return path;
}

std::string ScramblePassword(const std::string& text)
{
    std::string bytes = platform::utf8_to_ansi(text);
    for (char& b : bytes)
        b = static_cast<char>(0xFF - static_cast<unsigned char>(b));
    // Trimming the UTF-8 form equals trimming the code-page text: codes up to 32 are single bytes in both.
    return Trim(platform::ansi_to_utf8(bytes));
}

std::vector<std::string> UnstorablePasswordCharacters(const std::string& password)
{
    if (ScramblePassword(ScramblePassword(password)) == password)
        return {};
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < password.size();) {
        std::size_t end = i + 1;
        while (end < password.size() && (static_cast<unsigned char>(password[end]) & 0xC0) == 0x80)
            ++end;
        characters.push_back(password.substr(i, end - i));
        i = end;
    }
    const auto outside = [](const std::string& c) { return c != "?" && platform::utf8_to_ansi(c) == "?"; };
    // Either pass of the round trip trims these off an end: their byte, or its complement, is 32 or below.
    const auto trimmed = [&](const std::string& c) {
        const auto b = static_cast<unsigned char>(platform::utf8_to_ansi(c).front());
        return !outside(c) && (b <= 0x20 || b >= 0xDF);
    };
    std::size_t first = 0;
    while (first < characters.size() && trimmed(characters[first]))
        ++first;
    std::size_t last = characters.size();
    while (last > first && trimmed(characters[last - 1]))
        --last;
    std::vector<std::string> unstorable;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        if ((i < first || i >= last || outside(c))
            && std::find(unstorable.begin(), unstorable.end(), c) == unstorable.end())
            unstorable.push_back(c);
    }
    return unstorable;
}

std::string NewGuidString()
{
    std::array<std::uint8_t, 16> bytes {};
    util::random_bytes(bytes);
    // The bytes stand in the order the registry form prints them (Data1, Data2
    // and Data3 as numbers, then Data4): version 4 leads Data3, the RFC 4122
    // variant leads Data4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : bytes) {
        out += k_hex[b >> 4];
        out += k_hex[b & 0x0F];
    }
    return out;
}

std::string GetServiceExePath(const std::string& machine_name, const std::string& service_name)
{
    return platform::service_manager::query_binary_path(machine_name, service_name).value_or(std::string());
}
