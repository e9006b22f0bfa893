// Field and parameter values and the conversions their readers offer.
#include "db/field_value.h"

#include "db/sql_text.h"
#include "util/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace uni_detail {

namespace {

// 86400 seconds a day times 10000 units a second.
constexpr int64_t k_ticks_per_day = 864000000; // 100 microsecond units
constexpr int k_mjd_of_day_zero = 15018; // 1899-12-30 as a modified Julian day
constexpr int k_unix_epoch_day = 25569; // 1970-01-01 as a TDateTime day

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Months are counted from March, so the leap day falls at the end of the counted year; January
    // and February belong to the year before. Traced: 1970-01-01 gives y 1969, era 4, yoe 369, doy
    // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    // Inverse of days_from_civil: 0 comes back as 1970, month 1, day 1.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// A TDateTime holds the day in its integral part and the time of day in the
// absolute value of its fraction, also before 1899-12-30.
void split(TDateTime value, int64_t& day, int64_t& ticks)
{
    // Traced: -1.25 gives day -1 and ticks for 0.25 of a day, six hours; join(-1, that) subtracts
    // the fraction and returns -1.25 again.
    day = static_cast<int64_t>(std::trunc(value));
    ticks = std::llround(std::fabs(value - static_cast<double>(day)) * static_cast<double>(k_ticks_per_day));
    // Rounding can reach a whole day, as for a value a few microseconds short of midnight; that
    // becomes time 0 of the next day.
    if (ticks >= k_ticks_per_day) {
        ticks -= k_ticks_per_day;
        day += 1;
    }
}

TDateTime join(int64_t day, int64_t ticks)
{
    double fraction = static_cast<double>(ticks) / static_cast<double>(k_ticks_per_day);
    return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

std::string trimmed(const std::string& s)
{
    // An all-blank string yields empty text, which the callers then reject.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

const char* kind_name(Value::Kind kind)
{
    // Only the three kinds that conversion_error is called with are named; any other kind reads as
    // "integer".
    switch (kind) {
    case Value::Kind::Boolean:
        return "boolean";
    case Value::Kind::DateTime:
        return "date and time";
    default:
        return "integer";
    }
}

EDatabaseError conversion_error(const std::string& text, Value::Kind wanted)
{
    // The message quotes the text before trimming.
    return EDatabaseError("'" + text + "' is not a valid " + kind_name(wanted) + " value");
}

int64_t power_of_ten(int n)
{
    // Zero or a negative n gives 1.
    int64_t p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

} // namespace

void Value::set_text(std::string v)
{
    *this = Value();
    m_kind = Kind::Text;
    m_text = std::move(v);
}

void Value::set_shared_text(std::shared_ptr<const std::string> v)
{
    *this = Value();
    m_kind = Kind::Text;
    // A null pointer becomes a shared empty string, so the value reads as empty text.
    m_shared = v ? std::move(v) : std::make_shared<const std::string>();
}

bool Value::operator==(const Value& other) const
{
    // Comparing text() lets shared and owned text with the same characters be equal.
    return m_kind == other.m_kind && text() == other.text() && m_integer == other.m_integer
        && m_scale == other.m_scale && m_float == other.m_float && m_boolean == other.m_boolean;
}

void Value::set_integer(int64_t v, int scale)
{
    *this = Value();
    m_kind = Kind::Integer;
    m_integer = v;
    m_scale = scale;
}

void Value::set_float(double v)
{
    *this = Value();
    m_kind = Kind::Float;
    m_float = v;
}

void Value::set_boolean(bool v)
{
    *this = Value();
    m_kind = Kind::Boolean;
    m_boolean = v;
}

void Value::set_date_time(TDateTime v)
{
    *this = Value();
    m_kind = Kind::DateTime;
    m_float = v;
}

std::string Value::as_string() const
{
    switch (m_kind) {
    case Kind::Null:
        return {};
    case Kind::Text:
        return text();
    case Kind::Integer: {
        if (m_scale >= 0)
            return std::to_string(m_integer * power_of_ten(m_scale));
        const int64_t p = power_of_ten(-m_scale);
        // Taking the magnitude in unsigned arithmetic keeps the most negative int64 from
        // overflowing. Traced: -12345 at scale -2 gives p 100, whole part 123 and fraction "45",
        // so "-123.45"; 5 at scale -3 pads the fraction "5" to "005", giving "0.005".
        const uint64_t magnitude
            = m_integer < 0 ? 0 - static_cast<uint64_t>(m_integer) : static_cast<uint64_t>(m_integer);
        std::string fraction = std::to_string(magnitude % static_cast<uint64_t>(p));
        fraction.insert(0, static_cast<size_t>(-m_scale) - fraction.size(), '0');
        return (m_integer < 0 ? "-" : "") + std::to_string(magnitude / static_cast<uint64_t>(p)) + "."
            + fraction;
    }
    case Kind::Float: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.15g", m_float);
        return buffer;
    }
    case Kind::Boolean:
        return m_boolean ? "True" : "False";
    case Kind::DateTime:
        return format_date_time(m_float);
    }
    return {};
}

int64_t Value::as_large_int() const
{
    switch (m_kind) {
    case Kind::Null:
        return 0;
    case Kind::Text: {
        std::string t = trimmed(text());
        int64_t v = 0;
        // The whole trimmed text must be one integer: a sign is allowed, but a decimal point,
        // trailing characters or a value beyond int64 throws.
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || end != t.data() + t.size() || t.empty())
            throw conversion_error(text(), Kind::Integer);
        return v;
    }
    case Kind::Integer:
        if (m_scale >= 0)
            return m_integer * power_of_ten(m_scale);
        // Rounds half away from zero: 12345 at scale -2 gives 123, and 150 at scale -2 gives 2.
        return std::llround(static_cast<double>(m_integer) / static_cast<double>(power_of_ten(-m_scale)));
    case Kind::Float:
    case Kind::DateTime:
        // A date-time yields its day number, rounded by its time of day.
        return std::llround(m_float);
    case Kind::Boolean:
        return m_boolean ? 1 : 0;
    }
    return 0;
}

double Value::as_float() const
{
    switch (m_kind) {
    case Kind::Integer:
        return static_cast<double>(m_integer) * std::pow(10.0, m_scale);
    case Kind::Float:
    case Kind::DateTime:
        return m_float;
    default:
        // Null gives 0 and booleans 0 or 1; text goes through as_large_int, so it must hold an
        // integer.
        return static_cast<double>(as_large_int());
    }
}

bool Value::as_boolean() const
{
    switch (m_kind) {
    case Kind::Null:
        return false;
    case Kind::Text: {
        std::string t = trimmed(text());
        // Matches "true" and "false" in any letter case, or the digits 1 and 0.
        if (util::iequals(t, "true") || t == "1")
            return true;
        if (util::iequals(t, "false") || t == "0")
            return false;
        throw conversion_error(text(), Kind::Boolean);
    }
    case Kind::Boolean:
        return m_boolean;
    case Kind::Float:
    case Kind::DateTime:
        return m_float != 0;
    case Kind::Integer:
        return m_integer != 0;
    }
    return false;
}

TDateTime Value::as_date_time() const
{
    switch (m_kind) {
    case Kind::Null:
        return 0;
    case Kind::Text: {
        TDateTime v = 0;
        if (!parse_date_time(trimmed(text()), v))
            throw conversion_error(text(), Kind::DateTime);
        return v;
    }
    case Kind::Boolean:
        throw EDatabaseError("A boolean value cannot be read as a date and time");
    default:
        // Integers and floats are taken as days since 1899-12-30, with the fraction as the time of
        // day.
        return as_float();
    }
}

ISC_TIMESTAMP to_timestamp(TDateTime value)
{
    int64_t day = 0, ticks = 0;
    split(value, day, ticks);
    ISC_TIMESTAMP ts;
    // Moves the day count to Firebird's base: TDateTime 0 becomes Firebird day 15018.
    ts.timestamp_date = static_cast<ISC_DATE>(day + k_mjd_of_day_zero);
    ts.timestamp_time = static_cast<ISC_TIME>(ticks);
    return ts;
}

TDateTime from_timestamp(ISC_DATE date, ISC_TIME time)
{
    return join(static_cast<int64_t>(date) - k_mjd_of_day_zero, static_cast<int64_t>(time));
}

std::string format_date_time(TDateTime value)
{
    int64_t day = 0, ticks = 0;
    split(value, day, ticks);
    int64_t y = 0;
    unsigned m = 0, d = 0;
    // Day 25569 is 1970-01-01, the zero of civil_from_days.
    civil_from_days(day - k_unix_epoch_day, y, m, d);
    // Rounds 100-microsecond ticks to milliseconds: 12345 ticks, 1.2345 seconds, become 1235 ms,
    // printed as seconds 01 and ".235".
    const int64_t ms = (ticks + 5) / 10;
    const int64_t seconds = ms / 1000;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld",
        static_cast<long long>(y), m, d, static_cast<long long>(seconds / 3600),
        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    if (ms % 1000 != 0)
        std::snprintf(
            buffer + n, sizeof buffer - static_cast<size_t>(n), ".%03lld", static_cast<long long>(ms % 1000));
    return buffer;
}

bool parse_date_time(const std::string& text, TDateTime& value)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    char tail = 0;
    int day_part = 0;
    bool has_date = false;
    const char* time_text = text.c_str();
    // %n stores how many characters the date took without counting as a field, so a return of 3
    // means a full date was read.
    if (std::sscanf(text.c_str(), "%d-%d-%d%n", &y, &mo, &d, &day_part) == 3) {
        if (mo < 1 || mo > 12 || d < 1 || d > 31)
            return false;
        has_date = true;
        time_text = text.c_str() + day_part;
        // A space or a 'T' may separate the date from the time.
        while (*time_text == ' ' || *time_text == 'T')
            ++time_text;
    }
    int64_t ticks = 0;
    if (*time_text) {
        // Hours and minutes are required and seconds optional; a fourth field means characters
        // after the seconds, which is rejected.
        int fields = std::sscanf(time_text, "%d:%d:%lf%c", &h, &mi, &s, &tail);
        if (fields < 2 || fields > 3 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s >= 60)
            return false;
        // Traced: "1970-01-01 06:00" gives 21600 seconds, 216000000 ticks, and day 25569, so the
        // value is 25569.25.
        ticks = std::llround((h * 3600.0 + mi * 60.0 + s) * 10000.0);
    } else if (!has_date) {
        return false;
    }
    // A time alone keeps day 0, so only the fraction is set.
    int64_t day = has_date
        ? days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + k_unix_epoch_day
        : 0;
    value = join(day, ticks);
    return true;
}

} // namespace uni_detail
