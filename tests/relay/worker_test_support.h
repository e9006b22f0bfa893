// Shared pieces of the worker, payload and end-to-end tests: a captured log,
// a service folder with settings and PEM files, and signed webhook POSTs.
#pragma once

#include "common/helpers.h"
#include "common/ini_file.h"
#include "platform/os/event_log.h"
#include "support/https_test_client.h"
#include "relay/yrnWhatsAppServer.h"
#include "support/crm_fixture.h"
#include "support/firebird_server.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// Every entry the process logs while the object lives.
class LogCapture {
public:
    LogCapture()
    {
        platform::event_log::set_capture_sink([this](const platform::event_log::Entry& entry) {
            {
                std::lock_guard lock(m_lock);
                m_entries.push_back(entry);
            }
            m_changed.notify_all();
        });
    }
    ~LogCapture() { platform::event_log::set_capture_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::event_log::Entry> entries() const
    {
        std::lock_guard lock(m_lock);
        return m_entries;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_entries.clear();
    }
    // Entries whose message starts with the prefix.
    std::vector<platform::event_log::Entry> starting_with(const std::string& prefix) const
    {
        std::vector<platform::event_log::Entry> found;
        for (const auto& e : entries())
            if (e.message.rfind(prefix, 0) == 0)
                found.push_back(e);
        return found;
    }
    bool wait_for(const std::function<bool(const std::vector<platform::event_log::Entry>&)>& done,
        std::chrono::milliseconds timeout = k_settle_timeout) const
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return done(m_entries); });
    }
    bool wait_for_count(const std::string& prefix, std::size_t count,
        std::chrono::milliseconds timeout = k_settle_timeout) const
    {
        return wait_for(
            [&](const auto& all) {
                return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) {
                    return e.message.rfind(prefix, 0) == 0;
                })) >= count;
            },
            timeout);
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<platform::event_log::Entry> m_entries;
};

// chatrelay.ini of the folder pointing at the CRM, plus extra keys of "Yrn Database".
inline void write_settings(const std::filesystem::path& folder, const CrmDatabase& crm,
    const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    TIniFile ini((folder / "chatrelay.ini").string());
    ini.WriteString("Yrn Database", "Firebird server", crm.server());
    ini.WriteString("Yrn Database", "Firebird User", crm.user());
    ini.WriteString("Yrn Database", "Firebird PWD", ScramblePassword(crm.password()));
    ini.WriteString("Yrn Database", "Yrn CRM Database", crm.file().string());
    for (const auto& [key, value] : extra)
        ini.WriteString("Yrn Database", key, value);
}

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

// The server's PEM set for localhost, as the enrolment tool lays it out.
inline void copy_tls_files(const std::filesystem::path& folder)
{
    for (const char* name : { "cert.pem", "key.pem", "root.pem" })
        std::filesystem::copy_file(data_path(std::string("tls/") + name), folder / name,
            std::filesystem::copy_options::overwrite_existing);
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
