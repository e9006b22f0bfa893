// The database section alone, through the one reader and writer of the settings file.
#include "common/database_settings.h"

#include "common/chatrelay_settings.h"

DatabaseSettings LoadDatabaseSettings(const std::string& file_name, const DatabaseSettings& defaults)
{
    ChatrelaySettings with_defaults;
    with_defaults.database = defaults;
    return ReadChatrelaySettings(file_name, with_defaults).database;
}

void SaveDatabaseSettings(const std::string& file_name, const DatabaseSettings& values)
{
    ChatrelaySettings written;
    written.database = values;
    WriteChatrelaySettings(file_name, written, SettingsSection::database);
}
