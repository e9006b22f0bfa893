// The service's folder and the settings file in it.
#include "relay/document_folder.h"

#include "common/helpers.h"
#include "common/settings_names.h"

std::string DocumentFolder;

std::string SettingsFilePath()
{
    return FixPathDelimiter(DocumentFolder, 0) + settings::k_file_name;
}
