// Small helpers shared by the test suites: temporary folders and file I/O.
#pragma once

#include <filesystem>
#include <string>

namespace test {

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The folder with a trailing delimiter, as the programs keep their folders.
    std::string folder() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::filesystem::path data_path(const std::string& name);

} // namespace test
