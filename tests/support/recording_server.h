// The HTTPS server of the platform layer on a free loopback port with the
// test PEM set, recording every request that reaches its handler.
#pragma once

#include "platform/net/web_socket_server.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test {

// Not started: the test sets what it needs, then SetActive(true). Requests
// arrive on the server's connection threads.
class RecordingServer : public TCustomWebSocketServer {
public:
    RecordingServer();
    ~RecordingServer() override;
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Answers each request after it is recorded; none: the server's default answer.
    std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> handler;
    // Recorded requests wait for Release before the handler answers them.
    bool hold = false;

    std::vector<TIdHTTPRequestInfo> requests();
    void Release();
    // "https://localhost:<port><path>".
    std::string url(const std::string& path) const;

protected:
    void DoHTTPRequest(TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) override;

private:
    std::mutex m_mutex; // guards m_requests and m_released
    std::condition_variable m_release;
    std::vector<TIdHTTPRequestInfo> m_requests;
    bool m_released = false;
};

} // namespace test
