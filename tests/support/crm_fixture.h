// A fresh CRM database for a test, made from tools/crm_schema.sql: embedded
// in a folder of the test, or on the test's Firebird server; with helpers to
// count and read rows for assertions.
//
//   test::TempDir dir;
//   test::CrmDatabase crm(dir.path());              // embedded, row 3 with defaults
//   TUniConnection conn; crm.configure(conn);       // server, database, user, password
//   EXPECT_EQ(crm.count("WHATSAPPMSG"), 1);
//   auto rows = crm.rows("SELECT * FROM WHATSAPPMSG");
//   EXPECT_EQ(rows[0].at("MSGTYPE"), "text");
#pragma once

#include "db/uni.h"

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace test {

// Row 3 of CLOUDSTORE, the relay's webhook settings.
struct CrmSettings {
    int port = 8443;
    std::string server_hook = "webhook";
    std::string hook_key = "verify-token";
    std::string refresh_key = "hmac-key";
    std::string password;
    std::string server_url = "relay.example.com";
};

// A row as text by column name (AsString: booleans "True"/"False",
// timestamps "YYYY-MM-DD HH:MM:SS"); null columns are absent from the map.
using CrmRow = std::map<std::string, std::string>;

// The CRM's table definitions: tools/crm_schema.sql, or those of an older CRM
// with SMALLINT flags and CHAR(32) keys (tests/data/crm_schema_smallint.sql).
enum class CrmSchema { Current, SmallintFlags };
const char* schema_name(CrmSchema schema);
// GoogleTest's name of a parameter.
inline void PrintTo(CrmSchema schema, std::ostream* out)
{
    *out << schema_name(schema);
}

// A flag column of either schema as it reads back, "True"/"1" or "False"/"0".
bool flag_of(const CrmRow& row, const std::string& column);
// A condition that holds where the flag column is set, in either schema.
std::string flag_set(const std::string& column);

class CrmDatabase {
public:
    enum class Where { Embedded, Server };

    // Creates `folder`/crm.fdb (replacing one that is there) with the schema,
    // and row 3 when `settings` is given. Where::Server starts the test
    // server when needed and reaches the file through it.
    explicit CrmDatabase(const std::filesystem::path& folder,
        std::optional<CrmSettings> settings = CrmSettings {}, Where where = Where::Embedded,
        CrmSchema schema = CrmSchema::Current);

    const std::filesystem::path& file() const { return m_file; }
    // Empty for the embedded engine, else "127.0.0.1/<port>".
    const std::string& server() const { return m_server; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

    // Sets server, database, user and password of `connection`.
    void configure(TUniConnection& connection) const;

    // Runs one statement (with automatic commit).
    void exec(const std::string& sql) const;
    int64_t count(const std::string& table, const std::string& where = {}) const;
    std::vector<CrmRow> rows(const std::string& select) const;

    // A CLOUDLOG row as the CRM writes it for a sent message.
    void add_sent_message(int id, const std::string& msg_result, const std::string& cloud_msg) const;

private:
    std::filesystem::path m_file;
    std::string m_server;
    std::string m_user;
    std::string m_password;
};

} // namespace test
