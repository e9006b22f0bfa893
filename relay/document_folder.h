// The service's folder, where "chatrelay.ini" and the PEM files lie: set by
// the service module, read by the settings dialog, its terminal form and the worker.
#pragma once

#include <string>

// With a trailing delimiter; empty until set, and when the service manager
// gave no path.
extern std::string DocumentFolder;

// FixPathDelimiter(DocumentFolder, 0) followed by "chatrelay.ini".
std::string SettingsFilePath();
