// Date-times as the product keeps them: days since 1899-12-30 as a double,
// the time of day as the fraction, with the encode/decode rules of the original.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

using TDateTime = double;

// A text or value that does not convert to a date, time or number.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DateTimeParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Year 1..9999, a valid day of the month; raises EConvertError otherwise.
TDateTime EncodeDate(int year, int month, int day);
// Hour 0..23, minute and second 0..59, millisecond 0..999; raises EConvertError otherwise.
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// Before 1899-12-30 the time counts away from zero, as the original does.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
// Rounded to the millisecond.
DateTimeParts DecodeDateTime(TDateTime value);

// Local wall-clock time and today's local date at midnight.
TDateTime Now();
TDateTime Date();
int current_local_year();

// "dd-mm-yyyy hh:nn:ss" with ':' as the time separator.
std::string format_date_time(TDateTime value);
