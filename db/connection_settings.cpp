// The settings file's database keys on a connection.
#include "db/connection_settings.h"

#include "common/database_settings.h"

void apply_database_settings(TUniConnection& connection, const std::string& file_name)
{
    const DatabaseSettings values = LoadDatabaseSettings(file_name,
        { connection.Server, connection.SpecificOptions.Value("ClientLibrary"), connection.Username,
            connection.Password, connection.Database });
    connection.Server = values.server;
    connection.SpecificOptions["ClientLibrary"] = values.client_library;
    connection.Username = values.user;
    connection.Password = values.password;
    connection.Database = values.database;
}
