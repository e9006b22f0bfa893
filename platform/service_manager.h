// The service manager of this port: systemd units in a unit folder. Answers
// what the programs ask of the service manager (a service's command line).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::service_manager {

// Folder of the unit files: $RELAYHUB_UNIT_DIR when set, else /etc/systemd/system.
std::filesystem::path unit_folder();

// The unit file of a service: <unit folder>/<name>.service.
std::filesystem::path unit_path(std::string_view service_name);

// The command line the service manager starts for the service (the ExecStart
// value of its unit), or nothing when the machine is not this one, the unit is
// missing or unreadable, or it names no command.
std::optional<std::string> query_binary_path(std::string_view machine_name, std::string_view service_name);

} // namespace platform::service_manager
