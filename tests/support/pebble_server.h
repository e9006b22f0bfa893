// A real ACME server for the tests: pebble on free loopback ports, with a
// listener certificate and configuration made here. pebble's validation
// (HTTP-01) port is a free port too, and with resolve_to_loopback every name
// pebble validates resolves to 127.0.0.1 through pebble-challtestsrv, so no
// query leaves the machine. While the object lives, CURL_CA_BUNDLE names the
// harness's CA, which the ACME client then trusts.
//
// Create it on a thread that outlives it (the test's main thread): the
// servers are told to stop when the thread that started them ends.
#pragma once

#include "support/scoped_env.h"
#include "support/test_support.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test {

struct PebbleOptions {
    // PEBBLE_WFE_NONCEREJECT: the share of good nonces pebble rejects.
    int nonce_reject_percent = 0;
    // Run pebble-challtestsrv as pebble's DNS, answering 127.0.0.1 for every
    // A query and nothing for AAAA.
    bool resolve_to_loopback = true;
    // More environment for pebble, e.g. {"PEBBLE_AUTHZREUSE", "100"}.
    std::vector<std::pair<std::string, std::string>> environment;
};

class PebbleServer {
public:
    // Starts and waits (up to 60 s) until the directory answers; throws
    // std::runtime_error with pebble's output when it does not.
    explicit PebbleServer(const PebbleOptions& options = {});
    ~PebbleServer();
    PebbleServer(const PebbleServer&) = delete;
    PebbleServer& operator=(const PebbleServer&) = delete;

    // https://localhost:<port>/dir
    std::string directory_url() const;
    int port() const { return m_port; }
    // Where pebble connects for HTTP-01 validation, on 127.0.0.1.
    int http_port() const { return m_http_port; }
    int management_port() const { return m_management_port; }
    // https://localhost:<management port>
    std::string management_url() const;
    // The issuing root and intermediate of this run (management /roots/0 and
    // /intermediates/0), PEM.
    std::string root_pem() const;
    std::string intermediate_pem() const;
    // An HTTPS GET to a management path, e.g. "/roots/0"; throws on failure.
    std::string management_get(const std::string& path) const;

    // The harness CA (what CURL_CA_BUNDLE names), and a certificate and key it
    // signed for localhost, 127.0.0.1 and ::1, for stand-in TLS servers.
    std::string ca_file() const;
    std::string localhost_cert_file() const;
    std::string localhost_key_file() const;

    // pebble's output so far.
    std::string log() const;

    // Stops the servers; safe to call twice.
    void stop();

private:
    void wait_for_directory();

    TempDir m_folder;
    int m_port = 0;
    int m_http_port = 0;
    int m_tls_port = 0;
    int m_management_port = 0;
    int m_dns_port = 0;
    pid_t m_pebble = -1;
    pid_t m_dns = -1;
    // CURL_CA_BUNDLE names pebble's CA while the server lives.
    std::optional<ScopedEnv> m_ca_bundle;
};

} // namespace test
