// Date-times as days since 1899-12-30: encoding, decoding and the log format.
#include "platform/os/datetime.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each case runs three ways: encode the parts, format the value, and decode it back. Values count
// days from 30-12-1899 with the time as the fraction, so 01-01-1900 06:00 is 2 days plus a quarter
// day, 2.25.
TEST(DateTimeTest, EncodesAndFormats)
{
    struct Case {
        int y, mo, d, h, mi, s, ms;
        TDateTime value;
        const char* text;
    };
    // Before 30-12-1899 the whole part still picks the day and the fraction still counts forward
    // into it: -1.25 is day -1, 29-12-1899, at 06:00, not 18:00. The last two rows are the ends of
    // the year range, 1 and 9999.
    const Case cases[] = {
        { 1899, 12, 30, 0, 0, 0, 0, 0.0, "30-12-1899 00:00:00" },
        { 1900, 1, 1, 6, 0, 0, 0, 2.25, "01-01-1900 06:00:00" },
        { 2025, 1, 1, 12, 0, 0, 0, 45658.5, "01-01-2025 12:00:00" },
        { 2024, 2, 29, 23, 59, 59, 0, 45351.0 + 86399.0 / 86400.0, "29-02-2024 23:59:59" },
        { 1899, 12, 29, 6, 0, 0, 0, -1.25, "29-12-1899 06:00:00" },
        { 1, 1, 1, 0, 0, 0, 0, -693593.0, "01-01-0001 00:00:00" },
        { 9999, 12, 31, 0, 0, 0, 0, 2958465.0, "31-12-9999 00:00:00" },
    };
    for (const Case& c : cases) {
        // EXPECT_DOUBLE_EQ leaves room for the leap-day row, whose fraction 86399/86400 has no
        // exact binary form.
        EXPECT_DOUBLE_EQ(EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), c.value) << c.text;
        EXPECT_EQ(format_date_time(c.value), c.text);
        const DateTimeParts p = DecodeDateTime(c.value);
        EXPECT_EQ(p.year, c.y);
        EXPECT_EQ(p.month, c.mo);
        EXPECT_EQ(p.day, c.d);
        EXPECT_EQ(p.hour, c.h);
        EXPECT_EQ(p.minute, c.mi);
        EXPECT_EQ(p.second, c.s);
    }
    // A value a hair below midnight rounds to the next day, not to 24:00:00.
    EXPECT_EQ(format_date_time(45658.0 - 1e-10), "01-01-2025 00:00:00");
    // Milliseconds are all 0 in the cases above, so this round trip is the one that checks them.
    EXPECT_EQ(DecodeDateTime(EncodeDateTime(2025, 1, 1, 0, 0, 1, 250)).millisecond, 250);
}

TEST(DateTimeTest, InvalidPartsDoNotEncode)
{
    EXPECT_THROW(EncodeDate(0, 1, 1), EConvertError);
    EXPECT_THROW(EncodeDate(10000, 1, 1), EConvertError);
    EXPECT_THROW(EncodeDate(2025, 0, 1), EConvertError);
    EXPECT_THROW(EncodeDate(2025, 13, 1), EConvertError);
    // 2025 and 1900 have no 29 February while 2000 has one: a century year is a leap year only
    // when it divides by 400.
    EXPECT_THROW(EncodeDate(2025, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
    EXPECT_NO_THROW(EncodeDate(2000, 2, 29));
    EXPECT_THROW(EncodeDate(2025, 4, 31), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 60, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 60, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    EXPECT_THROW(EncodeTime(-1, 0, 0, 0), EConvertError);
}

TEST(DateTimeTest, NowAndToday)
{
    const TDateTime now = Now();
    const TDateTime today = Date();
    // Date is a whole day number, no later than Now and less than a day plus a second before it.
    EXPECT_EQ(today, std::trunc(today));
    EXPECT_LE(today, now);
    EXPECT_LT(now - today, 1.0 + 1.0 / 86400.0);
    EXPECT_EQ(DecodeDateTime(now).year, current_local_year());
}

} // namespace
