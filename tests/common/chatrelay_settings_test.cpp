// The settings file as both programs read it: every key they use, by one reader and one writer.
#include "common/chatrelay_settings.h"

#include "common/helpers.h"
#include "common/settings_names.h"
#include "platform/os/ansi_codepage.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

// Compares the two settings one field at a time and tags each mismatch with the case text, so a
// failing table row can be found.
void expect_settings(const ChatrelaySettings& got, const ChatrelaySettings& want, const std::string& what)
{
    EXPECT_EQ(got.database.server, want.database.server) << what;
    EXPECT_EQ(got.database.client_library, want.database.client_library) << what;
    EXPECT_EQ(got.database.user, want.database.user) << what;
    EXPECT_EQ(got.database.password, want.database.password) << what;
    EXPECT_EQ(got.database.database, want.database.database) << what;
    EXPECT_EQ(got.signature_check, want.signature_check) << what;
    EXPECT_EQ(got.ssl_password, want.ssl_password) << what;
    EXPECT_EQ(got.acme_email, want.acme_email) << what;
}

TEST(ChatrelaySettings, EachKeyReadByItsRulesAndUnlistedOnesKeepTheDefaults)
{
    // The defaults hold values that no case writes, so a field that still equals its default after
    // reading shows the key was not applied.
    ChatrelaySettings defaults;
    defaults.database = { "host", "lib", "user", "old", "db" };
    defaults.signature_check = false;
    defaults.ssl_password = "kept";
    defaults.acme_email = "kept@example.com";

    ChatrelaySettings full;
    full.database = { "crm.local", "/opt/fb/libfbclient.so", "SYSDBA", "secret", "/data/crm.fdb" };
    // The check is off here because the full case writes SignatureCheck=0.
    full.signature_check = false;
    full.ssl_password = "\xC5\x82\xC3\xB3"
                        "d\xC5\xBA"; // łódź, saved as UTF-8
    // The tool writes the code page, whose bytes can pass for UTF-8: "cafÃ©" stays that.
    full.acme_email = "caf\xC3\x83\xC2\xA9@example.com";

    // Keys that are listed with an empty value replace the defaults with empty strings, unlike
    // keys that are absent from the file.
    ChatrelaySettings emptied = defaults;
    emptied.database.user.clear();
    emptied.ssl_password.clear();
    emptied.acme_email.clear();

    // Any SignatureCheck value that does not read as 0 turns the check on, as the cases below
    // show.
    ChatrelaySettings checked = defaults;
    checked.signature_check = true;

    struct Case {
        std::optional<std::string> file; // none: no file at all
        ChatrelaySettings want;
    };
    // The cases cover no file, an empty file, sections with no keys, every key set, keys listed
    // empty, names in other case, the forms SignatureCheck accepts, and keys placed in the wrong
    // section. The password is stored the way the writer stores it, scrambled and then converted
    // to code-page bytes, so reading it unscrambles to "secret". "$0" is hex zero and reads as
    // off, while "yes" or an empty value does not parse and reads as on. Keys placed under [ACME
    // Email] are ignored there.
    const Case cases[] = {
        { std::nullopt, defaults },
        { "", defaults },
        { "[Yrn Database]\r\n[ACME Email]\r\n", defaults },
        { "[Yrn Database]\r\nFirebird server=crm.local\r\nFirebird DLL=/opt/fb/libfbclient.so\r\n"
          "Firebird User=SYSDBA\r\nFirebird PWD="
                + platform::utf8_to_ansi(ScramblePassword("secret"))
                + "\r\nYrn CRM Database=/data/crm.fdb\r\nSignatureCheck=0\r\n"
                  "SSLPWD=\xC5\x82\xC3\xB3"
                  "d\xC5\xBA\r\n"
                  "[ACME Email]\r\nEmail Address=caf\xC3\xA9@example.com\r\n",
            full },
        // Listed with no value: applied as empty.
        { "[Yrn Database]\r\nFirebird User=\r\nSSLPWD=\r\n[ACME Email]\r\nEmail Address=\r\n", emptied },
        // Names match without regard to case; the e-mail lives in its own section only.
        { "[yrn database]\r\nsignaturecheck=1\r\nEmail Address=x@example.com\r\n", checked },
        { "[Yrn Database]\r\nSignatureCheck=0x10\r\n", checked },
        { "[Yrn Database]\r\nSignatureCheck=$1\r\n", checked },
        { "[Yrn Database]\r\nSignatureCheck=-1\r\n", checked },
        { "[Yrn Database]\r\nSignatureCheck=yes\r\n", checked },
        { "[Yrn Database]\r\nSignatureCheck=\r\n", checked },
        { "[Yrn Database]\r\nSignatureCheck=$0\r\n", defaults },
        { "[ACME Email]\r\nSignatureCheck=1\r\nSSLPWD=x\r\n", defaults },
    };
    // Each case gets a fresh temporary folder, so no file from an earlier case carries over. The
    // no-file case writes nothing at all.
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto file = dir.path() / settings::k_file_name;
        if (c.file)
            test::write_file(file, *c.file);
        // value_or labels the no-file case in the failure output.
        expect_settings(ReadChatrelaySettings(file.string(), defaults), c.want, c.file.value_or("(no file)"));
    }
    // This read passes no defaults argument, so it shows the built-in default, which turns the
    // check on.
    test::TempDir dir;
    EXPECT_TRUE(ReadChatrelaySettings((dir.path() / settings::k_file_name).string()).signature_check)
        << "the check is on by default";
}

// Each writer rewrites only the keys of the section it is given and leaves other keys in that
// section, and other sections, as they were.
TEST(ChatrelaySettings, EachWriterWritesItsSectionAndLeavesTheRest)
{
    test::TempDir dir;
    const auto file = dir.path() / settings::k_file_name;
    const std::string hand_typed = "[Yrn Database]\r\nSignatureCheck=0\r\nSSLPWD=pw\r\n";
    const std::string acme = "[ACME Email]\r\nEmail Address=old@example.com\r\n";
    test::write_file(file, hand_typed + acme);

    ChatrelaySettings values;
    values.database = { "crm.local", "", "SYSDBA", "abc", "/data/crm.fdb" };
    values.signature_check = true;
    values.ssl_password = "other";
    values.acme_email = "new@example.com";
    // Only the five database keys are written, after the keys already typed in that section.
    // SignatureCheck=0 and SSLPWD=pw stay even though values holds other settings. The password
    // "abc" is stored as its scrambled bytes, and the empty client library is written as an empty
    // value.
    WriteChatrelaySettings(file.string(), values, SettingsSection::database);
    EXPECT_EQ(test::read_file(file),
        hand_typed
            + "Firebird server=crm.local\r\nFirebird DLL=\r\nFirebird User=SYSDBA\r\nFirebird "
              "PWD=\x9E\x9D\x9C\r\n"
              "Yrn CRM Database=/data/crm.fdb\r\n"
            + acme);

    // The file is reset so that the second write starts from the same text as the first.
    test::write_file(file, hand_typed + acme);
    // Only the e-mail value changes, and the database section stays exactly as it was typed.
    WriteChatrelaySettings(file.string(), values, SettingsSection::acme_email);
    EXPECT_EQ(test::read_file(file), hand_typed + "[ACME Email]\r\nEmail Address=new@example.com\r\n");
}

} // namespace
