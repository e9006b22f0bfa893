// Every key of the settings file that the two programs use, read by one
// routine and written by one.
#pragma once

#include "common/database_settings.h"

#include <string>

struct ChatrelaySettings {
    DatabaseSettings database; // the five keys of "Yrn Database"
    bool signature_check = true; // "SignatureCheck"
    std::string ssl_password; // "SSLPWD", as typed
    std::string acme_email; // "Email Address" of "ACME Email"
};

// The section whose keys a program writes: the settings dialog writes the
// five database keys, the enrolment tool the e-mail; "SignatureCheck" and
// "SSLPWD" are typed by hand.
enum class SettingsSection { database, acme_email };

// The settings of the file; a key its section does not list keeps its value
// from `defaults`, a listed empty one reads as empty. "SignatureCheck" is on
// unless it reads as the integer 0. Throws what TIniFile throws.
ChatrelaySettings ReadChatrelaySettings(const std::string& file_name, const ChatrelaySettings& defaults = {});
// Writes the keys of one section (the database keys in order, the password
// scrambled) and leaves the rest of the file as it is; throws
// EIniFileException when the file cannot be written.
void WriteChatrelaySettings(
    const std::string& file_name, const ChatrelaySettings& values, SettingsSection section);
