// The HTTPS server's text handling: URL decoding, parameters, charsets, reason phrases.
#include "platform/net/web_server_impl.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace web_server {

namespace {

// Returns the value 0 to 15 of one hexadecimal digit in either case, or -1 for any other
// character, so that url_decode can keep a malformed escape as literal text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Decodes %XX escapes and, when plus_is_space is set, '+' as a space; "a%2Fb+c" gives "a/b c",
// while "%zz" or a trailing "%4" stays as written.
std::string url_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The index i + 2 must exist, so a '%' among the last two characters is never read as an
        // escape.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Two digits make one byte; '2' and 'F' give 2 * 16 + 15 = 47, which is '/'.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    // Escapes can produce any byte, such as a lone 0xFF from "%FF", so the result goes through
    // utf8_sanitize and that byte becomes U+FFFD.
    return utf8_sanitize(out);
}

// Appends to params without clearing it; "a=1&&b&c=x%3Dy" adds ("a","1"), ("b","") and
// ("c","x=y"), skipping the empty segment and splitting each pair only at its first '='.
void parse_params(std::string_view text, std::vector<std::pair<std::string, std::string>>& params)
{
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        // Without another '&' the rest becomes empty, so the loop ends after this pair.
        text = amp == std::string_view::npos ? std::string_view {} : text.substr(amp + 1);
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos)
            params.emplace_back(url_decode(pair, true), std::string());
        else
            params.emplace_back(url_decode(pair.substr(0, eq), true), url_decode(pair.substr(eq + 1), true));
    }
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target)
{
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.find('/') > scheme) {
        auto rest = target.substr(scheme + 3);
        auto slash = rest.find('/');
        target = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash);
    }
    return { target, query };
}

// Only the media type before any ';' counts, trimmed of spaces and tabs, so
// "Application/X-WWW-Form-Urlencoded; charset=UTF-8" matches.
bool is_form_urlencoded(std::string_view content_type)
{
    auto semicolon = content_type.find(';');
    auto media = content_type.substr(0, semicolon);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    return iequals(media, "application/x-www-form-urlencoded");
}

// Text is returned unchanged unless the charset is ISO-8859-1 or latin1; otherwise two-byte UTF-8
// becomes one Latin-1 byte, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, and longer sequences each
// become one '?'.
std::string encode_body(const std::string& text, const std::string& charset)
{
    if (!iequals(charset, "ISO-8859-1") && !iequals(charset, "latin1"))
        return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            unsigned code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            out += code <= 0xFF ? static_cast<char>(code) : '?';
            i += 2;
        } else {
            // Leads 0xE0 to 0xEF skip three bytes and every other byte skips four; a skip past the
            // end simply ends the loop.
            std::size_t len = (c & 0xF0) == 0xE0 ? 3 : 4;
            out += '?';
            i += len;
        }
    }
    return out;
}

// CR and LF become spaces so that a value cannot end its header line and begin another.
std::string header_text(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

} // namespace web_server

using web_server::iequals;

// Scans in order and returns the first case-insensitive match; an absent name and an empty value
// both give "", which HasParam tells apart.
std::string TIdHTTPRequestInfo::Param(const std::string& name) const
{
    for (const auto& [key, value] : Params)
        if (iequals(key, name))
            return value;
    return {};
}

bool TIdHTTPRequestInfo::HasParam(const std::string& name) const
{
    return std::any_of(
        Params.begin(), Params.end(), [&](const auto& pair) { return iequals(pair.first, name); });
}

// Two statuses have fixed phrases; the rest come from Beast, and codes it does not know give
// "Unknown".
std::string http_reason_phrase(int status)
{
    switch (status) {
    case 302:
        return "Moved Temporarily";
    case 413:
        return "Content Too Large";
    default:
        break;
    }
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase == "<unknown-status>")
        return "Unknown";
    return std::string(phrase);
}

std::string utf8_sanitize(const std::string& bytes)
{
    static constexpr const char* k_replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        // The second-byte bounds set below reject overlong forms (E0 needs A0 or more), surrogates
        // (ED at most 9F) and code points above U+10FFFF (F4 at most 8F); C0, C1, F5 to FF and
        // stray continuation bytes keep length 0.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        // Each byte that cannot begin a sequence gets a replacement of its own.
        if (length == 0) {
            out += k_replacement;
            ++i;
            continue;
        }
        // One replacement for the longest valid beginning of a sequence.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            const auto c = j < n ? static_cast<unsigned char>(bytes[j]) : 0;
            // Only the first continuation byte has the narrowed range; the others take 80 to BF.
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (j >= n || c < lo || c > hi) {
                complete = false;
                break;
            }
        }
        if (complete)
            out.append(bytes, i, length);
        else
            out += k_replacement;
        // j stops at the first byte that does not fit and is read again as a new lead; E2 82 41
        // gives one U+FFFD and then 'A'.
        i = j;
    }
    return out;
}
