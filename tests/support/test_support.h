// Small helpers shared by the test suites: temporary folders and file I/O.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// Runs the main thread's synchronized calls until done holds; false when it
// does not within the deadline. Call it on the main thread.
bool run_main_thread_until(const std::function<bool()>& done,
    std::chrono::milliseconds deadline = std::chrono::seconds(60));

} // namespace test
