// The demo CRM creator that `./run serve` calls.
#include "db/uni.h"

#include "support/firebird_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Path of the script under test, built from the source folder the build was configured with.
const std::string k_script = std::string(CHATRELAY_SOURCE_DIR) + "/tools/create_demo_crm.sh";

TEST(DemoCrm, CreatesRowThreeOnceAndLeavesAnExistingFileAlone)
{
    test::TempDir dir;
    const auto file = dir.path() / "demo" / "crm.fdb";
    std::string output;
    // The arguments are the file, the port, the hook key and the refresh key, as the checks below
    // show; the apostrophe in the token checks that the script quotes it inside its SQL.
    ASSERT_EQ(test::run_program(
                  "/bin/bash", { k_script, file.string(), "9443", "it's a token", "k3y" }, {}, &output),
        0)
        << output;

    TUniConnection conn;
    conn.Database = file.string();
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "SELECT * FROM CLOUDSTORE WHERE ID = 3";
    q.Open();
    ASSERT_FALSE(q.IsEmpty());
    EXPECT_EQ(q.FieldByName("PORTNO").AsInteger(), 9443);
    EXPECT_EQ(q.FieldByName("SERVERHOOK").AsString(), "webhook");
    EXPECT_EQ(q.FieldByName("HOOKKEY").AsString(), "it's a token");
    EXPECT_EQ(q.FieldByName("REFRESHKEY").AsString(), "k3y");
    EXPECT_EQ(q.FieldByName("PASSWORD").AsString(), "");
    q.Close();
    conn.Close();

    // A second run with another port must leave an existing file alone, so its modification time
    // must not change.
    const auto before = std::filesystem::last_write_time(file);
    ASSERT_EQ(test::run_program("/bin/bash", { k_script, file.string(), "1" }, {}, &output), 0) << output;
    EXPECT_EQ(std::filesystem::last_write_time(file), before);

    // Exit code 2 means bad usage: no arguments at all, or a port that is not a number, and in the
    // second case no file may be left behind.
    EXPECT_EQ(test::run_program("/bin/bash", { k_script }, {}, &output), 2);
    EXPECT_EQ(test::run_program(
                  "/bin/bash", { k_script, (dir.path() / "x.fdb").string(), "80; DROP" }, {}, &output),
        2);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.fdb"));
}

} // namespace
