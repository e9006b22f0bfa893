/*
 * Converts a Value to the form that a statement's column or parameter takes, and names SQL types
 * and values for error texts. convert_for picks a branch by the target's Firebird type: text,
 * BLOB, Boolean, floating point and date-time each convert directly. The integer types, with their
 * scale for NUMERIC, go through scaled_integer, which rescales integers, rounds floats and parses
 * decimal text in 128-bit arithmetic before fits checks the column's width. Text is measured in
 * characters of the target's character set as well as in bytes. Every refusal throws
 * EDatabaseError that begins with the caller's label and names both types.
 */
#include "db/value_conversion.h"

#include <ibase.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace uni_detail {

namespace {

constexpr unsigned k_none = 0;
constexpr unsigned k_octets = 1;
// Longest text, in bytes, that describe_value quotes whole; longer text is cut at a character
// boundary.
constexpr std::size_t k_shown_text = 40;

// Longest character of a Firebird character set, in bytes.
unsigned bytes_per_char(unsigned char_set)
{
    // Any character set not listed counts as one byte per character, so its byte length is taken
    // as its character length.
    switch (char_set) {
    case 3: // UNICODE_FSS
        return 3;
    case 4: // UTF8
    case 69: // GB18030
        return 4;
    case 5: // SJIS_0208
    case 6: // EUCJ_0208
    case 44: // KSC_5601
    case 56: // BIG_5
    case 57: // GB_2312
    case 67: // GBK
    case 68: // CP943C
        return 2;
    default:
        return 1;
    }
}

// Text reaches the server as UTF-8, which it turns into the column's
// character set; NONE and OCTETS take the bytes as they are.
std::size_t characters(const std::string& text, unsigned char_set)
{
    // Otherwise UTF-8 characters are counted by skipping continuation bytes (10xxxxxx): "é" is two
    // bytes but one character.
    if (char_set == k_none || char_set == k_octets)
        return text.size();
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text made only of blanks trims to empty, which later parses as no number.
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

__extension__ typedef __int128 Wide;

// v * 10^shift, rounded half away from zero when shift is negative; false
// when it overflows 64 bits.
bool rescale(Wide v, int shift, int64_t& result)
{
    // Stopping at 2^100 keeps v*10 far from the edge of the 128-bit type; anything that large
    // cannot fit 64 bits anyway.
    constexpr Wide k_limit = Wide(1) << 100;
    for (; shift > 0; --shift) {
        v *= 10;
        if (v > k_limit || v < -k_limit)
            return false;
    }
    for (; shift < 0; ++shift) {
        // Only the last division rounds, using the digit it drops. With shift -2, 1250 gives 125
        // and then 13, -1250 gives -13, and 1249 gives 12.
        const bool last = shift == -1;
        const Wide rest = v % 10;
        v /= 10;
        if (last && (rest >= 5 || rest <= -5))
            v += v < 0 || rest < 0 ? -1 : 1;
    }
    // Checked after rounding, since rounding up can itself cross the 64-bit limit.
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
        return false;
    result = static_cast<int64_t>(v);
    return true;
}

// Decimal text, with an optional sign, fraction and exponent, as a count of
// units of 10^scale; false when the text is no number or does not fit.
bool parse_decimal(const std::string& text, int scale, int64_t& result)
{
    // Digits go into one wide integer with a decimal exponent. For example, "12.5" with scale -2
    // gives digits 125 and exponent -1, and rescaling by -1-(-2)=1 gives 1250.
    const std::string t = trimmed(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    Wide digits = 0;
    int exponent = 0;
    int count = 0;
    bool fraction = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '.' && !fraction) {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9')
            break;
        ++count;
        // Past 2^96 further digits are not stored: an integer digit raises the exponent by one,
        // and a fractional digit is dropped.
        if (digits < Wide(1) << 96) {
            digits = digits * 10 + (c - '0');
            exponent -= fraction;
        } else {
            // Digits past what could ever fit only matter as magnitude.
            exponent += !fraction;
        }
    }
    // Text with no digit at all, such as "", "-" or ".", is no number.
    if (count == 0)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        int e = 0;
        const char* begin = t.data() + i + 1;
        // from_chars does not accept a leading '+', so it is skipped by hand.
        if (begin < t.data() + t.size() && *begin == '+')
            ++begin;
        auto [end, ec] = std::from_chars(begin, t.data() + t.size(), e);
        // The exponent must run to the end of the text and stay within ±1000, which keeps the
        // rescale loop short; "1e" and "1e5x" are refused.
        if (ec != std::errc() || end != t.data() + t.size() || e > 1000 || e < -1000)
            return false;
        exponent += e;
        i = t.size();
    }
    // Any other trailing character, as in "12abc", refuses the whole text.
    if (i != t.size())
        return false;
    return rescale(negative ? -digits : digits, exponent - scale, result);
}

bool parse_double(const std::string& text, double& result)
{
    std::string t = trimmed(text);
    // Removed because from_chars accepts only a leading '-'.
    if (!t.empty() && t[0] == '+')
        t.erase(0, 1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), result);
    // The whole trimmed text must be consumed: "1.5kg" fails.
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// The value as text for a text column: numbers and Booleans in decimal.
std::string text_of(const Value& v)
{
    switch (v.kind()) {
    case Value::Kind::Boolean:
        // In a text column a Boolean becomes "1" or "0".
        return v.as_boolean() ? "1" : "0";
    default:
        return v.as_string();
    }
}

bool is_integer_type(unsigned type)
{
    return type == SQL_SHORT || type == SQL_LONG || type == SQL_INT64;
}

int64_t scaled_integer(const Value& v, const SqlType& target, bool& ok)
{
    int64_t result = 0;
    ok = false;
    switch (v.kind()) {
    case Value::Kind::Boolean:
        // A Boolean is 0 or 1 in units of the target's scale: true into NUMERIC(9,2), which has
        // scale -2, gives 100.
        ok = rescale(v.as_boolean() ? 1 : 0, -target.scale, result);
        break;
    case Value::Kind::Integer:
        // Shifts by the difference of the scales: 125 at scale -2 into scale -1 gives 13 after
        // rounding.
        ok = rescale(v.integer(), v.scale() - target.scale, result);
        break;
    case Value::Kind::Float: {
        const double d = v.as_float() * std::pow(10.0, -target.scale);
        // Staying below 9.2e18 keeps the result under the int64 limit of about 9.22e18, so llround
        // cannot overflow.
        ok = std::isfinite(d) && std::fabs(d) < 9.2e18;
        if (ok)
            result = std::llround(d);
        break;
    }
    case Value::Kind::Text:
        ok = parse_decimal(v.text(), target.scale, result);
        break;
    // Null and date-time leave ok false.
    default:
        break;
    }
    return result;
}

bool fits(int64_t v, unsigned type)
{
    switch (type) {
    case SQL_SHORT:
        return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
    case SQL_LONG:
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    // BIGINT needs no check, because the value is already 64 bits.
    default:
        return true;
    }
}

} // namespace

std::string type_name(const SqlType& t)
{
    // CHAR and VARCHAR show characters, not bytes: length 80 in UTF8 gives VARCHAR(20).
    const auto chars = [&] { return std::to_string(t.length / bytes_per_char(t.char_set)); };
    const auto numeric = [&](const char* name, int precision) {
        if (t.scale == 0)
            return std::string(name);
        // A nonzero scale shows as NUMERIC with the type's precision: an INTEGER of scale -2 reads
        // NUMERIC(9,2).
        return "NUMERIC(" + std::to_string(precision) + "," + std::to_string(-t.scale) + ")";
    };
    switch (t.type) {
    case SQL_TEXT:
        return "CHAR(" + chars() + ")";
    case SQL_VARYING:
        return "VARCHAR(" + chars() + ")";
    case SQL_SHORT:
        return numeric("SMALLINT", 4);
    case SQL_LONG:
        return numeric("INTEGER", 9);
    case SQL_INT64:
        return numeric("BIGINT", 18);
    case SQL_FLOAT:
        return "FLOAT";
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return "DOUBLE PRECISION";
    case SQL_TIMESTAMP:
        return "TIMESTAMP";
    case SQL_TYPE_DATE:
        return "DATE";
    case SQL_TYPE_TIME:
        return "TIME";
    case SQL_BOOLEAN:
        return "BOOLEAN";
    case SQL_BLOB:
        if (t.sub_type == 1)
            return "BLOB SUB_TYPE TEXT";
        if (t.sub_type == 0)
            return "BLOB SUB_TYPE BINARY";
        return "BLOB SUB_TYPE " + std::to_string(t.sub_type);
    default:
        return "type " + std::to_string(t.type);
    }
}

std::string describe_value(const Value& v)
{
    switch (v.kind()) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Text: {
        if (v.text().size() <= k_shown_text)
            return "text '" + v.text() + "'";
        std::size_t cut = k_shown_text;
        // Backs off over continuation bytes so the cut never splits a UTF-8 character. The text is
        // longer than k_shown_text here, so the index stays inside it.
        while (cut > 0 && (static_cast<unsigned char>(v.text()[cut]) & 0xC0) == 0x80)
            --cut;
        return "text '" + v.text().substr(0, cut) + "...'";
    }
    case Value::Kind::Integer:
        return "integer " + v.as_string();
    case Value::Kind::Float:
        return "number " + v.as_string();
    case Value::Kind::Boolean:
        return "boolean " + v.as_string();
    case Value::Kind::DateTime:
        return "date and time " + v.as_string();
    }
    return {};
}

bool converts_to(const SqlType& t)
{
    switch (t.type) {
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_BOOLEAN:
    case SQL_BLOB:
        return true;
    default:
        return false;
    }
}

Value convert_for(const Value& v, const SqlType& target, const std::string& what)
{
    Value out;
    // Null stays null for every target, before any type is checked.
    if (v.is_null())
        return out;
    const auto refused = [&] {
        return EDatabaseError(what + ": cannot convert " + describe_value(v) + " to " + type_name(target));
    };
    switch (target.type) {
    case SQL_TEXT:
    case SQL_VARYING: {
        std::string text = text_of(v);
        const unsigned limit = target.length / bytes_per_char(target.char_set);
        const std::size_t n = characters(text, target.char_set);
        // Both limits apply: the character count against the declared length, and the bytes
        // against the byte length. "abc" into a UTF8 VARCHAR(2) of length 8 is refused at 3
        // characters.
        if (n > limit || text.size() > target.length)
            throw EDatabaseError(what + ": text of " + std::to_string(n) + " characters is too long for "
                + type_name(target));
        out.set_text(std::move(text));
        return out;
    }
    case SQL_BLOB:
        // A BLOB takes text of any length.
        out.set_text(text_of(v));
        return out;
    case SQL_BOOLEAN:
        // A date-time is refused outright; other kinds go through as_boolean, and its error is
        // replaced by one that names both types.
        if (v.kind() == Value::Kind::DateTime)
            throw refused();
        try {
            out.set_boolean(v.as_boolean());
        } catch (const EDatabaseError&) {
            throw refused();
        }
        return out;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
        double d = 0;
        // Text is parsed strictly here, so trailing characters refuse the value.
        if (v.kind() == Value::Kind::Text) {
            if (!parse_double(v.text(), d))
                throw refused();
        } else if (v.kind() == Value::Kind::DateTime) {
            throw refused();
        } else {
            d = v.as_float();
        }
        out.set_float(d);
        return out;
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
        // A Boolean is refused outright; other kinds go through as_date_time, and its error is
        // replaced by one that names both types.
        if (v.kind() == Value::Kind::Boolean)
            throw refused();
        try {
            out.set_date_time(v.as_date_time());
        } catch (const EDatabaseError&) {
            throw refused();
        }
        return out;
    default:
        break;
    }
    // Any type that is not handled above and is not SMALLINT, INTEGER or BIGINT is refused.
    if (!is_integer_type(target.type))
        throw refused();
    bool ok = false;
    const int64_t n = scaled_integer(v, target, ok);
    // When a number or a Boolean fails, the value overflowed and is reported as out of range; when
    // text or a date-time fails, it is a refusal naming both types.
    if (!ok && v.kind() != Value::Kind::Text && v.kind() != Value::Kind::DateTime)
        throw EDatabaseError(what + ": " + describe_value(v) + " is out of range for " + type_name(target));
    if (!ok)
        throw refused();
    // The 64-bit result must still fit the column: 40000 into SMALLINT is out of range.
    if (!fits(n, target.type))
        throw EDatabaseError(what + ": " + describe_value(v) + " is out of range for " + type_name(target));
    out.set_integer(n, target.scale);
    return out;
}

EDatabaseError read_error(
    const std::string& field, const SqlType& type, const std::string& wanted, const std::string& cause)
{
    return EDatabaseError(
        "Field '" + field + "' of type " + type_name(type) + " cannot be read as " + wanted + ": " + cause);
}

} // namespace uni_detail
