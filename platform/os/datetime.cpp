// Date-time arithmetic on days since 1899-12-30.
#include "platform/os/datetime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// A day holds 86,400,000 ms; DecodeDateTime scales by it, so times resolve to whole milliseconds
// and 0.5 is 12:00:00.000.
constexpr std::int64_t k_ms_per_day = 86'400'000;
// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t k_epoch_offset_days = -25'569;

bool is_leap_year(int year)
{
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr int k_days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // Takes month 1..12 only; EncodeDate tests the month range before it calls this, so k_days is
    // never indexed out of range.
    return month == 2 && is_leap_year(year) ? 29 : k_days[month - 1];
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, so the leap day is the last day of its year; January and February
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135,080, and 4 × 146,097
    // + 135,080 − 719,468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day)
{
    // Moves day 0 to 0000-03-01, the start of a 400-year era, so the era arithmetic stays
    // non-negative.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

} // namespace

TDateTime EncodeDate(int year, int month, int day)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        throw EConvertError("Invalid argument to date encode");
    }
    // Subtracting the −25,569 offset makes 1899-12-30 zero; 1900-01-01 gives 2.
    return static_cast<double>(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))
        - k_epoch_offset_days);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0
        || millisecond > 999) {
        throw EConvertError("Invalid argument to time encode");
    }
    // 12:00:00.000 is 43,200,000 ms, which gives 0.5.
    const std::int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
    return static_cast<double>(ms) / static_cast<double>(k_ms_per_day);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    const TDateTime date = EncodeDate(year, month, day);
    const TDateTime time = EncodeTime(hour, minute, second, millisecond);
    // Before the epoch the time moves the value further below zero: 1899-12-29 06:00 gives −1 −
    // 0.25 = −1.25.
    return date >= 0 ? date + time : date - time;
}

DateTimeParts DecodeDateTime(TDateTime value)
{
    // Beyond year 9999 either way there is no date to give.
    if (!std::isfinite(value) || std::fabs(value) > 3'000'000.0) {
        // Returns the defaults, 1899-12-30 00:00:00.
        return {};
    }
    const auto ms = static_cast<std::int64_t>(std::llround(value * static_cast<double>(k_ms_per_day)));
    // Division truncates toward zero, which mirrors the encoding: for −1.25, days is −1 and time
    // is 0.25 of a day, so 06:00 on 1899-12-29.
    const std::int64_t days = ms / k_ms_per_day;
    std::int64_t time = (ms < 0 ? -ms : ms) % k_ms_per_day;
    DateTimeParts parts;
    civil_from_days(days + k_epoch_offset_days, parts.year, parts.month, parts.day);
    parts.millisecond = static_cast<int>(time % 1000);
    time /= 1000;
    parts.second = static_cast<int>(time % 60);
    time /= 60;
    parts.minute = static_cast<int>(time % 60);
    parts.hour = static_cast<int>(time / 60);
    return parts;
}

TDateTime Now()
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local {};
    ::localtime_r(&ts.tv_sec, &local);
    // A leap second gives tm_sec 60, which EncodeTime would reject, so it is held at 59;
    // nanoseconds / 10^6 always lies in 0..999.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec < 60 ? local.tm_sec : 59, static_cast<int>(ts.tv_nsec / 1'000'000));
}

TDateTime Date()
{
    // Dropping the fraction gives midnight for any date from 1899-12-30 on.
    return std::trunc(Now());
}

int current_local_year()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    return local.tm_year + 1900;
}

std::string format_date_time(TDateTime value)
{
    const DateTimeParts p = DecodeDateTime(value);
    char text[32];
    // Day and month take two digits and the year four, so the result is 19 characters.
    std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", p.day, p.month, p.year, p.hour,
        p.minute, p.second);
    return text;
}
