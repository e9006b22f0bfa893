// The settings file: profile-string behaviour, bytes on disk, refused writes.
#include "common/ini_file.h"

#include "common/helpers.h"
#include "common/settings_names.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class IniFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return m_dir.path() / settings::k_file_name; }
    TIniFile ini() const { return TIniFile(file().string()); }
    void put(const std::string& bytes) const { test::write_file(file(), bytes); }
    std::string bytes() const { return test::read_file(file()); }
    test::TempDir m_dir;
};

TEST_F(IniFile, MissingFileReadsEmptyAndFirstWriteCreatesIt)
{
    auto f = ini();
    EXPECT_FALSE(f.SectionExists("Yrn Database"));
    EXPECT_FALSE(f.ValueExists("Yrn Database", "Firebird server"));
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird server", "dflt"), "dflt");
    EXPECT_TRUE(f.ReadSection("Yrn Database").empty());
    EXPECT_FALSE(std::filesystem::exists(file()));

    f.WriteString("Yrn Database", "Firebird server", "localhost");
    f.WriteString("Yrn Database", "Firebird User", "");
    EXPECT_EQ(bytes(), "[Yrn Database]\r\nFirebird server=localhost\r\nFirebird User=\r\n");
    EXPECT_TRUE(f.ValueExists("Yrn Database", "Firebird User"));
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird User", "dflt"), "");
}

TEST_F(IniFile, NamesMatchWithoutCaseAndBlanksAroundValuesAreDropped)
{
    put("; comment\r\n[ yrn database ]\r\n  FIREBIRD SERVER  =  db.example  \r\nFirebird "
        "DLL=\"/usr/lib/libfbclient.so.2\"\r\n"
        "Firebird User='sysdba'\r\nodd=\"half\r\n[ACME Email]\r\nEmail Address=a@b.c\r\n");
    auto f = ini();
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird server", ""), "db.example");
    EXPECT_EQ(f.ReadString("YRN DATABASE", "firebird dll", ""), "/usr/lib/libfbclient.so.2");
    EXPECT_EQ(f.ReadString("Yrn Database", "Firebird User", ""), "sysdba");
    EXPECT_EQ(f.ReadString("Yrn Database", "odd", ""), "\"half");
    EXPECT_TRUE(f.ValueExists("Yrn Database", "FIREBIRD USER"));
    EXPECT_FALSE(f.ValueExists("Yrn Database", "Email Address"));
    EXPECT_EQ(f.ReadString("acme email", "EMAIL ADDRESS", ""), "a@b.c");
    EXPECT_EQ(f.ReadSection("Yrn Database"),
        (std::vector<std::string> { "FIREBIRD SERVER", "Firebird DLL", "Firebird User", "odd" }));
}

TEST_F(IniFile, LfOnlyFileAndFirstKeyWins)
{
    put("[Yrn Database]\nFirebird server=first\nFirebird server=second\n");
    EXPECT_EQ(ini().ReadString("Yrn Database", "Firebird server", ""), "first");
}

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
    EXPECT_EQ(f.ReadString("Yrn Database", "Yrn CRM Database", "").size(), 2047u * 2);
}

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
    EXPECT_EQ(bytes().substr(bytes().size() - 20), "[New Section]\r\nk=v\r\n");
}

TEST_F(IniFile, FileWithoutFinalLineBreak)
{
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
    };
    for (const auto& c : cases) {
        auto f = ini();
        std::filesystem::remove(file());
        f.WriteString(settings::k_section_database, settings::k_key_password, ScramblePassword(c.password));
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
    try {
        f.WriteString("Yrn Database", "Firebird server", "x");
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + missing.string());
    }

    std::filesystem::create_directory(file());
    try {
        ini().WriteString("Yrn Database", "Firebird server", "x");
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + file().string());
    }
    EXPECT_EQ(ini().ReadString("Yrn Database", "Firebird server", "none"), "none");
}

TEST_F(IniFile, BareNameIsTakenInTheCurrentFolderAndReportedInFull)
{
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    TIniFile f(settings::k_file_name);
    f.WriteString("Yrn Database", "Firebird server", "here");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ini().ReadString("Yrn Database", "Firebird server", ""), "here");
}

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
