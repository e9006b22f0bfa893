// The settings file's database keys on a connection.
#include "db/connection_settings.h"

DatabaseSettings connection_settings(const TUniConnection& connection)
{
    // Aggregate order must follow the member order of DatabaseSettings: server, client library,
    // user, password, database; the client library is read from the SpecificOptions entry named
    // "ClientLibrary".
    return { connection.Server, connection.SpecificOptions.Value("ClientLibrary"), connection.Username,
        connection.Password, connection.Database };
}

void apply_database_settings(TUniConnection& connection, const DatabaseSettings& values)
{
    connection.Server = values.server;
    connection.SpecificOptions["ClientLibrary"] = values.client_library;
    connection.Username = values.user;
    connection.Password = values.password;
    connection.Database = values.database;
}
