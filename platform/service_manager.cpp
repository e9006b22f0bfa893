/*
 * Finds the command line a service starts with by reading its systemd unit file from the unit
 * folder, which an environment variable can move. unit_folder and unit_path build the file name.
 * query_binary_path opens that file and reads it line by line. It notes whether each line lies
 * inside the [Service] section and keeps the last ExecStart value found there.
 */
#include "platform/service_manager.h"

#include <cstdlib>
#include <fstream>

namespace platform::service_manager {
namespace {

// Every byte up to and including a space goes from both ends, so tabs and the '\r' of a CRLF line
// go too.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

std::filesystem::path unit_folder()
{
    // A set but empty variable counts as unset.
    if (const char* dir = std::getenv("RELAYHUB_UNIT_DIR"); dir && *dir)
        return dir;
    return "/etc/systemd/system";
}

std::filesystem::path unit_path(std::string_view service_name)
{
    return unit_folder() / (std::string(service_name) + ".service");
}

std::optional<std::string> query_binary_path(std::string_view machine_name, std::string_view service_name)
{
    // Only the local service manager can be asked.
    if (!machine_name.empty() || service_name.empty()
        || service_name.find('/') != std::string_view::npos)
        return std::nullopt;
    // A name holding '/' was refused above, so the name stays a single file name inside the unit
    // folder.
    std::ifstream in(unit_path(service_name), std::ios::binary);
    if (!in)
        return std::nullopt;

    std::optional<std::string> exec_start;
    bool in_service = false;
    std::string line;
    while (std::getline(in, line)) {
        auto text = trim(line);
        if (text.empty() || text.front() == '#' || text.front() == ';')
            continue;
        if (text.front() == '[') {
            // Any other header ends the [Service] part, so an ExecStart under [Install] or [Unit]
            // is skipped.
            in_service = text == "[Service]";
            continue;
        }
        if (!in_service)
            continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || trim(text.substr(0, eq)) != "ExecStart")
            continue;
        auto value = trim(text.substr(eq + 1));
        // An empty assignment resets the list; the last command wins.
        if (value.empty())
            exec_start.reset();
        else
            exec_start = std::string(value);
    }
    // Only bad() marks a read error; the eof that ends the loop is the normal end.
    if (in.bad())
        return std::nullopt;
    return exec_start;
}

} // namespace platform::service_manager
