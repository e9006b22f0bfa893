// The database connection of both programs: the five keys of "Yrn Database" in
// the settings file, for the settings dialog, which reads and writes no other
// (the whole file: chatrelay_settings.h).
#pragma once

#include <string>

// The password is plain text here; the file holds it scrambled.
struct DatabaseSettings {
    std::string server; // "Firebird server"
    std::string client_library; // "Firebird DLL"
    std::string user; // "Firebird User"
    std::string password; // "Firebird PWD"
    std::string database; // "Yrn CRM Database"
};

// The settings of the file; a key the section does not list keeps its value
// from `defaults`, a listed empty one reads as empty. Throws what TIniFile throws.
DatabaseSettings LoadDatabaseSettings(const std::string& file_name, const DatabaseSettings& defaults = {});
// Writes the five keys in order (the password scrambled); throws
// EIniFileException when the file cannot be written.
void SaveDatabaseSettings(const std::string& file_name, const DatabaseSettings& values);
