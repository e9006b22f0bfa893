// A scripted ACME authority on loopback, for the answers pebble cannot be
// made to give: an authorization without HTTP-01, a wildcard one, an error
// document without "detail", an empty Location, an answer that never comes.
// It checks no signature.
#pragma once

#include "support/loopback_http_server.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace test {

class AcmeStandIn {
public:
    // Serves the directory at /dir, nonces at /nonce (every answer carries
    // one) and a new account at /new-acct (201, Location /acct/1); newOrder
    // is /new-order and revokeCert /revoke, which the test scripts.
    AcmeStandIn();
    // Answers what it still holds, so that its server can end.
    ~AcmeStandIn();
    AcmeStandIn(const AcmeStandIn&) = delete;
    AcmeStandIn& operator=(const AcmeStandIn&) = delete;

    // "https://localhost:PORT"; "{base}" in a scripted reply is replaced by it.
    std::string base() const;
    std::string directory_url() const { return base() + "/dir"; }

    // The reply to METHOD on PATH from now on.
    void set(const std::string& method, const std::string& path, HttpReply reply);
    // METHOD on PATH from now on is recorded and left unanswered while the
    // stand-in lives, as by an authority that has stopped answering. Other
    // requests wait behind it.
    void hold(const std::string& method, const std::string& path);

    // Every request so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // The decoded JWS payloads posted to PATH, in order ("" for a POST-as-GET).
    std::vector<std::string> payloads(const std::string& path) const;

private:
    HttpReply answer(const HttpRequest& request);

    mutable std::mutex m_mutex; // guards m_routes, m_requests, m_held and m_closing
    std::vector<std::pair<std::string, HttpReply>> m_routes; // "METHOD PATH" to reply
    std::vector<HttpRequest> m_requests;
    std::set<std::string> m_held; // "METHOD PATH"
    bool m_closing = false;
    std::condition_variable m_closed;
    LoopbackHttpServer m_server;
};

// The JSON text of the "payload" member of a JWS body, decoded.
std::string jws_payload(const std::string& body);

} // namespace test
