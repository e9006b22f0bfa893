// A small HTTPS client for the server tests: raw request bytes in, the raw
// answer out, then parsed. Blocking calls under one deadline: the
// asynchronous Beast code it once used was the slowest test code to compile.
#pragma once

#include "support/test_support.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct ClientOptions {
    std::string host = "127.0.0.1";
    std::string source; // the client's own address; empty: the system's choice
    bool tls = true;
    bool verify = true; // against root_ca.pem, for the name "localhost"
    int min_tls_version = 0; // e.g. TLS1_1_VERSION with max to offer an old protocol only
    int max_tls_version = 0;
    bool send_nothing = false; // connect (and handshake) only, then wait for the server to close
    bool handshake = true; // false: open TCP only, no TLS handshake
    bool head = false; // the answer has no body whatever its Content-Length says
    std::chrono::milliseconds pause { 0 }; // between the pieces of the request
    std::chrono::milliseconds timeout = k_settle_timeout; // a bound for a hung exchange only
};

struct Exchange {
    bool connected = false;
    bool handshake_done = false;
    std::string error; // the first failure, empty when none
    std::string raw; // every byte received
    bool parsed = false;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::chrono::milliseconds elapsed { 0 };

    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// Sends the pieces in order over one connection and reads until the server closes.
Exchange https_exchange(int port, const std::vector<std::string>& pieces, const ClientOptions& options = {});
Exchange https_exchange(int port, const std::string& request, const ClientOptions& options = {});

// Waits until something accepts TCP connections on the port.
bool wait_listening(int port, std::chrono::milliseconds timeout = k_settle_timeout);

// Shuts down every socket of this process that listens on the port, so that
// accept() fails on it for good, as on a listener that broke; their number.
int break_listeners(int port);

// A request with Host and, when a body is given, its Content-Length.
inline std::string make_request(const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::optional<std::string>& body = std::nullopt)
{
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n";
    if (body)
        text += *body;
    return text;
}

} // namespace test
