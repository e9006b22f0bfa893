// The service manager on systemd: unit files, their command line, systemctl.
#include "platform/os/service_manager.h"

#include "util/fd.h"
#include "util/text.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

// Passed to posix_spawnp so that systemctl inherits this process's environment.
extern char** environ;

namespace platform::service_manager {

std::filesystem::path unit_folder()
{
    // A non-empty RELAYHUB_UNIT_DIR redirects every unit file; an empty value counts as unset.
    if (const char* dir = std::getenv("RELAYHUB_UNIT_DIR"); dir && *dir)
        return dir;
    return "/etc/systemd/system";
}

// For example, "Relay" gives /etc/systemd/system/Relay.service.
std::filesystem::path unit_path(std::string_view service_name)
{
    return unit_folder() / (std::string(service_name) + ".service");
}

std::optional<std::string> query_binary_path(std::string_view machine_name, std::string_view service_name)
{
    // Only the local service manager can be asked.
    if (!machine_name.empty() || service_name.empty() || service_name.find('/') != std::string_view::npos)
        return std::nullopt;
    std::ifstream in(unit_path(service_name), std::ios::binary);
    if (!in)
        return std::nullopt;

    // Reads the unit in systemd's ini style: blank lines and "#" or ";" comments are skipped, a
    // "[...]" line switches the section, and only ExecStart keys inside [Service] count.
    std::optional<std::string> exec_start;
    bool in_service = false;
    std::string line;
    while (std::getline(in, line)) {
        auto text = util::trim_blanks(line);
        if (text.empty() || text.front() == '#' || text.front() == ';')
            continue;
        if (text.front() == '[') {
            in_service = text == "[Service]";
            continue;
        }
        if (!in_service)
            continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || util::trim_blanks(text.substr(0, eq)) != "ExecStart")
            continue;
        auto value = util::trim_blanks(text.substr(eq + 1));
        // An empty assignment resets the list; the last command wins.
        if (value.empty())
            exec_start.reset();
        else
            exec_start = std::string(value);
    }
    // A read error gives no result, and so does a unit without any ExecStart.
    if (in.bad())
        return std::nullopt;
    return exec_start;
}

void create_unit(std::string_view service_name, const std::string& text)
{
    if (service_name.empty() || service_name.find('/') != std::string_view::npos)
        throw std::system_error(EINVAL, std::generic_category());
    const auto path = unit_path(service_name);
    // O_EXCL makes the check for an existing unit and its creation one step.
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd)
        throw std::system_error(errno, std::generic_category());
    std::size_t written = 0;
    int error = 0;
    // Partial writes continue from where they stopped, and EINTR retries the same write.
    while (written < text.size()) {
        const auto n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // A failed close also counts, since write errors can first show up there.
    if (!fd.close() && error == 0)
        error = errno;
    // The partial file is removed so that a later install does not fail with EEXIST on it.
    if (error != 0) {
        ::unlink(path.c_str());
        throw std::system_error(error, std::generic_category());
    }
}

void delete_unit(std::string_view service_name)
{
    if (service_name.empty() || service_name.find('/') != std::string_view::npos)
        throw std::system_error(EINVAL, std::generic_category());
    // errno passes through, so ENOENT becomes the "does not exist" message through reason_of in
    // the caller.
    if (::unlink(unit_path(service_name).c_str()) != 0)
        throw std::system_error(errno, std::generic_category());
}

bool systemd_manages_unit_folder()
{
    std::error_code ec;
    // equivalent compares the actual files, so a symlink to /etc/systemd/system or a path with a
    // trailing slash still matches; a missing folder sets ec and gives false.
    if (!std::filesystem::equivalent(unit_folder(), "/etc/systemd/system", ec))
        return false;
    // sd_booted is positive only when the system was booted with systemd.
    if (::sd_booted() <= 0)
        return false;
    return ::access("/usr/bin/systemctl", X_OK) == 0 || ::access("/bin/systemctl", X_OK) == 0;
}

int run_systemctl(const std::vector<std::string>& args)
{
    std::vector<std::string> words { "systemctl" };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings in words, which outlive the spawn.
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH; -1 means the spawn, the wait or the child's normal exit failed,
    // which keeps it apart from systemctl's own exit codes.
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A wait interrupted by a signal is restarted.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace platform::service_manager
