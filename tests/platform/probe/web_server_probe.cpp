// The HTTPS server in a process of its own whose open-file limit is lowered,
// so that a test can run it out of descriptors without running out itself.
//
// usage: web_server_probe <PEM folder> <open files> serve
//   Prints "port <n>", then one line per listener event ("warning: ...",
//   "information: ...", "error: ..."); stops on SIGTERM and exits 0.
// usage: web_server_probe <PEM folder> <open files> serve-few-threads
//   As serve, but once listening, the address space is capped so that only a
//   few more thread stacks fit.
// usage: web_server_probe <PEM folder> <open files> start-sweep
//   Starts the server with 0, 1, 2 ... descriptors to spare; after each start
//   that fails, the port must be free. Exits 0 when it was, and both a failed
//   and a good start were seen.
#include "platform/net/web_socket_server.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void print(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void configure(TCustomWebSocketServer& server, const std::string& pem)
{
    server.SetPort(0);
    server.SetUseSSL(true);
    server.SetCertificateFile(pem + "/cert.pem");
    server.SetCertificateKeyfile(pem + "/key.pem");
    server.SetRootCertificateFile(pem + "/root.pem");
}

// The address space now, from /proc/self/status; 0 when unreadable.
rlim_t address_space()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    std::fclose(status);
    return static_cast<rlim_t>(kib) * 1024;
}

int serve(const std::string& pem, bool few_threads)
{
    // Blocked before any thread exists, so that every thread leaves it to sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    TCustomWebSocketServer server;
    configure(server, pem);
    server.OnListenerLog = [](TCustomWebSocketServer*, TListenerLogLevel level, const std::string& text) {
        const char* name = level == TListenerLogLevel::Error ? "error"
            : level == TListenerLogLevel::Warning            ? "warning"
                                                             : "information";
        print(std::string(name) + ": " + text);
    };
    try {
        server.SetActive(true);
    } catch (const std::exception& e) {
        print(std::string("start failed: ") + e.what());
        return 2;
    }
    if (few_threads) {
        // Room for a few 8 MiB stacks beside what is mapped already.
        const rlim_t room = address_space() + 160 * 1024 * 1024;
        const rlimit limit { room, room };
        if (room == 160 * 1024 * 1024 || setrlimit(RLIMIT_AS, &limit) != 0)
            return 2;
    }
    print("port " + std::to_string(server.BoundPort()));
    int taken = 0;
    sigwait(&stop_signals, &taken);
    server.SetActive(false);
    return 0;
}

// Whether a socket of our own may listen on the port, as the server's would.
bool port_free(int port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool free
        = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

int start_sweep(const std::string& pem)
{
    int port = 0;
    try {
        port = test::free_port();
    } catch (const std::runtime_error&) {
        return 2;
    }
    int failed = 0;
    int started = 0;
    for (int spare = 0; spare <= 40; ++spare) {
        TCustomWebSocketServer server;
        configure(server, pem);
        server.SetPort(port);
        std::vector<int> hogs;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            hogs.push_back(fd);
        for (int i = 0; i < spare && !hogs.empty(); ++i) {
            ::close(hogs.back());
            hogs.pop_back();
        }
        std::string failure;
        try {
            server.SetActive(true);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        for (const int fd : hogs)
            ::close(fd);
        if (failure.empty()) {
            ++started;
            server.SetActive(false);
            continue;
        }
        ++failed;
        if (server.Active() || !port_free(port)) {
            print("spare " + std::to_string(spare) + ": the port stayed taken after: " + failure);
            return 1;
        }
    }
    print("failed " + std::to_string(failed) + ", started " + std::to_string(started));
    return failed > 0 && started > 0 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string pem = argv[1];
    const auto files = static_cast<rlim_t>(std::stoul(argv[2]));
    // The hard limit too: the server raises its soft limit as far as the hard one lets it.
    const rlimit limit { files, files };
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    const std::string mode = argv[3];
    if (mode == "serve" || mode == "serve-few-threads")
        return serve(pem, mode == "serve-few-threads");
    if (mode == "start-sweep")
        return start_sweep(pem);
    return 2;
}
