// Shared pieces of the worker, payload and end-to-end tests: a service
// folder with PEM files, and signed webhook POSTs.
#pragma once

#include "common/helpers.h"
#include "common/ini_file.h"
#include "relay/yrnWhatsAppServer.h"
#include "support/crm_fixture.h"
#include "support/firebird_server.h"
#include "support/https_test_client.h"
#include "support/log_capture.h"
#include "support/settings_file.h"
#include "support/test_support.h"
#include "support/worker_with_crm.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace test {

// The webhook server on a free port with the test PEM set, path "webhook"
// and signature checks on, as the worker sets it up.
inline void configure_webhook_server(
    TYRNFMCWhatsAppServer& server, const std::string& verify_token, const std::string& refresh_key)
{
    server.SetPort(0);
    server.SetCertificateFile(data_path("tls/cert.pem").string());
    server.SetCertificateKeyfile(data_path("tls/key.pem").string());
    server.SetRootCertificateFile(data_path("tls/root.pem").string());
    server.SetPathName("webhook");
    server.SetVerifyToken(verify_token);
    server.SetRefreshKey(refresh_key);
    server.SetFingerPrint(true);
}

inline std::string payload(const std::string& name)
{
    return read_file(data_path("payloads/" + name));
}

inline Exchange post_webhook(
    int port, const std::string& body, const std::string& key, const std::string& path = "/webhook")
{
    return https_exchange(port,
        make_request("POST", path,
            { { "Content-Type", "application/json" },
                { "X-Hub-Signature-256", webhook_signature(key, body) } },
            body));
}

// "YYYY-MM-DD HH:MM:SS" of Unix seconds in local time, as the fixture reads timestamps.
inline std::string local_time_text(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace test
