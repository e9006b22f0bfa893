/*
 * Gives each test its own CRM database by copying a template file that isql builds once per
 * schema, then optionally reaches it through the shared Firebird server and inserts the webhook
 * settings row. The query helpers each open a fresh connection through configure(), so their
 * statements run apart from any connection the test holds. rows() turns a result into text maps,
 * which flag_of() and flag_set() read the same way for either schema's flag types.
 */
#include "support/crm_fixture.h"

#include "support/firebird_server.h"
#include "support/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

namespace test {

namespace {

// Doubles each single quote and wraps the text in quotes: O'Brien becomes 'O''Brien'.
std::string sql_text(const std::string& s)
{
    std::string quoted = "'";
    for (char c : s) {
        if (c == '\'')
            quoted.push_back('\'');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// Creating a database costs most of a second; a copy costs almost nothing.
// The template lives in the build tree, named after the schema's contents, so
// that every test process of a build shares it.
std::filesystem::path template_database(CrmSchema which)
{
    // Serializes the threads of one process; processes of the same build race on the file instead
    // and settle it by rename.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const auto schema = which == CrmSchema::Current
        ? std::filesystem::path(CHATRELAY_SOURCE_DIR) / "tools" / "crm_schema.sql"
        : data_path("crm_schema_smallint.sql");
    const auto folder = std::filesystem::path(CHATRELAY_BINARY_DIR) / "tests" / "crm-template";
    // The name hashes the schema file's text, so an edited schema gets a new template instead of a
    // stale one.
    const auto path
        = folder / ("crm-" + std::to_string(std::hash<std::string> {}(read_file(schema))) + ".fdb");
    if (std::filesystem::exists(path))
        return path;

    std::filesystem::create_directories(folder);
    std::random_device rd;
    // Random names keep processes that build the template at the same time from writing the same
    // files.
    const auto partial = folder / ("partial-" + std::to_string(rd()) + ".fdb");
    const auto script = folder / ("create-" + std::to_string(rd()) + ".sql");
    {
        std::ofstream out(script);
        // The script creates the database and then reads the schema file into it with INPUT.
        out << "SET SQL DIALECT 3;\nCREATE DATABASE " << sql_text(partial.string())
            << " USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\n";
        out << "INPUT " << sql_text(schema.string()) << ";\n";
    }
    std::vector<std::string> env;
    // The embedded engine of isql needs a lock folder it may write, as ours does.
    if (!std::getenv("FIREBIRD_LOCK") && ::access("/tmp/firebird", W_OK | X_OK) != 0) {
        // One folder per user id under the temporary directory, created when missing.
        auto lock_folder
            = std::filesystem::temp_directory_path() / ("firebird-" + std::to_string(::getuid()));
        std::filesystem::create_directories(lock_folder);
        env.push_back("FIREBIRD_LOCK=" + lock_folder.string());
    }
    std::string output;
    int rc
        = run_program("/usr/bin/isql-fb", { "-q", "-b", "-ch", "UTF8", "-i", script.string() }, env, &output);
    std::filesystem::remove(script);
    if (rc != 0) {
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        throw std::runtime_error("cannot create the CRM template database: " + output);
    }
    // Another process may have won the race; either file is as good.
    std::filesystem::rename(partial, path);
    return path;
}

} // namespace

const char* schema_name(CrmSchema schema)
{
    return schema == CrmSchema::Current ? "Current" : "SmallintFlags";
}

bool flag_of(const CrmRow& row, const std::string& column)
{
    // A missing key means the column was null. Any text other than the four accepted values throws
    // rather than counting as false.
    const auto it = row.find(column);
    if (it == row.end())
        throw std::runtime_error("the flag " + column + " is null");
    if (it->second == "True" || it->second == "1")
        return true;
    if (it->second == "False" || it->second == "0")
        return false;
    throw std::runtime_error("the flag " + column + " holds " + it->second);
}

std::string flag_set(const std::string& column)
{
    // Casting to text lets one condition serve both types: a BOOLEAN true casts to 'TRUE' and a
    // SMALLINT 1 casts to '1'. VARCHAR(5) is wide enough for 'FALSE'.
    return "CAST(" + column + " AS VARCHAR(5)) IN ('TRUE', '1')";
}

CrmDatabase::CrmDatabase(
    const std::filesystem::path& folder, std::optional<CrmSettings> settings, Where where, CrmSchema schema)
{
    std::filesystem::create_directories(folder);
    // Made absolute because the path is handed to the engine or the server as the database name.
    m_file = std::filesystem::absolute(folder / "crm.fdb");
    std::filesystem::copy_file(
        template_database(schema), m_file, std::filesystem::copy_options::overwrite_existing);
    if (where == Where::Server) {
        // instance() creates the server on first use; start() does nothing when it already runs.
        auto& server = FirebirdServer::instance();
        server.start();
        m_server = server.server();
        m_user = server.user();
        m_password = server.password();
    } else {
        // Embedded access leaves m_server and m_password empty.
        m_user = "SYSDBA";
    }
    if (settings) {
        exec("INSERT INTO CLOUDSTORE (ID, PORTNO, SERVERHOOK, HOOKKEY, REFRESHKEY, PASSWORD, SERVERURL) "
             "VALUES (3, "
            + std::to_string(settings->port) + ", " + sql_text(settings->server_hook) + ", "
            + sql_text(settings->hook_key) + ", " + sql_text(settings->refresh_key) + ", "
            + sql_text(settings->password) + ", " + sql_text(settings->server_url) + ")");
    }
}

void CrmDatabase::configure(TUniConnection& connection) const
{
    connection.ProviderName = "Interbase";
    connection.Server = m_server;
    connection.Database = m_file.string();
    connection.Username = m_user;
    connection.Password = m_password;
}

void CrmDatabase::exec(const std::string& sql) const
{
    TUniConnection connection;
    configure(connection);
    TUniQuery query;
    query.Connection = &connection;
    query.SQL = sql;
    query.ExecSQL();
}

int64_t CrmDatabase::count(const std::string& table, const std::string& where) const
{
    TUniConnection connection;
    configure(connection);
    TUniQuery query;
    query.Connection = &connection;
    // An empty `where` counts the whole table; otherwise the text is appended as given.
    query.SQL = "SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where);
    query.Open();
    return query.Fields(0).AsLargeInt();
}

std::vector<CrmRow> CrmDatabase::rows(const std::string& select) const
{
    TUniConnection connection;
    configure(connection);
    TUniQuery query;
    query.Connection = &connection;
    query.SQL = select;
    query.Open();
    std::vector<CrmRow> result;
    for (; !query.Eof(); query.Next()) {
        CrmRow row;
        // Null fields are left out of the row, so at() on them throws. For example, ID 1 with a
        // null MSGTYPE gives {"ID": "1"}.
        for (int i = 0; i < query.FieldCount(); ++i)
            if (!query.Fields(i).IsNull())
                row[query.Fields(i).FieldName()] = query.Fields(i).AsString();
        result.push_back(std::move(row));
    }
    return result;
}

void CrmDatabase::add_sent_message(int id, const std::string& msg_result, const std::string& cloud_msg) const
{
    // Parameters, so that the flags and the key take either schema's types.
    TUniConnection connection;
    configure(connection);
    TUniQuery query;
    query.Connection = &connection;
    query.SQL = "INSERT INTO CLOUDLOG (ID, MSGRESULT, CLOUDMSG, MSGSENT, MSGDELIVERED, MSGREAD) "
                "VALUES (:ID, :MSGRESULT, :CLOUDMSG, :FLAG, :FLAG, :FLAG)";
    query.ParamByName("ID").SetAsInteger(id);
    query.ParamByName("MSGRESULT").SetAsString(msg_result);
    query.ParamByName("CLOUDMSG").SetAsString(cloud_msg);
    // The one :FLAG parameter fills all three flag columns with false.
    query.ParamByName("FLAG").SetAsBoolean(false);
    query.ExecSQL();
}

} // namespace test
