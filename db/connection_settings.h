// The database section of the settings file applied to a connection, the
// same way by both programs.
#pragma once

#include "common/database_settings.h"
#include "db/uni_connection.h"

// The connection's server, client library, user, password and database: the
// defaults for the keys the settings file does not list.
DatabaseSettings connection_settings(const TUniConnection& connection);
// The five values on the connection.
void apply_database_settings(TUniConnection& connection, const DatabaseSettings& values);
