// Temporary folders, file I/O and waits for what settles over time.
#include "support/test_support.h"

#include "platform/os/synchronize.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace test {

TempDir::TempDir()
{
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name already exists, so a collision just draws
    // another random number. After 100 misses it throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("chatrelay-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Owner permissions are added back first, so a folder a test made unreadable can still be
    // removed. Errors go to `ec`, which keeps the destructor from throwing.
    std::filesystem::permissions(
        m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

StandardError::StandardError(const std::filesystem::path* file)
    : m_saved(::dup(STDERR_FILENO))
{
    // Buffered output is flushed first so it reaches the old destination. With no file, descriptor
    // 2 is closed and writes to stderr fail until the destructor.
    std::fflush(stderr);
    if (file) {
        const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    } else {
        ::close(STDERR_FILENO);
    }
}

StandardError::~StandardError()
{
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    // Writes made while descriptor 2 was closed leave stderr's error flag set, which would
    // otherwise persist after the restore.
    std::clearerr(stderr);
}

namespace {

// Port 0 asks the kernel for one of its own range.
int bind_any(int port)
{
    // The socket is closed right after binding, so the port is only known to be free at that
    // moment. getsockname reads back the kernel's choice when port is 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : -1;
}

} // namespace

int free_port()
{
    // The range stays below the kernel's ephemeral range, at most 20000 ports wide and never under
    // 1024. For example, a range start of 32768 gives 12768 to 32767, which outgoing connections
    // do not take. The value 32768 is used when the file cannot be read.
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    const int first = std::max(1024, ephemeral_low - 20000);
    const int last = ephemeral_low - 1;
    if (last - first >= 1000) {
        // Each thread has its own seeded generator, so parallel tests rarely probe the same ports.
        thread_local std::mt19937 random(std::random_device {}());
        std::uniform_int_distribution<int> pick(first, last);
        for (int attempt = 0; attempt < 200; ++attempt)
            if (const int port = bind_any(pick(random)); port > 0)
                return port;
    }
    // This runs when the window is under 1000 ports or all 200 probes failed; it falls back to a
    // port of the kernel's choosing.
    if (const int port = bind_any(0); port > 0)
        return port;
    throw std::runtime_error("no free port");
}

std::string read_file(const std::filesystem::path& path)
{
    // A missing or unreadable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    // The result includes the setuid, setgid and sticky bits along with the permissions, and is 0
    // when stat fails.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last check after the deadline counts a condition that became true during the final sleep.
    return done();
}

int thread_count()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

std::filesystem::path data_path(const std::string& name)
{
    return std::filesystem::path(CHATRELAY_TEST_DATA) / name;
}

// Unlike wait_until, this processes calls posted to the main thread through
// platform::CheckSynchronize while waiting. It returns false at the deadline without a final
// check.
bool run_main_thread_until(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        platform::CheckSynchronize(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace test
