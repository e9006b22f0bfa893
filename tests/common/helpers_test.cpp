// Path helper, password scrambler, identifiers and the service command line.
#include "common/helpers.h"

#include "platform/os/ansi_codepage.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

struct PathCase {
    const char* path;
    int mode;
    const char* expected;
};

// The second argument picks the operation: 0 makes sure of a trailing slash, 1 removes one, and
// any other value (2 and -1 here) returns the path unchanged.
TEST(FixPathDelimiter, Table)
{
    // Mode 0 leaves a path alone when its last non-blank character is already a slash. Otherwise
    // it appends a slash to the untouched text, even after tabs, line breaks or nothing but
    // blanks. Mode 1 drops a trailing slash together with any blanks after it. An empty path stays
    // empty in both modes.
    const PathCase cases[] = {
        { "/data", 0, "/data/" },
        { "/data/", 0, "/data/" },
        { "", 0, "" },
        { "/data/  ", 0, "/data/  " },
        { "  /data/", 0, "  /data/" },
        { "   ", 0, "   /" },
        { "/data/", 1, "/data" },
        { "/data", 1, "/data" },
        { "/data/  ", 1, "/data" },
        { "  /data/", 1, "  /data" },
        { "   ", 1, "   " },
        { "", 1, "" },
        { "/data/", 2, "/data/" },
        { "/data", -1, "/data" },
        { "/data\t\r\n", 0, "/data\t\r\n/" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(FixPathDelimiter(c.path, c.mode), c.expected) << '"' << c.path << "\" mode " << c.mode;
}

// ScramblePassword takes and returns UTF-8 text, so this gives the bytes that the code page would
// store.
std::string ansi_bytes(const std::string& utf8)
{
    return platform::utf8_to_ansi(utf8);
}

TEST(ScramblePassword, ComplementsTheCodePageBytes)
{
    const std::string stored = ScramblePassword("abc");
    // 'a' is 0x61, and 0xFF - 0x61 = 0x9E. 'b' and 'c' follow as 0x9D and 0x9C.
    EXPECT_EQ(ansi_bytes(stored), "\x9E\x9D\x9C");
    // Scrambling twice gives back the input, so the same function both stores and reads a
    // password.
    EXPECT_EQ(ScramblePassword(stored), "abc");
    EXPECT_EQ(ScramblePassword(""), "");
}

TEST(ScramblePassword, PrintableAsciiRoundTripsThroughBytesAbove80)
{
    std::string all;
    for (char c = '!'; c <= '~'; ++c)
        all += c;
    const std::string stored = ScramblePassword(all);
    // '!' (0x21) through '~' (0x7E) complement to 0xDE down through 0x81, which are the bounds
    // asserted here.
    for (unsigned char b : ansi_bytes(stored)) {
        EXPECT_GE(b, 0x81);
        EXPECT_LE(b, 0xDE);
    }
    // Equal sizes show that each printable character is stored as exactly one code-page byte.
    EXPECT_EQ(ansi_bytes(stored).size(), all.size());
    EXPECT_EQ(ScramblePassword(stored), all);
}

struct TrimCase {
    const char* password;
    const char* read_back;
};

TEST(ScramblePassword, BytesThatBecomeBlanksOrControlsAreLostAtTheEnds)
{
    // é E9 -> 16, ß DF -> 20 (blank), à..ÿ E0..FF -> 1F..00; leading and trailing blanks go too.
    const TrimCase cases[] = {
        { "pass\xC3\xA9", "pass" }, // trailing é
        { "\xC3\x9Fpass\xC3\x9F", "pass" }, // leading and trailing ß
        { "pass\xC3\xA0\xC3\xBF\xC3\xA9", "pass" }, // a run of à ÿ é
        { "\xC3\xA0pass", "pass" }, // leading à
        { "  pass  ", "pass" }, { "pa\xC3\xA9ss", "pa\xC3\xA9ss" }, // é inside survives
    };
    // The round trip passes through the code page. There the complement of é, ß or à..ÿ is a blank
    // or a control byte, which is trimmed only when it sits at either end.
    for (const auto& c : cases)
        EXPECT_EQ(ScramblePassword(ScramblePassword(c.password)), c.read_back) << c.password;
}

TEST(ScramblePassword, UnassignedCodePageBytesRoundTrip)
{
    // "~", "r", "p", "o", "b" complement to 81, 8D, 8F, 90, 9D: the bytes Windows-1252 leaves unassigned.
    const std::string stored = ScramblePassword("~rpob");
    EXPECT_EQ(ansi_bytes(stored), "\x81\x8D\x8F\x90\x9D");
    EXPECT_EQ(ScramblePassword(stored), "~rpob");
    // All 256 single bytes must survive the trip from code page to UTF-8 and back, including the
    // unassigned ones, because the round trip above relies on that.
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(platform::utf8_to_ansi(platform::ansi_to_utf8(byte)), byte) << b;
    }
}

TEST(ScramblePassword, CharacterOutsideTheCodePageBecomesQuestionMark)
{
    // "Ā" (U+0100) is not in Windows-1252: it is stored as the complement of "?".
    const std::string stored = ScramblePassword("x\xC4\x80y");
    // '?' (0x3F) complements to 0xC0, while 'x' (0x78) and 'y' (0x79) complement to 0x87 and 0x86.
    EXPECT_EQ(ansi_bytes(stored), std::string("\x87\xC0\x86"));
    EXPECT_EQ(ScramblePassword(stored), "x?y");
    // A character outside the Basic Multilingual Plane is one character, one "?".
    EXPECT_EQ(ScramblePassword(ScramblePassword("a\xF0\x9F\x98\x80z")), "a?z");
}

// The function lists what the round trip loses, in order of first appearance and without repeats.
// The loop checks that the list is empty exactly when scrambling twice gives back the same
// password.
TEST(UnstorablePasswordCharacters, NamesWhatTheRoundTripLoses)
{
    struct Case {
        const char* password;
        std::vector<std::string> unstorable;
    };
    // Characters inside the password are kept even when they would be trimmed at an end. A
    // trailing tab is lost just as a blank is.
    const Case cases[] = {
        { "abc", {} },
        { "", {} },
        { "a \xC3\x9F\xC3\xA9\xC3\xBF b", {} }, // blank, ß, é, ÿ inside
        { "\xE2\x82\xAC~rpob?", {} }, // € and the bytes Windows-1252 leaves unassigned
        { " pass", { " " } },
        { "pass\t", { "\t" } },
        { "pass\xC3\xA9", { "\xC3\xA9" } }, // trailing é
        { "\xC3\x9Fpass\xC3\x9F", { "\xC3\x9F" } }, // leading and trailing ß
        { "\xC3\xA0pass", { "\xC3\xA0" } }, // leading à
        { "pass\xC3\xA0\xC3\xBF \xC3\xA9", { "\xC3\xA0", "\xC3\xBF", " ", "\xC3\xA9" } }, // a run at the end
        { "x\xC4\x80y\xF0\x9F\x98\x80", { "\xC4\x80", "\xF0\x9F\x98\x80" } }, // outside the code page
        { "   ", { " " } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnstorablePasswordCharacters(c.password), c.unstorable) << c.password;
        EXPECT_EQ(ScramblePassword(ScramblePassword(c.password)) == c.password, c.unstorable.empty())
            << c.password;
    }
}

// Each value must be 32 upper-case hex digits with no dashes, with '4' at index 12 and 8, 9, A or
// B at index 16, which is the version-4 layout. A thousand draws must all differ.
TEST(NewGuidString, FormAndUniqueness)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string guid = NewGuidString();
        ASSERT_EQ(guid.size(), 32u);
        for (char c : guid)
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << guid;
        EXPECT_EQ(guid[12], '4') << guid;
        EXPECT_NE(std::string("89AB").find(guid[16]), std::string::npos) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Each test writes "relayhub.service" into its own temporary folder and sets RELAYHUB_UNIT_DIR to
// that folder, which is where the lookup reads the unit from.
class ServiceExePath : public ::testing::Test {
protected:
    void unit(const std::string& body) { test::write_file(m_dir.path() / "relayhub.service", body); }
    test::TempDir m_dir;
    // This member is declared after m_dir, and members are built in declaration order, so the
    // folder exists before its path is read here.
    test::ScopedEnv m_unit_dir { "RELAYHUB_UNIT_DIR", m_dir.path().string() };
};

TEST_F(ServiceExePath, ReadsExecStartOfTheUnit)
{
    unit("[Unit]\nDescription=YrnCRM WhatsApp "
         "server\n\n[Service]\nType=notify\nExecStart=/opt/yrn/chatrelay\n");
    // The value after ExecStart= in the [Service] section is returned as written.
    EXPECT_EQ(GetServiceExePath("", "relayhub"), "/opt/yrn/chatrelay");
}

TEST_F(ServiceExePath, QuotedPathWithBlankAndArgumentsKept)
{
    unit("[Service]\r\nExecStart=\"/opt/yrn crm/chatrelay\" -x\r\n");
    // Quotes and arguments are not stripped, and CRLF line ends are accepted.
    EXPECT_EQ(GetServiceExePath("", "relayhub"), "\"/opt/yrn crm/chatrelay\" -x");
}

TEST_F(ServiceExePath, EmptyWhenItCannotBeHad)
{
    // Each failure gives an empty string rather than an error: a missing unit, a host other than
    // the local empty one, an unknown service, a name with a path part, and an ExecStart that sits
    // only outside [Service].
    EXPECT_EQ(GetServiceExePath("", "relayhub"), "") << "missing unit";
    unit("[Service]\nExecStart=/opt/yrn/chatrelay\n");
    EXPECT_EQ(GetServiceExePath("otherhost", "relayhub"), "") << "remote machine";
    EXPECT_EQ(GetServiceExePath("", "nosuchservice"), "");
    EXPECT_EQ(GetServiceExePath("", "../relayhub"), "") << "a name is no path";
    unit("[Unit]\nExecStart=/wrong/section\n[Service]\nType=simple\n");
    EXPECT_EQ(GetServiceExePath("", "relayhub"), "") << "no command";
}

} // namespace
