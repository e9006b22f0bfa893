// The program file and its folder, as the program was started.
#include "enrol/program_file.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace {

std::string g_program_file;

// The executable as the kernel reports it; empty when the link cannot be read.
std::string running_image()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

std::string on_path(std::string_view name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    // Each PATH folder is tried in order, and an empty element means the current folder. With PATH
    // "/usr/bin::/bin", /usr/bin/name, ./name and /bin/name are checked, and the first executable
    // one wins.
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::absolute(candidate).lexically_normal().string();
    }
    return {};
}

} // namespace

void SetProgramFile(const char* argv0)
{
    const std::string_view name = argv0 ? argv0 : "";
    std::string file;
    // A name with a slash, such as "./certfetch", is made absolute against the working folder;
    // when that fails, or PATH has no match, the running image is used.
    if (name.find('/') != std::string_view::npos) {
        std::error_code error;
        file = std::filesystem::absolute(std::filesystem::path(name), error).lexically_normal().string();
    } else if (!name.empty()) {
        file = on_path(name);
    }
    g_program_file = file.empty() ? running_image() : file;
}

const std::string& ProgramFile()
{
    // Falls back to the running image when SetProgramFile was never called or found nothing.
    if (g_program_file.empty())
        g_program_file = running_image();
    return g_program_file;
}
