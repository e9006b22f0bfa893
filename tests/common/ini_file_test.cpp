// The settings file: profile-string behaviour, bytes on disk, refused writes.
#include "common/ini_file.h"

#include "common/helpers.h"
#include "common/settings_names.h"
#include "support/expect_throw.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets a fresh temporary folder, and ini() builds a new TIniFile over the same file on
// every call.
class IniFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return m_dir.path() / settings::k_file_name; }
    TIniFile ini() const { return TIniFile(file().string()); }
    void put(const std::string& bytes) const { test::write_file(file(), bytes); }
    std::string bytes() const { return test::read_file(file()); }
    test::TempDir m_dir;
};

// Reading a missing file gives defaults and empty results without creating it. The first write
// then creates the file with the section header and CRLF line ends.
TEST_F(IniFile, MissingFileReadsEmptyAndFirstWriteCreatesIt)
{
    auto f = ini();
    EXPECT_FALSE(f.SectionExists("Yrn Database"));
    EXPECT_FALSE(f.ValueExists("Yrn Database", "Firebird server"));
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird server", "dflt"), "dflt");
    EXPECT_TRUE(f.ReadSection("Yrn Database").empty());
    EXPECT_FALSE(std::filesystem::exists(file()));

    f.WriteString("Yrn Database", "Firebird server", "localhost");
    // An empty value is still written as a key, so ValueExists is true and ReadString returns an
    // empty string instead of the default.
    f.WriteString("Yrn Database", "Firebird User", "");
    EXPECT_EQ(bytes(), "[Yrn Database]\r\nFirebird server=localhost\r\nFirebird User=\r\n");
    EXPECT_TRUE(f.ValueExists("Yrn Database", "Firebird User"));
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird User", "dflt"), "");
}

TEST_F(IniFile, NamesMatchWithoutCaseAndBlanksAroundValuesAreDropped)
{
    // The file holds a comment line, a section name padded with blanks and in other case, a padded
    // key and value, values in double and single quotes, and one value with an unmatched quote.
    put("; comment\r\n[ yrn database ]\r\n  FIREBIRD SERVER  =  db.example  \r\nFirebird "
        "DLL=\"/usr/lib/libfbclient.so.2\"\r\n"
        "Firebird User='sysdba'\r\nodd=\"half\r\n[ACME Email]\r\nEmail Address=a@b.c\r\n");
    auto f = ini();
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird server", ""), "db.example");
    // Matching quotes around a value are removed, whether double or single, but a lone opening
    // quote is kept, as "odd" shows.
    EXPECT_EQ(f.ReadString("YRN DATABASE", "firebird dll", ""), "/usr/lib/libfbclient.so.2");
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird User", ""), "sysdba");
    EXPECT_EQ(f.ReadString("Yrn Database", "odd", ""), "\"half");
    EXPECT_TRUE(f.ValueExists("Yrn Database", "FIREBIRD USER"));
    // Lookups are made per section, so a key that belongs to another section is not seen here.
    EXPECT_FALSE(f.ValueExists("Yrn Database", "Email Address"));
    EXPECT_EQ(f.ReadString("acme email", "EMAIL ADDRESS", ""), "a@b.c");
    // Key names come back in file order and in the case written in the file, with the padding
    // dropped, not in the case the caller asked for.
    EXPECT_EQ(f.ReadSection("Yrn Database"),
        (std::vector<std::string> { "FIREBIRD SERVER", "Firebird DLL", "Firebird User", "odd" }));
}

TEST_F(IniFile, LfOnlyFileAndFirstKeyWins)
{
    // When a key appears twice, the first one wins. LF-only line ends are read as well.
    put("[Yrn Database]\nFirebird server=first\nFirebird server=second\n");
    EXPECT_EQ(ini().ReadString("Yrn Database", "Firebird server", ""), "first");
}

// The file keeps the whole value, and only reading stops at 2047 characters.
TEST_F(IniFile, ValuesAreCutAt2047Characters)
{
    const std::string long_value(3000, 'x');
    auto f = ini();
    f.WriteString("Yrn Database", "Yrn CRM Database", long_value);
    EXPECT_NE(bytes().find(long_value), std::string::npos) << "the file holds it all";
    EXPECT_EQ(f.ReadString("Yrn Database", "Yrn CRM Database", ""), std::string(2047, 'x'));
    // Non-ASCII characters count as one each: the file is single-byte text.
    const std::string e_acute = "\xC3\xA9";
    std::string accented;
    for (int i = 0; i < 2100; ++i)
        accented += e_acute;
    f.WriteString("Yrn Database", "Yrn CRM Database", accented);
    // 2047 é come back as 2047 two-byte UTF-8 characters, because each é is a single byte in the
    // code-page file.
    EXPECT_EQ(f.ReadString("Yrn Database", "Yrn CRM Database", "").size(), 2047u * 2);

    // A hand-typed value in UTF-8 is cut at a character, not inside one.
    std::string l_stroke;
    for (int i = 0; i < 2100; ++i)
        l_stroke += "\xC5\x82";
    put("[Yrn Database]\r\nSSLPWD=" + l_stroke + "\r\n");
    // A valid UTF-8 value is cut by characters: 2047 ł give 4094 bytes, not a cut at byte 2047
    // that would split one.
    EXPECT_EQ(f.ReadHandTypedString("Yrn Database", "SSLPWD", ""), l_stroke.substr(0, 2047u * 2));
    put("[Yrn Database]\r\nSSLPWD=" + std::string(3000, '\xE9') + "\r\n");
    // The 3000 single 0xE9 bytes are not UTF-8, so they are read in the code page and give the
    // same result as the é text above.
    EXPECT_EQ(f.ReadHandTypedString("Yrn Database", "SSLPWD", ""), accented.substr(0, 2047u * 2));
}

// ReadHandTypedString keeps a value as it is when the whole value is valid UTF-8 and otherwise
// converts each byte from the code page. ReadString always converts from the code page, so a UTF-8
// sequence comes back as one character per byte.
TEST_F(IniFile, AHandTypedValueReadsInEitherScriptAndOtherValuesKeepTheCodePage)
{
    struct Case {
        const char* on_disk;
        const char* hand_typed; // as ReadHandTypedString gives it, UTF-8
        const char* as_code_page; // as ReadString gives it, UTF-8
    };
    const Case cases[] = {
        { "secret", "secret", "secret" },
        { "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\x83\xC2\xA9" }, // é saved as UTF-8
        { "caf\xE9", "caf\xC3\xA9", "caf\xC3\xA9" }, // é saved as Windows-1252
        { "\xC5\x82\xC3\xB3"
          "d\xC5\xBA",
            "\xC5\x82\xC3\xB3"
            "d\xC5\xBA",
            "\xC3\x85\xE2\x80\x9A\xC3\x83\xC2\xB3"
            "d\xC3\x85\xC2\xBA" }, // łódź
        { "\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91", "\xC3\xB0\xC5\xB8\xE2\x80\x9D\xE2\x80\x98" }, // four bytes
        // Not UTF-8 as a whole: every byte is a character of the code page.
        { "\xE9\xC5\x82", "\xC3\xA9\xC3\x85\xE2\x80\x9A", "\xC3\xA9\xC3\x85\xE2\x80\x9A" },
        { "caf\xC3", "caf\xC3\x83", "caf\xC3\x83" }, // cut short
        { "\xC0\xAF", "\xC3\x80\xC2\xAF", "\xC3\x80\xC2\xAF" }, // overlong
        { "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", "\xC3\xAD\xC2\xA0\xE2\x82\xAC" }, // a surrogate
        { "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC",
            "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC" }, // past U+10FFFF
    };
    // The last five cases are not valid UTF-8: a mixed value, a cut-short sequence, an overlong
    // form, a surrogate and a code point past U+10FFFF. Each falls back to reading byte by byte in
    // the code page.
    for (const auto& c : cases) {
        put(std::string("[Yrn Database]\r\nSSLPWD=") + c.on_disk + "\r\n");
        EXPECT_EQ(ini().ReadHandTypedString(settings::k_section_database, settings::k_key_ssl_password, "?"),
            c.hand_typed)
            << c.on_disk;
        EXPECT_EQ(
            ini().ReadString(settings::k_section_database, settings::k_key_ssl_password, "?"), c.as_code_page)
            << c.on_disk;
    }
    // A missing key still gives the default passed in.
    put("[Yrn Database]\r\n");
    EXPECT_EQ(ini().ReadHandTypedString(settings::k_section_database, settings::k_key_ssl_password, "none"),
        "none");
}

// A newly created file gets mode 0600. Rewriting an existing file keeps its owner and group bits
// but clears every bit for others, so 0664 becomes 0660.
TEST_F(IniFile, TheFileIsClosedToOthersAndKeepsItsOwner)
{
    auto f = ini();
    f.WriteString("Yrn Database", "Firebird server", "new");
    EXPECT_EQ(test::mode_of(file()), 0600u) << std::oct << test::mode_of(file());

    const struct {
        unsigned before;
        unsigned after;
    } cases[] = { { 0664, 0660 }, { 0644, 0640 }, { 0666, 0660 }, { 0640, 0640 }, { 0600, 0600 } };
    // Only root can chown, so the owner and group checks run only then.
    const bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        put("[Yrn Database]\r\nFirebird server=old\r\n");
        // As root the file can belong to another owner and group, which a rewrite keeps.
        if (root) {
            ASSERT_EQ(::chown(file().c_str(), 4242, 4243), 0);
        }
        ASSERT_EQ(::chmod(file().c_str(), c.before), 0);
        f.WriteString("Yrn Database", "Firebird server", "new");
        EXPECT_EQ(f.ReadString("Yrn Database", "Firebird server", ""), "new");
        EXPECT_EQ(test::mode_of(file()), c.after) << std::oct << c.before;
        if (root) {
            struct stat info { };
            ASSERT_EQ(::stat(file().c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 4242u);
            EXPECT_EQ(info.st_gid, 4243u);
        }
    }
}

// A write replaces the key's line in place, without the blanks around "=". A new key goes after
// the last key of its section, before the blank line that ends it. Comments, mixed line ends and
// the code-page byte under [Other] are kept unchanged.
TEST_F(IniFile, WriteChangesOnlyTheNamedKey)
{
    const std::string before = "; settings written on Windows\r\n"
                               "[Yrn Database]\r\n"
                               "Firebird server = old\r\n"
                               "SignatureCheck=0\r\n"
                               "SSLPWD=secret\r\n"
                               "\r\n"
                               "[ACME Email]\n"
                               "Email Address=ops@example.com\n"
                               "[Other]\r\n"
                               "x=\xE9\r\n";
    put(before);
    auto f = ini();
    f.WriteString("Yrn Database", "Firebird server", "new");
    f.WriteString("Yrn Database", "Firebird User", "SYSDBA");
    EXPECT_EQ(bytes(),
        "; settings written on Windows\r\n"
        "[Yrn Database]\r\n"
        "Firebird server=new\r\n"
        "SignatureCheck=0\r\n"
        "SSLPWD=secret\r\n"
        "Firebird User=SYSDBA\r\n"
        "\r\n"
        "[ACME Email]\n"
        "Email Address=ops@example.com\n"
        "[Other]\r\n"
        "x=\xE9\r\n");
    f.WriteString("New Section", "k", "v");
    // A new section is added at the end of the file with CRLF ends. Its two lines, "[New
    // Section]\r\n" and "k=v\r\n", are 15 + 5 = 20 bytes.
    EXPECT_EQ(bytes().substr(bytes().size() - 20), "[New Section]\r\nk=v\r\n");
}

TEST_F(IniFile, FileWithoutFinalLineBreak)
{
    // When the file lacks a final line break, one is added before the new key.
    put("[Yrn Database]\r\nFirebird server=a");
    ini().WriteString("Yrn Database", "Firebird User", "b");
    EXPECT_EQ(bytes(), "[Yrn Database]\r\nFirebird server=a\r\nFirebird User=b\r\n");
}

TEST_F(IniFile, ScrambledPasswordBytesOnDisk)
{
    struct Case {
        const char* password;
        const char* on_disk; // the value's bytes in the file
        const char* read_back;
    };
    const Case cases[] = {
        { "abc", "\x9E\x9D\x9C", "abc" }, { "~rpob", "\x81\x8D\x8F\x90\x9D", "~rpob" },
        { "ab\xC3\xA9", "\x9E\x9D", "ab" }, // é at the end: its complement 16 is trimmed
        { "a\xC3\x9F"
          "b",
            "\x9E\x20\x9D",
            "a\xC3\x9F"
            "b" }, // ß inside: a blank inside the value survives
        { "a\xC3\xBF"
          "b",
            "\x9E", "a" }, // ÿ inside scrambles to NUL: the value ends there
        { "a\xC3\xB2"
          "b",
            "\x9E\x0D\x9D", "a" }, // ò inside scrambles to CR: a line break
        { "a\xC3\xB5"
          "b",
            "\x9E\x0A\x9D", "a" }, // õ inside scrambles to LF
        { "<V", "\xC3\xA9", "<V" }, // stored bytes that pass for UTF-8 still read in the code page
    };
    for (const auto& c : cases) {
        auto f = ini();
        // The file is removed so that each case starts new and its exact bytes can be compared.
        std::filesystem::remove(file());
        f.WriteString(settings::k_section_database, settings::k_key_password, ScramblePassword(c.password));
        // For "<V", 0x3C and 0x56 complement to 0xC3 and 0xA9, which happen to form UTF-8 for é.
        // ReadString still reads them in the code page, so the password comes back intact.
        EXPECT_EQ(bytes(), std::string("[Yrn Database]\r\nFirebird PWD=") + c.on_disk + "\r\n") << c.password;
        EXPECT_EQ(ScramblePassword(f.ReadString(settings::k_section_database, settings::k_key_password, "")),
            c.read_back)
            << c.password;
    }
}

TEST_F(IniFile, RefusedWriteRaisesWithTheFullName)
{
    // As root a read-only mode does not refuse; a missing folder and a folder in the file's place do.
    const auto missing = m_dir.path() / "missing" / "chatrelay.ini";
    TIniFile f(missing.string());
    // The message carries the full path given to the object.
    ASSERT_THROW_MSG(f.WriteString("Yrn Database", "Firebird server", "x"), EIniFileException,
        "Unable to write to " + missing.string());

    // A folder made at the file's own path makes the write fail even for root, and a read
    // afterwards returns the default.
    std::filesystem::create_directory(file());
    ASSERT_THROW_MSG(ini().WriteString("Yrn Database", "Firebird server", "x"), EIniFileException,
        "Unable to write to " + file().string());
    EXPECT_EQ(ini().ReadString("Yrn Database", "Firebird server", "none"), "none");
}

TEST_F(IniFile, BareNameIsTakenInTheCurrentFolderAndReportedInFull)
{
    const auto cwd = std::filesystem::current_path();
    // The working folder is shared by the whole process, so it is restored right after the write.
    // The check then reads through the full path and finds the value there.
    std::filesystem::current_path(m_dir.path());
    TIniFile f(settings::k_file_name);
    f.WriteString("Yrn Database", "Firebird server", "here");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ini().ReadString("Yrn Database", "Firebird server", ""), "here");
}

// Accepted forms are decimal with an optional sign, 0x or 0X hex, and $ hex. "$FFFFFFFF" wraps to
// -1 as a 32-bit value, but decimal outside the int range is refused. An empty string, a bare
// "0x", a fraction or trailing letters give no value.
TEST(ParseIniInteger, SignatureCheckValues)
{
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    const Case cases[] = {
        { "0", 0 },
        { "1", 1 },
        { "-1", -1 },
        { "0x10", 16 },
        { "0X1f", 31 },
        { "$1", 1 },
        { "$FFFFFFFF", -1 },
        { "+7", 7 },
        { "2147483647", 2147483647 },
        { "-2147483648", -2147483647 - 1 },
        { "2147483648", std::nullopt },
        { "yes", std::nullopt },
        { "", std::nullopt },
        { "0x", std::nullopt },
        { "1.5", std::nullopt },
        { "12a", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseIniInteger(c.text), c.value) << '"' << c.text << '"';
}

// Only a value that parses to 0 gives false. Any other number, unparsable text or an empty value
// gives true, and a missing key gives the default passed in.
TEST_F(IniFile, SignatureCheckAsBoolean)
{
    struct Case {
        const char* file;
        bool on;
    };
    const Case cases[] = {
        { "[Yrn Database]\r\nSignatureCheck=0\r\n", false },
        { "[Yrn Database]\r\nSignatureCheck=0x10\r\n", true },
        { "[Yrn Database]\r\nSignatureCheck=$1\r\n", true },
        { "[Yrn Database]\r\nSignatureCheck=-1\r\n", true },
        { "[Yrn Database]\r\nSignatureCheck=yes\r\n", true },
        { "[Yrn Database]\r\nSignatureCheck=\r\n", true },
        { "[Yrn Database]\r\n", true },
    };
    for (const auto& c : cases) {
        put(c.file);
        EXPECT_EQ(ini().ReadBool(settings::k_section_database, settings::k_key_signature_check, true), c.on)
            << c.file;
    }
}

} // namespace
