// The settings file, read and rewritten whole on every call as the profile functions do.
#include "common/ini_file.h"

#include "platform/os/ansi_codepage.h"
#include "util/text.h"
#include "util/whole_file.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string_view>

namespace {

// One line of the file as stored, with its end ("\r\n", "\n", "\r" or none).
using Line = util::TextLine;

// Folds a byte of the file's code page to upper case, so that names match whatever their case. For
// example 'k' (0x6B) becomes 'K' (0x4B) and 0xE9 becomes 0xC9. 0xFF is left as it is, and so is
// every byte below 'a' or between 'z' and 0xE0.
char fold(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z')
        return static_cast<char>(u - 32);
    // Latin-1 letters of the code page, less the multiplication and division signs.
    if (u >= 0xE0 && u != 0xF7 && u != 0xFF)
        return static_cast<char>(u - 32);
    return c;
}

// Two names match when they have the same length and each byte pair is equal after folding. The
// comparison works on bytes, so both names must already be in the file's code page. Two empty
// names match.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// Names and values are handled in the code page of the file.
std::string to_file(std::string_view utf8)
{
    return platform::utf8_to_ansi(utf8);
}

// A file that cannot be read reads as empty; reads never raise.
std::optional<std::string> load(const std::string& file_name)
{
    // No size limit is set. A file that fails to read gives nullopt, and every caller treats that
    // as a file with nothing in it.
    FileBytes file = read_file_whole(file_name, std::numeric_limits<std::size_t>::max(), true);
    if (!file.ok())
        return std::nullopt;
    return std::move(file.bytes);
}

// The name of a section header line, or nothing when the line is no header.
std::optional<std::string_view> section_name(std::string_view line)
{
    // Blanks around the line do not count. A '[' with no ']' still makes a header, whose name is
    // the rest of the line. Text after ']' is ignored, so "[ Db ] x" gives "Db".
    line = util::trim_blanks(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string_view::npos)
        return util::trim_blanks(line.substr(1));
    return util::trim_blanks(line.substr(1, close - 1));
}

// Both views point into the line's text, so they are valid only while the vector of lines lives.
struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// Comment lines (';') and blank lines are no keys. A line without '=' counts as a key with an
// empty value, so ReadSection lists it and a read gives "" for it. One pair of matching quotes
// around the value is removed: 'abc' gives abc, but "a' stays as written.
std::optional<KeyLine> key_line(std::string_view line)
{
    const auto text = util::trim_blanks(line);
    if (text.empty() || text.front() == ';')
        return std::nullopt;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        return KeyLine { text, {} };
    auto value = util::trim_blanks(text.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return KeyLine { util::trim_blanks(text.substr(0, eq)), value };
}

// Index range [first, last) of the body lines of the first section with the name.
struct SectionRange {
    // Index of the header line. The body runs from first = header + 1 up to last, which is the
    // next header or the end of the file.
    std::size_t header;
    std::size_t first;
    std::size_t last;
};

// Only the first section with the name counts, for reads and for writes. Any later section of the
// same name is never looked at. A body ends at the next line that starts with '[' once trimmed.
std::optional<SectionRange> find_section(const std::vector<Line>& lines, std::string_view name)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto found = section_name(lines[i].text);
        if (!found || !same_name(*found, name))
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !section_name(lines[end].text))
            ++end;
        return SectionRange { i, i + 1, end };
    }
    return std::nullopt;
}

// The value as stored, whole: the cut to k_max_value characters depends on how it is read.
std::optional<std::string> find_value(
    const std::string& file_name, const std::string& section, const std::string& ident)
{
    // Nullopt when the file, the section or the key is missing. When a key is listed twice, the
    // first one in the section wins.
    const auto bytes = load(file_name);
    if (!bytes)
        return std::nullopt;
    const auto lines = util::split_lines(*bytes, util::keep_breaks);
    const auto range = find_section(lines, to_file(section));
    if (!range)
        return std::nullopt;
    const auto key = to_file(ident);
    for (std::size_t i = range->first; i < range->last; ++i) {
        const auto kl = key_line(lines[i].text);
        if (kl && same_name(kl->key, key))
            return std::string(kl->value);
    }
    return std::nullopt;
}

// The first k_max_value characters of single-byte text.
std::string_view cut_ansi(std::string_view value)
{
    // In a single-byte code page bytes and characters are the same. substr clamps, so a shorter
    // value comes back whole.
    return value.substr(0, TIniFile::k_max_value);
}

// The first k_max_value characters of well-formed UTF-8.
std::string cut_utf8(std::string text)
{
    // Counts the lead bytes, that is every byte not of the form 10xxxxxx. The cut falls at the
    // lead byte that would be character k_max_value + 1, so no character is split. With a limit of
    // 2, "aéb" counts 'a' and 0xC3, skips 0xA9, and cuts at 'b' to give "aé".
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == TIniFile::k_max_value) {
            text.resize(i);
            break;
        }
    }
    return text;
}

// Used only for the error message. When the path cannot be made absolute, the name is shown as
// given.
std::string full_name(const std::string& file_name)
{
    std::error_code ec;
    auto full = std::filesystem::absolute(file_name, ec);
    return ec ? file_name : full.lexically_normal().string();
}

} // namespace

TIniFile::TIniFile(std::string file_name)
    : m_file_name(std::move(file_name))
{
}

std::string TIniFile::ReadString(
    const std::string& section, const std::string& ident, const std::string& default_value) const
{
    // The value is cut in bytes and then converted to UTF-8. The default comes back only when the
    // key is not listed, so a listed key with an empty value reads as "".
    const auto value = find_value(m_file_name, section, ident);
    return value ? platform::ansi_to_utf8(cut_ansi(*value)) : default_value;
}

std::string TIniFile::ReadHandTypedString(
    const std::string& section, const std::string& ident, const std::string& default_value) const
{
    // The value is converted first and then cut by characters, since after conversion one
    // character can take several bytes.
    const auto value = find_value(m_file_name, section, ident);
    return value ? cut_utf8(platform::hand_typed_to_utf8(*value)) : default_value;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& ident, int default_value) const
{
    const auto value = find_value(m_file_name, section, ident);
    if (!value)
        return default_value;
    // The default covers two cases, a missing key and text that ParseIniInteger rejects. For
    // example "yes" gives default_value.
    return ParseIniInteger(platform::ansi_to_utf8(cut_ansi(*value))).value_or(default_value);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool default_value) const
{
    // Any non-zero integer reads as true, so "$FFFFFFFF" is true. Text such as "true" is no
    // integer and gives the default.
    return ReadInteger(section, ident, default_value ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const std::string& section) const
{
    const auto bytes = load(m_file_name);
    // False when the file cannot be read.
    return bytes && find_section(util::split_lines(*bytes, util::keep_breaks), to_file(section)).has_value();
}

// Keys come in file order, duplicates included, along with lines that have no '='.
std::vector<std::string> TIniFile::ReadSection(const std::string& section) const
{
    std::vector<std::string> keys;
    const auto bytes = load(m_file_name);
    if (!bytes)
        return keys;
    const auto lines = util::split_lines(*bytes, util::keep_breaks);
    const auto range = find_section(lines, to_file(section));
    if (!range)
        return keys;
    for (std::size_t i = range->first; i < range->last; ++i)
        if (const auto kl = key_line(lines[i].text))
            keys.push_back(platform::ansi_to_utf8(kl->key));
    return keys;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) const
{
    // Both names go through the code page, so they compare as find_value compares them.
    for (const auto& key : ReadSection(section))
        if (same_name(to_file(key), to_file(ident)))
            return true;
    return false;
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value)
{
    static constexpr char k_crlf[] = "\r\n";
    std::string file_value = to_file(value);
    // The profile functions take C strings: the value ends at its first NUL.
    file_value.resize(std::char_traits<char>::length(file_value.c_str()));
    const std::string file_section = to_file(section);
    const std::string file_key = to_file(ident);
    const std::string new_line = file_key + "=" + file_value;

    // A missing or unreadable file is written as if it were empty, so the first write creates the
    // file.
    std::vector<Line> lines = util::split_lines(load(m_file_name).value_or(std::string()), util::keep_breaks);
    if (const auto range = find_section(lines, file_section)) {
        bool replaced = false;
        // Only the first matching key is replaced, and any duplicates stay. The new text drops the
        // old spacing and quotes but keeps the line's old end.
        for (std::size_t i = range->first; i < range->last && !replaced; ++i) {
            const auto kl = key_line(lines[i].text);
            if (kl && same_name(kl->key, file_key)) {
                lines[i].text = new_line;
                replaced = true;
            }
        }
        if (!replaced) {
            // After the last line of the section that holds anything.
            std::size_t at = range->last;
            // Trailing blank lines stay after the new key, so the gap before the next header is
            // kept.
            while (at > range->first && util::trim_blanks(lines[at - 1].text).empty())
                --at;
            // When the body is empty or blank, at equals first and this is the header itself. A
            // last line with no break gets one so the new key starts its own line.
            if (lines[at - 1].end.empty())
                lines[at - 1].end = k_crlf;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line { new_line, k_crlf });
        }
    } else {
        // Gives a last line that lacks a break one, so the new header starts its own line.
        if (!lines.empty() && lines.back().end.empty())
            lines.back().end = k_crlf;
        lines.push_back({ "[" + file_section + "]", k_crlf });
        lines.push_back({ new_line, k_crlf });
    }

    // Lines the write does not touch come back byte for byte, with their own line ends.
    std::string bytes;
    for (const auto& line : lines)
        bytes += line.text + line.end;
    // The file holds the database password, and may hold the key's: closed to others.
    if (write_file_whole(m_file_name, bytes, k_secret_file_mode))
        throw EIniFileException("Unable to write to " + full_name(m_file_name));
}

// One sign comes first, then "$", "0x" or "0X" for hexadecimal. A sign with no digits, "+-5" and
// "$-1" are all rejected. The check at every digit keeps the sum at or below 0xFFFFFFFF, so it
// never overflows.
std::optional<int> ParseIniInteger(const std::string& text)
{
    std::string_view s = util::trim_blanks(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    // Hexadecimal wraps: "-$1" gives 0u - 1 = 0xFFFFFFFF, which is -1, and "$80000000" gives
    // INT_MIN.
    if (base == 16) {
        // Hexadecimal fills the 32 bits: $FFFFFFFF is -1.
        auto bits = static_cast<std::uint32_t>(value);
        if (negative)
            bits = 0u - bits;
        return static_cast<int>(bits);
    }
    // Decimal allows one more on the negative side, so "-2147483648" passes and "2147483648" is
    // rejected.
    if (negative ? value > 2147483648ull : value > 2147483647ull)
        return std::nullopt;
    return negative ? static_cast<int>(-static_cast<long long>(value)) : static_cast<int>(value);
}
