// The database section of the settings file applied to a connection, the
// same way by both programs.
#pragma once

#include "db/uni_connection.h"

#include <string>

// Server, client library, user, password and database from the file's five
// keys (LoadDatabaseSettings); a key the file does not list leaves the
// connection's value. Throws what LoadDatabaseSettings throws.
void apply_database_settings(TUniConnection& connection, const std::string& file_name);
