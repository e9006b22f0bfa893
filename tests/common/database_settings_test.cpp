// The database section of the settings file: one reader and one writer for both programs.
#include "common/database_settings.h"

#include "common/helpers.h"
#include "common/settings_names.h"
#include "platform/os/ansi_codepage.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Saves a full set of values and checks that the password never appears as typed and that the keys
// appear in a fixed order. It then reads every field back.
TEST(DatabaseSettings, WrittenInOrderWithTheScrambledPasswordAndReadBack)
{
    test::TempDir dir;
    const std::string file = (dir.path() / settings::k_file_name).string();
    // The password holds a non-ASCII letter and a blank inside it, and both must survive the
    // scramble round trip.
    const DatabaseSettings values { "crm.local", "/opt/fb/libfbclient.so", "SYSDBA", "pä ss",
        "/data/crm.fdb" };
    SaveDatabaseSettings(file, values);

    const std::string bytes = test::read_file(file);
    EXPECT_EQ(bytes.find("pä ss"), std::string::npos) << "the password is stored in the clear";
    // Each search starts where the previous key was found, so a key that sits earlier in the file
    // than the key before it is not found.
    std::size_t at = 0;
    for (const char* key : { "[Yrn Database]", "Firebird server=crm.local",
             "Firebird DLL=", "Firebird User=SYSDBA", "Firebird PWD=", "Yrn CRM Database=/data/crm.fdb" }) {
        const std::size_t found = bytes.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    const DatabaseSettings back = LoadDatabaseSettings(file);
    EXPECT_EQ(back.server, values.server);
    EXPECT_EQ(back.client_library, values.client_library);
    EXPECT_EQ(back.user, values.user);
    EXPECT_EQ(back.password, values.password);
    EXPECT_EQ(back.database, values.database);
}

// Keys that are absent keep the defaults passed in, while a key listed with no value reads as
// empty rather than as its default.
TEST(DatabaseSettings, UnlistedKeysKeepTheDefaultsListedEmptyOnesReadEmpty)
{
    test::TempDir dir;
    const auto file = dir.path() / settings::k_file_name;
    // The password is written as the writer would store it, scrambled and then converted to
    // code-page bytes, so the read unscrambles it to "secret".
    test::write_file(file,
        "[Yrn Database]\r\nFirebird User=\r\nFirebird PWD="
            + platform::utf8_to_ansi(ScramblePassword("secret")) + "\r\n");
    const DatabaseSettings back = LoadDatabaseSettings(file.string(), { "host", "lib", "user", "old", "db" });
    EXPECT_EQ(back.server, "host");
    EXPECT_EQ(back.client_library, "lib");
    EXPECT_EQ(back.user, "");
    EXPECT_EQ(back.password, "secret");
    EXPECT_EQ(back.database, "db");
}

} // namespace
