// Client connections to a server of the test on 127.0.0.1.
#include "support/loopback_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace test {

int connect_loopback(int port, const LoopbackConnect& options)
{
    // Close-on-exec keeps the socket out of programs the tests start. In non-blocking mode the
    // connect itself does not wait.
    const int fd
        = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    // errno is set after close(), so a failing close cannot replace the error being reported.
    const auto failed = [fd](int error) {
        ::close(fd);
        errno = error;
        return -1;
    };
    if (options.io_timeout.count() > 0) {
        // Whole seconds only; a timed-out read or write fails with EAGAIN or EWOULDBLOCK.
        const timeval timeout { static_cast<time_t>(options.io_timeout.count()), 0 };
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0
            || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
            return failed(errno);
    }
    if (!options.source.empty()) {
        sockaddr_in from {};
        from.sin_family = AF_INET;
        // inet_pton returns 0 for a malformed address, which is reported as EINVAL.
        if (::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr) != 1)
            return failed(EINVAL);
        // Port 0 in `from` lets the kernel pick the local port.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return failed(errno);
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In non-blocking mode every connect result is returned with the socket, EINPROGRESS and
    // refusals included; the caller reads the outcome from the socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || options.non_blocking)
        return fd;
    // Only a blocking connect interrupted by a signal reaches this point.
    if (errno != EINTR)
        return failed(errno);
    // The connection goes on after the interruption; its result comes with writability.
    pollfd writable { fd, POLLOUT, 0 };
    // Waits without a time limit: io_timeout does not bound this poll().
    while (::poll(&writable, 1, -1) < 0)
        if (errno != EINTR)
            return failed(errno);
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the connection's result; for example, ECONNREFUSED is returned as errno with
    // -1.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return failed(errno);
    return error == 0 ? fd : failed(error);
}

} // namespace test
