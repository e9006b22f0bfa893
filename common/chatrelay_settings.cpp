// Reading and writing the settings file.
#include "common/chatrelay_settings.h"

#include "common/helpers.h"
#include "common/ini_file.h"
#include "common/settings_names.h"

#include <utility>

namespace {

using Field = std::string DatabaseSettings::*;

// The database keys in the order the file lists them.
constexpr std::pair<const char*, Field> k_database_fields[] = {
    { settings::k_key_server, &DatabaseSettings::server },
    { settings::k_key_client_library, &DatabaseSettings::client_library },
    { settings::k_key_user, &DatabaseSettings::user },
    { settings::k_key_password, &DatabaseSettings::password },
    { settings::k_key_database, &DatabaseSettings::database },
};

} // namespace

// Starts from `defaults` and overwrites only the keys the file actually lists, so a missing key
// keeps its default while a listed empty one becomes empty.
ChatrelaySettings ReadChatrelaySettings(const std::string& file_name, const ChatrelaySettings& defaults)
{
    const TIniFile ini(file_name);
    ChatrelaySettings values = defaults;
    // ValueExists tells a missing key apart from an empty one, which ReadString with an empty
    // default could not do.
    const auto has = [&](const char* section, const char* key) { return ini.ValueExists(section, key); };

    for (const auto& [key, field] : k_database_fields) {
        if (!has(settings::k_section_database, key))
            continue;
        const std::string text = ini.ReadString(settings::k_section_database, key, "");
        // ScramblePassword complements each code-page byte, so applying it to the stored text
        // yields the plain password; the other fields are copied as read.
        values.database.*field = field == &DatabaseSettings::password ? ScramblePassword(text) : text;
    }
    // A value that is no integer counts as on.
    if (has(settings::k_section_database, settings::k_key_signature_check))
        values.signature_check
            = ini.ReadBool(settings::k_section_database, settings::k_key_signature_check, true);
    // Typed by hand, on Windows or with a Linux editor; the scrambled "Firebird PWD"
    // and the other keys keep the code page.
    if (has(settings::k_section_database, settings::k_key_ssl_password))
        values.ssl_password
            = ini.ReadHandTypedString(settings::k_section_database, settings::k_key_ssl_password, "");
    // The e-mail lives in its own section and follows the same rule: only a listed key replaces
    // the default.
    if (has(settings::k_section_acme, settings::k_key_email))
        values.acme_email = ini.ReadString(settings::k_section_acme, settings::k_key_email, "");
    return values;
}

// Changes only the keys of `section`; every other key already in the file stays as it was.
void WriteChatrelaySettings(
    const std::string& file_name, const ChatrelaySettings& values, SettingsSection section)
{
    TIniFile ini(file_name);
    switch (section) {
    case SettingsSection::database:
        // Keys are written in table order, and the password is scrambled with the same function
        // the reader uses to recover it.
        for (const auto& [key, field] : k_database_fields) {
            const std::string& text = values.database.*field;
            ini.WriteString(settings::k_section_database, key,
                field == &DatabaseSettings::password ? ScramblePassword(text) : text);
        }
        break;
    case SettingsSection::acme_email:
        ini.WriteString(settings::k_section_acme, settings::k_key_email, values.acme_email);
        break;
    }
    // Called once after the switch, so the file is written a single time whichever section
    // changed.
    ini.UpdateFile();
}
