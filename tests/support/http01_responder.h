// Answers the authority's HTTP-01 requests on its validation port, in place
// of the enrolment tool's challenge server: plain HTTP, the content given
// for each token under "/.well-known/acme-challenge/".
#pragma once

#include "support/loopback_http_server.h"

#include <map>
#include <mutex>
#include <string>

namespace test {

class Http01Responder {
public:
    // Port 0 picks a free port (then give port() to the authority).
    explicit Http01Responder(int port = 0);

    int port() const { return m_server.port(); }

    // Serves `content` for the token from now on.
    void serve(const std::string& token, const std::string& content);
    // How many requests for the token arrived.
    int hits(const std::string& token) const;

private:
    mutable std::mutex m_mutex; // guards m_content and m_hits
    std::map<std::string, std::string> m_content;
    std::map<std::string, int> m_hits;
    LoopbackHttpServer m_server;
};

} // namespace test
