// Parameter parsing, identifier quoting and value conversions, without a database.
#include "db/field_value.h"
#include "db/sql_text.h"

#include <gtest/gtest.h>

namespace {

using uni_detail::parse_named_parameters;
using uni_detail::quote_identifier;
using uni_detail::Value;

TEST(SqlText, NamedParameters)
{
    struct Case {
        const char* sql;
        const char* text;
        std::vector<std::string> names;
    };
    // Each case gives the input, the text with every parameter turned into ?, and the names in
    // order of appearance. Names come back upper-cased and repeats keep their own position. A
    // colon inside a string literal, a quoted identifier, a line or block comment, an unclosed
    // literal, or before a digit stays as it is.
    const Case cases[] = {
        { "SELECT * FROM T WHERE A = :a AND B = :B_2", "SELECT * FROM T WHERE A = ? AND B = ?",
            { "A", "B_2" } },
        { "WHERE A = :X OR B = :x", "WHERE A = ? OR B = ?", { "X", "X" } },
        { "WHERE A = ':X' AND B = :Y", "WHERE A = ':X' AND B = ?", { "Y" } },
        { "WHERE A = 'it''s :X' AND B = :Y", "WHERE A = 'it''s :X' AND B = ?", { "Y" } },
        { "SELECT \":X\" FROM T WHERE B = :Y", "SELECT \":X\" FROM T WHERE B = ?", { "Y" } },
        { "SELECT 1 -- :X\nFROM T WHERE B = :Y", "SELECT 1 -- :X\nFROM T WHERE B = ?", { "Y" } },
        { "SELECT /* :X */ 1 FROM T WHERE B=:Y", "SELECT /* :X */ 1 FROM T WHERE B=?", { "Y" } },
        { "SELECT '12:30' FROM T", "SELECT '12:30' FROM T", {} },
        { "WHERE A = 'open :X", "WHERE A = 'open :X", {} },
        { "WHERE A = :1", "WHERE A = :1", {} },
    };
    for (const auto& c : cases) {
        auto parsed = parse_named_parameters(c.sql);
        EXPECT_EQ(parsed.text, c.text) << c.sql;
        EXPECT_EQ(parsed.positions, c.names) << c.sql;
    }
}

TEST(SqlText, IdentifiersAreAlwaysQuoted)
{
    // An unquoted name is trimmed and upper-cased before quoting, while an already quoted name
    // keeps its case.
    EXPECT_EQ(quote_identifier("cloudlog"), "\"CLOUDLOG\"");
    EXPECT_EQ(quote_identifier(" WhatsAppMsg "), "\"WHATSAPPMSG\"");
    EXPECT_EQ(quote_identifier("\"MixedCase\""), "\"MixedCase\"");
    // The embedded double quote is doubled, so the whole input stays one identifier and cannot end
    // the statement.
    EXPECT_EQ(quote_identifier("T\"; DROP TABLE X; --"), "\"T\"\"; DROP TABLE X; --\"");
    EXPECT_EQ(quote_identifier("\"a\"\"b\""), "\"a\"\"b\"");
    // A name of blanks only has nothing to quote and throws.
    EXPECT_THROW(quote_identifier("  "), EDatabaseError);
    // Names are split on semicolons and commas, and each part is trimmed.
    EXPECT_EQ(uni_detail::split_names("ID; NAME ,X"), (std::vector<std::string> { "ID", "NAME", "X" }));
}

TEST(FieldValue, Conversions)
{
    Value v;
    v.set_text(" 42 ");
    EXPECT_EQ(v.as_large_int(), 42);
    v.set_text("4x");
    EXPECT_THROW(v.as_large_int(), EDatabaseError);
    v.set_text("true");
    EXPECT_TRUE(v.as_boolean());
    v.set_text("maybe");
    EXPECT_THROW(v.as_boolean(), EDatabaseError);
    // set_integer takes a scaled value: -12345 with scale -2 reads as -123.45, and 5 with scale -3
    // is padded to 0.005.
    v.set_integer(-12345, -2);
    EXPECT_EQ(v.as_string(), "-123.45");
    v.set_integer(5, -3);
    EXPECT_EQ(v.as_string(), "0.005");
    v.set_boolean(true);
    EXPECT_EQ(v.as_string(), "True");
    EXPECT_EQ(v.as_large_int(), 1);
    // A default Value is null and reads as the zero of each type.
    Value null_value;
    EXPECT_EQ(null_value.as_string(), "");
    EXPECT_EQ(null_value.as_large_int(), 0);
    EXPECT_FALSE(null_value.as_boolean());
    EXPECT_EQ(null_value.as_date_time(), 0.0);
}

TEST(FieldValue, DateTimes)
{
    struct Case {
        TDateTime value;
        const char* text;
    };
    // TDateTime counts days from 1899-12-30, and its fraction is the time of day. For -1.25 the
    // whole part gives 1899-12-29 and the quarter day adds 06:00. Half a second shows as .500, and
    // 36585 is the leap day of 2000.
    const Case cases[] = {
        { 0.0, "1899-12-30 00:00:00" },
        { 25569.0, "1970-01-01 00:00:00" },
        { -1.25, "1899-12-29 06:00:00" },
        { 46372.5, "2026-12-16 12:00:00" },
        { 36526.0 + 0.5 / 86400.0, "2000-01-01 00:00:00.500" },
        { 36585.0, "2000-02-29 00:00:00" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uni_detail::format_date_time(c.value), c.text) << c.value;
        TDateTime parsed = -99;
        ASSERT_TRUE(uni_detail::parse_date_time(c.text, parsed)) << c.text;
        EXPECT_NEAR(parsed, c.value, 1e-9) << c.text;
        auto ts = uni_detail::to_timestamp(c.value);
        EXPECT_NEAR(uni_detail::from_timestamp(ts.timestamp_date, ts.timestamp_time), c.value, 1e-9);
    }
    // Firebird's day 0 is 1858-11-17.
    EXPECT_EQ(uni_detail::to_timestamp(0.0).timestamp_date, 15018);
    // Rounding up to midnight moves to the next day.
    auto ts = uni_detail::to_timestamp(1.0 - 1e-12);
    // 1 - 1e-12 rounds to whole milliseconds as the end of the day, so it becomes day 15019 at
    // time 0 rather than a time of 24:00.
    EXPECT_EQ(ts.timestamp_date, 15019);
    EXPECT_EQ(ts.timestamp_time, 0u);
    TDateTime ignored;
    EXPECT_FALSE(uni_detail::parse_date_time("2026-13-01", ignored));
    EXPECT_FALSE(uni_detail::parse_date_time("noon", ignored));
}

} // namespace
