// A small HTTP or HTTPS server on 127.0.0.1 for the ACME tests: a scripted
// authority where pebble cannot be made to answer as needed, and the
// HTTP-01 responder on pebble's validation port.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Serves each request with the handler, on one thread of its own, until it
// is destroyed. With `tls` it presents the test certificate for "localhost"
// (tests/data/tls, trusted through root_ca.pem).
class LoopbackHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Port 0 picks a free port.
    LoopbackHttpServer(Handler handler, bool tls, int port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace test
