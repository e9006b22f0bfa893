// A scripted ACME authority on loopback, for the answers pebble cannot be
// made to give: an authorization without HTTP-01, a wildcard one, an error
// document without "detail", an empty Location. It checks no signature.
#pragma once

#include "support/loopback_http_server.h"

#include <mutex>
#include <string>
#include <vector>

namespace test {

class AcmeStandIn {
public:
    // Serves the directory at /dir, nonces at /nonce (every answer carries
    // one) and a new account at /new-acct (201, Location /acct/1); newOrder
    // is /new-order and revokeCert /revoke, which the test scripts.
    AcmeStandIn();

    // "https://localhost:PORT"; "{base}" in a scripted reply is replaced by it.
    std::string base() const;
    std::string directory_url() const { return base() + "/dir"; }

    // The reply to METHOD on PATH from now on.
    void set(const std::string& method, const std::string& path, HttpReply reply);

    // Every request so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // The decoded JWS payloads posted to PATH, in order ("" for a POST-as-GET).
    std::vector<std::string> payloads(const std::string& path) const;

private:
    HttpReply answer(const HttpRequest& request);

    mutable std::mutex m_mutex; // guards m_routes and m_requests
    std::vector<std::pair<std::string, HttpReply>> m_routes; // "METHOD PATH" to reply
    std::vector<HttpRequest> m_requests;
    LoopbackHttpServer m_server;
};

// The JSON text of the "payload" member of a JWS body, decoded.
std::string jws_payload(const std::string& body);

} // namespace test
