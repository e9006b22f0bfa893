// Pure text rules of the message storage and the worker's start-up log.
#include "relay/msg_text.h"

#include <ctime>

namespace {

constexpr char32_t k_replacement = 0xFFFD;

// Decodes one UTF-8 sequence at pos; malformed input yields U+FFFD and
// consumes one byte, so decoding always advances.
char32_t next_code_point(const std::string& s, std::size_t& pos)
{
    // Each byte is read as unsigned, so the tests against 0x80 and the masks below also hold where
    // plain char is signed and holds bytes of 0x80 and up as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return k_replacement;
    }
    // A sequence cut off by the end of the string consumes only its lead byte, so the bytes after
    // it are decoded on their own.
    if (pos + length > s.size()) {
        ++pos;
        return k_replacement;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return k_replacement;
        }
        // For E2 82 AC: cp starts at 0x2, then becomes (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6)
        // | 0x2C = 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // This rejects overlong forms (C0 80 gives 0, which is below the minimum of 0x80), values past
    // U+10FFFF and the surrogate range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return k_replacement;
    }
    pos += length;
    return cp;
}

void append_unit(std::string& out, char16_t unit)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    // These are checked before the range test, so '"', '\' and '/' get their backslash even though
    // they lie within 32..127.
    switch (unit) {
    case u'"':
        out += "\\\"";
        return;
    case u'\\':
        out += "\\\\";
        return;
    case u'/':
        out += "\\/";
        return;
    case u'\b':
        out += "\\b";
        return;
    case u'\t':
        out += "\\t";
        return;
    case u'\n':
        out += "\\n";
        return;
    case u'\f':
        out += "\\f";
        return;
    case u'\r':
        out += "\\r";
        return;
    default:
        break;
    }
    if (unit >= 32 && unit <= 127) {
        out += static_cast<char>(unit);
        return;
    }
    out += "\\u";
    out += k_hex[(unit >> 12) & 0xF];
    out += k_hex[(unit >> 8) & 0xF];
    out += k_hex[(unit >> 4) & 0xF];
    out += k_hex[unit & 0xF];
}

} // namespace

std::string escape_msg_text(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = next_code_point(utf8, pos);
        // For U+1F600, v = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is
        // 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_unit(out, static_cast<char16_t>(0xD800 + (v >> 10)));
            append_unit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            append_unit(out, static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string cut_audio_mime_type(const std::string& mime_type)
{
    const auto semicolon = mime_type.find(';');
    // "audio/ogg; codecs=opus" becomes "audio/ogg".
    if (semicolon != std::string::npos)
        return mime_type.substr(0, semicolon);
    // Characters, not bytes: never cut inside a UTF-8 sequence.
    std::size_t pos = 0;
    // A malformed byte counts as one character, because next_code_point consumes exactly one byte
    // for it.
    for (int count = 0; count < 20 && pos < mime_type.size(); ++count)
        next_code_point(mime_type, pos);
    return mime_type.substr(0, pos);
}

TDateTime unix_to_local_datetime(std::int64_t unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local {};
    if (localtime_r(&t, &local) == nullptr)
        throw EConvertError("time " + std::to_string(unix_seconds) + " has no local form");
    // tm_year counts from 1900 and tm_mon from zero, hence the offsets. The milliseconds are
    // always zero.
    return EncodeDateTime(
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0);
}

std::string certificate_info_entry(const TSSLCertInfo& info)
{
    std::string entry = "Yrn CRM WhatsApp License information ";
    entry += "\r\r";
    entry += "Valid from: " + format_date_time(info.ValidFrom);
    entry += "\rValid to: " + format_date_time(info.ValidTo);
    entry += "\rCommon Name: " + info.CommonName;
    entry += "\rIssuer: " + info.Issuer;
    return entry;
}

bool certificate_expires_soon(TDateTime valid_to, TDateTime today)
{
    // The difference is in days: valid_to 10.5 against today 3.0 gives 7.5, which is not soon. An
    // expired date gives a negative difference, which counts as soon.
    return valid_to - today <= 7.0;
}
