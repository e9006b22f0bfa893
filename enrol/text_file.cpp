// Reading text files in the encoding they came in, and writing them as ANSI.
#include "enrol/text_file.h"

#include "platform/os/ansi_codepage.h"
#include "util/text.h"
#include "util/whole_file.h"

#include <cstring>

namespace {

constexpr std::size_t k_max_file_size = 64 * 1024 * 1024;

using util::append_utf8;

std::string utf16_to_utf8(std::string_view bytes, bool big_endian)
{
    std::string out;
    // Two bytes make one code unit, in the order the mark named: the bytes 41 00 give U+0041 in
    // little-endian.
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    // The loop needs two bytes per unit, so the last byte of an odd-length text is never read.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600. Without a low surrogate after it, it becomes U+FFFD and
        // the next unit is read on its own.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            // A low surrogate on its own, or a high surrogate in the last unit, becomes U+FFFD.
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Decodes UTF-8 leniently: a byte that starts no valid sequence becomes U+FFFD.
std::u32string utf8_to_utf32(std::string_view text)
{
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4; a continuation byte or any other lead gives 0, which marks it invalid.
        int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            out += U'\uFFFD';
            // Only the bad lead byte is skipped, so each byte after it gets its own try as a
            // start.
            ++i;
            continue;
        }
        out += c;
        i += length;
    }
    return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view k_bom_utf8 = "\xEF\xBB\xBF";
constexpr std::string_view k_bom_utf16le = "\xFF\xFE";
constexpr std::string_view k_bom_utf16be = "\xFE\xFF";

} // namespace

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    // The last line also gets CR LF: {"a", "b"} gives "a\r\nb\r\n", and an empty list gives an
    // empty text.
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

TextLines LoadLinesFromFile(const std::string& file_name)
{
    const FileBytes file = read_file_whole(file_name, k_max_file_size, true);
    // An open refused with invalid_argument is reported as not a regular file; any other failure
    // is thrown with the system's error text.
    if (file.failure == ReadFailure::open && file.code == std::errc::invalid_argument)
        throw ENotRegularFile("Cannot open file \"" + file_name + "\". It is not a regular file");
    if (!file.ok())
        throw std::runtime_error(
            "Cannot open file \"" + file_name + "\". " + std::strerror(file.code.value()));
    const std::string& bytes = file.bytes;

    TextLines result;
    std::string text;
    if (starts_with(bytes, k_bom_utf8)) {
        result.encoding = TextEncoding::utf8;
        // UTF-8 with a mark is passed through UTF-32 and back, so invalid bytes come out as
        // U+FFFD.
        std::u32string chars = utf8_to_utf32(std::string_view(bytes).substr(k_bom_utf8.size()));
        for (char32_t c : chars)
            append_utf8(text, c);
    } else if (starts_with(bytes, k_bom_utf16le)) {
        result.encoding = TextEncoding::utf16le;
        text = utf16_to_utf8(std::string_view(bytes).substr(2), false);
    } else if (starts_with(bytes, k_bom_utf16be)) {
        result.encoding = TextEncoding::utf16be;
        text = utf16_to_utf8(std::string_view(bytes).substr(2), true);
    } else {
        // Without a mark the bytes are read in the ANSI code page, and encoding keeps its ansi
        // default.
        text = platform::ansi_to_utf8(bytes);
    }
    result.lines = util::split_lines(text);
    return result;
}

void SaveLinesToFiles(const std::vector<std::string>& file_names, const std::vector<std::string>& lines)
{
    // PEM is ASCII, and the relay reads nothing else.
    const std::string bytes = platform::utf8_to_ansi(JoinLines(lines));
    std::vector<WholeFile> files;
    for (const std::string& name : file_names)
        files.push_back({ name, bytes });
    // at_create picks which of the two messages is thrown, and the message names the file that
    // failed.
    if (const WholeFileError error = write_files_whole(files, k_secret_file_mode))
        throw std::runtime_error((error.at_create ? "Cannot create file \"" : "Cannot write file \"")
            + error.name + "\". " + error.code.message());
}
