// The service's folder, where "chatrelay.ini" and the PEM files lie: set by
// the service module, which hands it to the worker, and read by the settings
// dialog and its terminal form.
#pragma once

#include <string>

// With a trailing delimiter; empty until set, and when the service manager
// gave no path.
extern std::string DocumentFolder;

// FixPathDelimiter(DocumentFolder, 0) followed by "chatrelay.ini".
std::string SettingsFilePath();
