// Small helpers shared by the test suites: temporary folders, file I/O and
// waiting for what settles over time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test {

// How long a test waits for something that settles over time (threads ending,
// a connection closing, a log line, a committed row): long enough that only a
// hung test reaches it, whatever the load on the machine.
inline constexpr int k_settle_timeout_ms = 60000; // for Qt's waits and QTRY_*_WITH_TIMEOUT
inline constexpr std::chrono::milliseconds k_settle_timeout { k_settle_timeout_ms };

// Whether this build runs under AddressSanitizer or ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif
#else
inline constexpr bool k_sanitized = false;
#endif

// Polls `done` until it holds or the timeout has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = k_settle_timeout);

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

// Threads of this process now, from /proc/self/status; -1 when unreadable.
int thread_count();

// A port that was free on every IPv4 address a moment ago, below the kernel's
// range for outgoing connections: a client socket of a test running beside
// may take any port of that range, and the server's bind would then fail.
int free_port();

// Standard error of this process in a file (nullptr: closed) while the object lives.
class StandardError {
public:
    explicit StandardError(const std::filesystem::path* file);
    ~StandardError();
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;

private:
    int m_saved;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The permission bits of a file (07777); 0 when it cannot be had.
unsigned mode_of(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);
std::filesystem::path data_path(const std::string& name);

// Runs the main thread's synchronized calls until done holds; false when it
// does not within the deadline. Call it on the main thread.
bool run_main_thread_until(
    const std::function<bool()>& done, std::chrono::milliseconds deadline = k_settle_timeout);

} // namespace test
