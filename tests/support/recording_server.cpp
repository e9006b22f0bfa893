// The platform layer's HTTPS server recording its requests for a test.
#include "support/recording_server.h"

#include "support/test_support.h"

namespace test {

RecordingServer::RecordingServer()
{
    SetPort(0);
    SetUseSSL(true);
    SetCertificateFile(data_path("tls/cert.pem").string());
    SetCertificateKeyfile(data_path("tls/key.pem").string());
    SetRootCertificateFile(data_path("tls/root.pem").string());
}

RecordingServer::~RecordingServer()
{
    // A held request would keep the stop waiting for its connection.
    Release();
    StopServer();
}

std::vector<TIdHTTPRequestInfo> RecordingServer::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RecordingServer::Release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_release.notify_all();
}

std::string RecordingServer::url(const std::string& path) const
{
    return "https://localhost:" + std::to_string(BoundPort()) + path;
}

void RecordingServer::DoHTTPRequest(TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response)
{
    {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(*request);
        if (hold)
            m_release.wait_for(lock, k_settle_timeout, [this] { return m_released; });
    }
    if (handler)
        handler(*request, *response);
}

} // namespace test
