// Reading and writing the database section of the settings file.
#include "common/database_settings.h"

#include "common/helpers.h"
#include "common/ini_file.h"
#include "common/settings_names.h"

#include <utility>

namespace {

using Field = std::string DatabaseSettings::*;

// The keys in the order the file lists them.
constexpr std::pair<const char*, Field> k_fields[] = {
    { settings::k_key_server, &DatabaseSettings::server },
    { settings::k_key_client_library, &DatabaseSettings::client_library },
    { settings::k_key_user, &DatabaseSettings::user },
    { settings::k_key_password, &DatabaseSettings::password },
    { settings::k_key_database, &DatabaseSettings::database },
};

} // namespace

DatabaseSettings LoadDatabaseSettings(const std::string& file_name, const DatabaseSettings& defaults)
{
    const TIniFile ini(file_name);
    DatabaseSettings values = defaults;
    for (const auto& [key, field] : k_fields) {
        if (!ini.ValueExists(settings::k_section_database, key))
            continue;
        const std::string text = ini.ReadString(settings::k_section_database, key, "");
        values.*field = field == &DatabaseSettings::password ? ScramblePassword(text) : text;
    }
    return values;
}

void SaveDatabaseSettings(const std::string& file_name, const DatabaseSettings& values)
{
    TIniFile ini(file_name);
    for (const auto& [key, field] : k_fields) {
        const std::string& text = values.*field;
        ini.WriteString(settings::k_section_database, key,
            field == &DatabaseSettings::password ? ScramblePassword(text) : text);
    }
    ini.UpdateFile();
}
