// The escaped MSGTXT form, the audio MIME cut, message times and the
// certificate entry rules.
#include "relay/msg_text.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

namespace {

// Names each case so a failing expectation prints which input broke; text is the raw UTF-8 input
// and escaped is the exact form escape_msg_text must return.
struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
};

TEST(MsgText, EscapesEveryCodeUnitOutsidePrintableAscii)
{
    const EscapeCase cases[] = {
        { "empty", "", "" },
        { "plain", "Hello, world 123 ~", "Hello, world 123 ~" },
        { "quote backslash solidus", "a\"b\\c/d", "a\\\"b\\\\c\\/d" },
        { "named controls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r" },
        { "other controls", std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\u0001\\u001F\\u0000" },
        { "delete stays", "\x7f", "\x7f" },
        { "latin", "caf\xc3\xa9", "caf\\u00E9" },
        { "bmp", "\xe2\x82\xac", "\\u20AC" },
        { "outside bmp", "\xf0\x9f\x91\x8d", "\\uD83D\\uDC4D" },
        { "reply form", "Reply to: \r\rok", "Reply to: \\r\\rok" },
        { "invalid byte",
            "a\xff"
            "b",
            "a\\uFFFDb" },
        { "truncated sequence", "a\xe2\x82", "a\\uFFFD\\uFFFD" },
        { "surrogate encoded", "\xed\xa0\x80", "\\uFFFD\\uFFFD\\uFFFD" },
        { "overlong", "\xc0\xaf", "\\uFFFD\\uFFFD" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_msg_text(c.text), c.escaped) << c.name;
}

// Every byte value from 1 to 255 plus one four-byte sequence goes in, so valid, invalid and stray
// continuation bytes are all covered; only the range of the output is checked, not which escape
// each byte gets.
TEST(MsgText, EscapedFormHoldsOnlyCodes32To127)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    for (const unsigned char c : escape_msg_text(all + "\xf0\x9f\x98\x80"))
        EXPECT_TRUE(c >= 32 && c <= 127) << int(c);
}

// Everything from the first ';' on is dropped, then the rest is limited to twenty characters
// counted as code points: ten two-byte characters followed by thirteen ASCII ones keep the ten
// plus "0123456789", forty bytes in all.
TEST(MsgText, AudioMimeTypeLosesItsParameters)
{
    const struct {
        std::string mime;
        std::string cut;
    } cases[] = {
        { "audio/ogg; codecs=opus", "audio/ogg" },
        { "audio/mpeg", "audio/mpeg" },
        { ";x", "" },
        { "", "" },
        { "audio/a-very-long-subtype-name", "audio/a-very-long-su" },
        { "12345678901234567890", "12345678901234567890" },
        // Twenty characters, not twenty bytes.
        { "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
          "0123456789abc",
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
            "0123456789" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_audio_mime_type(c.mime), c.cut) << c.mime;
}

class ScopedTimeZone {
public:
    // The member initialiser sets TZ before the constructor body runs, so this tzset already reads
    // the new zone.
    explicit ScopedTimeZone(const char* zone)
        : m_tz("TZ", zone)
    {
        ::tzset();
    }
    ~ScopedTimeZone() { ::tzset(); }

private:
    test::ScopedEnv m_tz;
};

// 0 is midnight UTC and 01:00 in Berlin in winter; 1719835200 is 12:00 UTC on the first of July,
// so 14:00 in Berlin summer time; 1704067200 is midnight UTC on New Year's Day, so New York, five
// hours behind, is still on the old year; -1 crosses the epoch backwards and 2147483647 is the
// largest signed 32-bit value.
TEST(MsgText, UnixSecondsBecomeLocalTime)
{
    const struct {
        const char* zone;
        std::int64_t seconds;
        DateTimeParts local;
    } cases[] = {
        { "UTC", 0, { 1970, 1, 1, 0, 0, 0, 0 } },
        { "Europe/Berlin", 0, { 1970, 1, 1, 1, 0, 0, 0 } },
        { "Europe/Berlin", 1719835200, { 2024, 7, 1, 14, 0, 0, 0 } }, // summer time
        { "America/New_York", 1704067200, { 2023, 12, 31, 19, 0, 0, 0 } },
        { "UTC", -1, { 1969, 12, 31, 23, 59, 59, 0 } },
        { "UTC", 2147483647, { 2038, 1, 19, 3, 14, 7, 0 } },
    };
    for (const auto& c : cases) {
        // Built per iteration, so each case switches to its own zone.
        ScopedTimeZone zone(c.zone);
        const DateTimeParts p = DecodeDateTime(unix_to_local_datetime(c.seconds));
        // Only year to second are compared; the seventh DateTimeParts field is left out of the
        // check.
        EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second),
            std::tie(c.local.year, c.local.month, c.local.day, c.local.hour, c.local.minute, c.local.second))
            << c.zone << " " << c.seconds;
    }
}

TEST(MsgText, CertificateEntryLayout)
{
    // A default TSSLCertInfo has zero dates, which format as 30-12-1899 00:00:00, and empty names;
    // lines are joined by single carriage returns, with an empty line after the heading, and dates
    // are day-month-year.
    TSSLCertInfo info;
    EXPECT_EQ(certificate_info_entry(info),
        "Yrn CRM WhatsApp License information \r\rValid from: 30-12-1899 00:00:00\r"
        "Valid to: 30-12-1899 00:00:00\rCommon Name: \rIssuer: ");
    info.ValidFrom = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
    info.ValidTo = EncodeDateTime(2026, 6, 2, 23, 59, 58, 0);
    info.CommonName = "R11 relay.example.com";
    info.Issuer = "Let's Encrypt";
    EXPECT_EQ(certificate_info_entry(info),
        "Yrn CRM WhatsApp License information \r\rValid from: 04-03-2026 05:06:07\r"
        "Valid to: 02-06-2026 23:59:58\rCommon Name: R11 relay.example.com\rIssuer: Let's Encrypt");
}

// The bound is inclusive: an end exactly seven days after today counts as soon and one second
// later does not, while an end in the past or a zero date also counts.
TEST(MsgText, CertificateExpiresWithinSevenDays)
{
    const TDateTime today = EncodeDate(2026, 12, 16);
    // TDateTime counts days, so one second is 1/86400 of a day.
    const TDateTime second = 1.0 / 86400;
    EXPECT_TRUE(certificate_expires_soon(today + 7, today));
    EXPECT_FALSE(certificate_expires_soon(today + 7 + second, today));
    EXPECT_TRUE(certificate_expires_soon(today - 30, today));
    EXPECT_TRUE(certificate_expires_soon(0, today));
    EXPECT_FALSE(certificate_expires_soon(today + 90, today));
}

} // namespace
