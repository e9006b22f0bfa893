// The registry store: keys on request, typed values, paths kept inside the root.
#include "platform/os/registry.h"

#include "support/expect_throw.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using platform::registry::RegistryError;
using platform::registry::RegistryKey;

// Each test gets an empty folder as the store's root through RELAYHUB_REGISTRY_DIR; m_root is
// declared first, so it exists before the variable names it and is removed only after the variable
// is put back.
class Registry : public ::testing::Test {
protected:
    test::TempDir m_root;
    test::ScopedEnv m_registry_dir { "RELAYHUB_REGISTRY_DIR", m_root.path().string() };
};

// Opening without create fails on a missing key and leaves nothing open; a leading backslash
// starts from the root, and names match whatever their case.
TEST_F(Registry, KeysAreCreatedOnlyOnRequestAndMatchInAnyCase)
{
    RegistryKey reg;
    EXPECT_FALSE(reg.open_key("SYSTEM\\CurrentControlSet\\Services\\relayhub", false));
    EXPECT_FALSE(reg.is_open());
    ASSERT_TRUE(reg.open_key("\\SYSTEM\\CurrentControlSet\\Services\\relayhub", true));
    reg.write_string("Description", "YrnCRM WhatsApp server");
    reg.close_key();

    RegistryKey other;
    ASSERT_TRUE(other.open_key("system\\currentcontrolset\\SERVICES\\RelayHub", false));
    EXPECT_EQ(other.read_string("description").value_or(""), "YrnCRM WhatsApp server");
    EXPECT_TRUE(other.key_exists("\\SYSTEM\\CurrentControlSet"));
    // Relative to the open key.
    ASSERT_TRUE(other.open_key("Parameters", true));
    EXPECT_TRUE(other.key_exists("\\SYSTEM\\CurrentControlSet\\Services\\relayhub\\Parameters"));
}

// Names come back in the order first written; writing typessupported replaces the value of
// TypesSupported yet keeps its spelling and place, and 4294967295 shows the full unsigned 32-bit
// range survives.
TEST_F(Registry, ValuesKeepTheirTypeOrderAndText)
{
    RegistryKey reg;
    ASSERT_TRUE(reg.open_key("SYSTEM\\Test", true));
    // Quotes, backslashes, a newline and a carriage return come back unchanged.
    reg.write_string("EventMessageFile", "/opt/my relay/\"x\"\\y\nz\r");
    reg.write_integer("TypesSupported", 7);
    reg.write_integer("CategoryCount", 2);
    reg.write_string("Empty", "");
    reg.write_integer("typessupported", 4294967295u); // replaces in place, whatever the case

    RegistryKey again;
    ASSERT_TRUE(again.open_key("SYSTEM\\Test", false));
    EXPECT_EQ(again.value_names(),
        (std::vector<std::string> { "EventMessageFile", "TypesSupported", "CategoryCount", "Empty" }));
    EXPECT_EQ(again.read_string("EventMessageFile").value_or(""), "/opt/my relay/\"x\"\\y\nz\r");
    EXPECT_EQ(again.read_integer("TypesSupported").value_or(0), 4294967295u);
    EXPECT_EQ(again.read_integer("CategoryCount").value_or(0), 2u);
    EXPECT_EQ(again.read_string("Empty").value_or("missing"), "");
    EXPECT_FALSE(again.read_string("CategoryCount").has_value()); // a DWORD is no string
    EXPECT_FALSE(again.value_exists("Missing"));
}

TEST_F(Registry, PathsCannotLeaveTheRoot)
{
    // Parent steps, forward slashes, dot segments and empty segments are refused both when opening
    // with create and when deleting.
    for (const char* bad :
        { "..\\outside", "SYSTEM\\..\\..\\x", "a/b", ".", "SYSTEM\\\\Services", "a\\.\\b" }) {
        RegistryKey reg;
        EXPECT_FALSE(reg.open_key(bad, true)) << bad;
        EXPECT_FALSE(reg.delete_key(bad)) << bad;
    }
    // Nothing was created beside the root.
    EXPECT_FALSE(std::filesystem::exists(m_root.path().parent_path() / "outside"));
    RegistryKey reg;
    EXPECT_FALSE(reg.delete_key("\\")); // the root is no key
    EXPECT_TRUE(std::filesystem::exists(m_root.path()));
}

// Deleting matches names in any case and removes Deep and Deeper with the key; a second delete of
// the same key returns false.
TEST_F(Registry, DeleteTakesAllSubkeysAndAMissingKeyIsNoSuccess)
{
    RegistryKey reg;
    ASSERT_TRUE(reg.open_key("SYSTEM\\Services\\relayhub\\Deep\\Deeper", true));
    reg.write_string("x", "y");
    ASSERT_TRUE(reg.open_key("\\SYSTEM\\Services\\other", true));
    EXPECT_TRUE(reg.delete_key("\\SYSTEM\\Services\\RELAYHUB"));
    EXPECT_FALSE(reg.key_exists("\\SYSTEM\\Services\\relayhub"));
    EXPECT_TRUE(reg.key_exists("\\SYSTEM\\Services\\other"));
    EXPECT_TRUE(reg.is_open()); // the open key was not below the deleted one
    EXPECT_FALSE(reg.delete_key("\\SYSTEM\\Services\\relayhub"));
}

TEST_F(Registry, AValueThatCannotBeStoredRaisesTheRegistryText)
{
    RegistryKey reg;
    ASSERT_TRUE(reg.open_key("SYSTEM\\Blocked", true));
    // A folder where the values file goes: the store cannot replace it.
    RegistryKey probe;
    // Keys map to folders as keys/<name> under each parent, and the values of a key live in an
    // entry named values inside its folder.
    const auto folder = m_root.path() / "keys" / "SYSTEM" / "keys" / "Blocked";
    std::filesystem::create_directories(folder / "values" / "inside");
    // The exception carries the value name in its text.
    ASSERT_THROW_MSG(reg.write_string("EventMessageFile", "x"), RegistryError,
        "Failed to set data for 'EventMessageFile'");
    // A key deleted under an open handle refuses writes the same way.
    RegistryKey gone;
    ASSERT_TRUE(gone.open_key("SYSTEM\\Gone", true));
    ASSERT_TRUE(probe.delete_key("SYSTEM\\Gone"));
    EXPECT_THROW(gone.write_integer("CategoryCount", 2), RegistryError);
}

} // namespace
