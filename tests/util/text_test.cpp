// The text helpers: lines at every kind of break, kept or not, UTF-8 at each length, ASCII-only case folding.
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A CR LF pair counts as one break, so "a\r\nb" gives two lines. A break at the very end adds no
// empty line: "a\nb\n" gives a and b, and "\n" alone gives one empty line.
TEST(SplitLines, EachKindOfBreakEndsOneLineAndALastBreakAddsNone)
{
    const struct {
        std::string text;
        // The lines expected without kept breaks.
        Lines lines;
    } cases[] = {
        { "", {} },
        { "a", { "a" } },
        { "a\r\nb", { "a", "b" } },
        { "a\nb\n", { "a", "b" } },
        { "a\rb\r", { "a", "b" } },
        { "a\r\n", { "a" } },
        { "\n", { "" } },
        { "\r", { "" } },
        { "\n\n", { "", "" } },
        // A lone CR before CR LF is a break of its own, as is LF CR.
        { "a\r\r\nb", { "a", "", "b" } },
        { "a\n\rb", { "a", "", "b" } },
        { "a\r\n\r\nb", { "a", "", "b" } },
        { "a\n\nb", { "a", "", "b" } },
        { std::string("a\0b\nc", 5), { std::string("a\0b", 3), "c" } },
    };
    // PrintToString escapes the text, so a failing case shows which bytes it held.
    for (const auto& c : cases)
        EXPECT_EQ(util::split_lines(c.text), c.lines) << testing::PrintToString(c.text);
}

// With keep_breaks, each line carries its own break in end, so text plus end, joined, must give
// back the input.
TEST(SplitLines, KeptBreaksJoinBackByteForByte)
{
    const std::string texts[] = {
        "",
        "a",
        "a\r\nb",
        "a\nb\n",
        "a\rb\r",
        "\r\n\r\n",
        "a\r\r\nb",
        "a\n\rb",
        "[DB]\r\nkey=value\nlast",
        std::string("a\0b\rc", 5),
    };
    for (const auto& text : texts) {
        const auto kept = util::split_lines(text, util::keep_breaks);
        std::string joined;
        Lines plain;
        for (const auto& line : kept) {
            // For "a\r\r\nb" the ends are "\r", "\r\n" and none, for the lines a, an empty line
            // and b.
            joined += line.text + line.end;
            plain.push_back(line.text);
            // An empty end is allowed only on the last line, the one the text ends in without a
            // break. Comparing addresses tells that element apart.
            EXPECT_TRUE(line.end == "\r\n" || line.end == "\n" || line.end == "\r"
                || (line.end.empty() && &line == &kept.back()))
                << testing::PrintToString(text);
        }
        EXPECT_EQ(joined, text);
        // Dropping the ends must give the same lines as the plain split.
        EXPECT_EQ(plain, util::split_lines(text)) << testing::PrintToString(text);
    }
}

// Each code point is the first or last of its byte length: 0x7F and 0x80 bound one and two bytes,
// 0x7FF and 0x800 two and three, 0xFFFF and 0x10000 three and four, and 0x10FFFF is the highest
// code point.
TEST(AppendUtf8, EachLengthEndsAtItsBoundary)
{
    const struct {
        char32_t code_point;
        std::string utf8;
    } cases[] = {
        { 0x00, std::string(1, '\0') },
        { 0x7F, "\x7F" },
        { 0x80, "\xC2\x80" },
        { 0x7FF, "\xDF\xBF" },
        { 0x800, "\xE0\xA0\x80" },
        { 0xFFFD, "\xEF\xBF\xBD" },
        { 0xFFFF, "\xEF\xBF\xBF" },
        { 0x10000, "\xF0\x90\x80\x80" },
        { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
    };
    for (const auto& c : cases) {
        // out starts as "x", so the test also shows that append_utf8 appends rather than replaces.
        std::string out = "x";
        util::append_utf8(out, c.code_point);
        // The code point is printed in hex when a case fails.
        EXPECT_EQ(out, "x" + c.utf8) << std::hex << static_cast<unsigned>(c.code_point);
    }
}

// '@' (0x40) and '`' (0x60) differ by the same 0x20 as 'A' and 'a', so a fold that toggled that
// bit without checking for a letter would call them equal. The same holds for '[' and '{'.
TEST(Iequals, OnlyAsciiLettersFoldAndLengthsMustMatch)
{
    const struct {
        // string_view with an explicit length lets a case hold a NUL byte.
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        { "", "", true },
        { "Firebird", "FIREBIRD", true },
        { "100-Continue", "100-continue", true },
        { "iso-8859-1", "ISO-8859-1", true },
        { "abc", "abcd", false },
        { "abc", "abd", false },
        // Neighbours of the letters in the code table are not letters.
        { "@", "`", false },
        { "[", "{", false },
        { "Z", "z", true },
        // Bytes of UTF-8 and of Latin-1 compare as they are.
        { "\xC3\xA4", "\xC3\x84", false },
        { "\xE4", "\xC4", false },
        { std::string_view("a\0", 2), std::string_view("A\0", 2), true },
        { std::string_view("a\0", 2), "a", false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::iequals(c.a, c.b), c.equal)
            << testing::PrintToString(std::string(c.a)) << " " << testing::PrintToString(std::string(c.b));
        // Each pair is also compared the other way round, so the answer must not depend on the
        // order of the arguments.
        EXPECT_EQ(util::iequals(c.b, c.a), c.equal);
    }
}

} // namespace
