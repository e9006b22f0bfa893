// Client connections to a server of the test on 127.0.0.1.
#pragma once

#include <chrono>
#include <string>

namespace test {

// How connect_loopback connects.
struct LoopbackConnect {
    // The local address bound first (e.g. "127.0.1.7"), so that the server
    // sees the connection come from it; empty: the kernel's choice.
    std::string source;
    // Returns once the connect has started; what became of it shows on the socket.
    bool non_blocking = false;
    // SO_RCVTIMEO and SO_SNDTIMEO, set before connecting; zero: none.
    std::chrono::seconds io_timeout { 0 };
};

// A TCP socket (close-on-exec) connected to 127.0.0.1:`port`; -1 with errno
// set when that failed. A signal that interrupts the connect does not end it.
int connect_loopback(int port, const LoopbackConnect& options = {});

} // namespace test
