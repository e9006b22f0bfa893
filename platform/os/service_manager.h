// The service manager of this port: systemd units in a unit folder. Answers
// what the programs ask of the service manager (a service's command line) and
// creates and deletes the relay's unit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::service_manager {

// Folder of the unit files: $RELAYHUB_UNIT_DIR when set, else /etc/systemd/system.
std::filesystem::path unit_folder();

// The unit file of a service: <unit folder>/<name>.service.
std::filesystem::path unit_path(std::string_view service_name);

// The command line the service manager starts for the service (the ExecStart
// value of its unit), or nothing when the machine is not this one, the unit is
// missing or unreadable, or it names no command.
std::optional<std::string> query_binary_path(std::string_view machine_name, std::string_view service_name);

// Creates the unit file with the text, failing when it exists already.
// Throws std::system_error (EEXIST when the unit exists) on failure.
void create_unit(std::string_view service_name, const std::string& text);

// Deletes the unit file. Throws std::system_error (ENOENT when it is missing).
void delete_unit(std::string_view service_name);

// True when the unit folder is the system's own and systemd runs this machine,
// so that systemctl has to learn of a change.
bool systemd_manages_unit_folder();

// Runs "systemctl <args...>" and waits for it; its exit code, or -1 when it
// could not be run. Its output is left to the terminal.
int run_systemctl(const std::vector<std::string>& args);

} // namespace platform::service_manager
