// The HTTPS client against a loopback TLS server that records what arrives.
#include "acme/acme_http_client.h"
#include "acme/acme_keys.h"
#include "platform/net/web_socket_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

using namespace std::chrono_literals;

class RecordingServer : public TCustomWebSocketServer {
public:
    RecordingServer()
    {
        SetPort(0);
        SetUseSSL(true);
        SetCertificateFile(test::data_path("tls/cert.pem").string());
        SetCertificateKeyfile(test::data_path("tls/key.pem").string());
        SetRootCertificateFile(test::data_path("tls/root.pem").string());
        SetActive(true);
    }
    ~RecordingServer() override
    {
        Release();
        StopServer();
    }

    std::function<void(TIdHTTPResponseInfo&)> answer;
    bool hold = false; // answer only after Release

    std::vector<TIdHTTPRequestInfo> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_release.notify_all();
    }
    std::string url(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(BoundPort()) + path;
    }

protected:
    void DoHTTPRequest(TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) override
    {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(*request);
        if (hold)
            m_release.wait_for(lock, 60s, [this] { return m_released; });
        if (answer)
            answer(*response);
    }

private:
    std::mutex m_mutex; // guards m_requests and m_released
    std::condition_variable m_release;
    std::vector<TIdHTTPRequestInfo> m_requests;
    bool m_released = false;
};

// CURL_CA_BUNDLE names the test CA for the test's length.
class AcmeHttpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv("CURL_CA_BUNDLE"))
            m_old = old;
        ::setenv("CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").c_str(), 1);
    }
    void TearDown() override
    {
        if (m_old)
            ::setenv("CURL_CA_BUNDLE", m_old->c_str(), 1);
        else
            ::unsetenv("CURL_CA_BUNDLE");
    }
    static void SetHeaders(THTTPClient& client)
    {
        client.CustomHeaders = { { "User-Agent", "Yrn.ACME.2" }, { "Accept-Encoding", "identity" },
            { "Content-Type", "application/jose+json" } };
    }
    std::optional<std::string> m_old;
};

std::vector<std::string> HeaderLines(const TIdHTTPRequestInfo& request)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < request.RawHeaders.size()) {
        const std::size_t end = request.RawHeaders.find("\r\n", start);
        lines.push_back(request.RawHeaders.substr(start, end - start));
        start = end == std::string::npos ? request.RawHeaders.size() : end + 2;
    }
    return lines;
}

TEST_F(AcmeHttpClient, EveryRequestCarriesTheThreeHeadersAndNothingThatChangesThem)
{
    RecordingServer server;
    const std::string big(200 * 1024, 'j');
    server.answer = [&](TIdHTTPResponseInfo& response) {
        response.ResponseNo = 201;
        response.Location = "https://localhost/acct/1";
        response.ContentType = "application/json";
        response.ContentText = big;
    };
    THTTPClient client;
    SetHeaders(client);
    const THTTPResponsePtr get = client.Get(server.url("/dir"));
    const THTTPResponsePtr head = client.Head(server.url("/nonce"));
    TPointerStream body(big.data(), big.size());
    const THTTPResponsePtr post = client.Post(server.url("/acct"), body);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const char* methods[] = { "GET", "HEAD", "POST" };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Command, methods[i]);
        std::vector<std::string> ours;
        for (const std::string& line : HeaderLines(requests[i])) {
            EXPECT_EQ(line.find("Expect"), std::string::npos) << line;
            if (!line.starts_with("Host:") && !line.starts_with("Accept:") && !line.starts_with("Content-Length:"))
                ours.push_back(line);
        }
        EXPECT_EQ(ours,
            (std::vector<std::string> {
                "User-Agent: Yrn.ACME.2", "Accept-Encoding: identity", "Content-Type: application/jose+json" }))
            << methods[i];
    }
    ASSERT_TRUE(requests[2].PostStream);
    EXPECT_EQ(*requests[2].PostStream, big);

    for (const THTTPResponsePtr& response : { get, post }) {
        EXPECT_EQ(response->StatusCode, 201);
        EXPECT_EQ(response->Body, big);
        EXPECT_EQ(response->HeaderValue("LOCATION"), "https://localhost/acct/1");
        EXPECT_EQ(response->HeaderValue("location"), "https://localhost/acct/1");
        EXPECT_EQ(response->HeaderValue("Replay-Nonce"), "");
    }
    EXPECT_EQ(head->StatusCode, 201);
    EXPECT_TRUE(head->Body.empty());
}

TEST_F(AcmeHttpClient, TheBodyIsDecodedByItsCharset)
{
    RecordingServer server;
    server.answer = [](TIdHTTPResponseInfo& response) {
        response.ContentType = "application/json";
        response.CharSet = "ISO-8859-1";
        response.ContentText = "{\"detail\":\"é\"}";
    };
    THTTPClient client;
    SetHeaders(client);
    const THTTPResponsePtr response = client.Get(server.url("/dir"));
    EXPECT_EQ(response->Body, "{\"detail\":\"\xE9\"}");
    EXPECT_EQ(response->ContentAsString(), "{\"detail\":\"é\"}");
}

TEST_F(AcmeHttpClient, TransportFailuresRaiseWithCurlsMessage)
{
    THTTPClient client;
    SetHeaders(client);
    {
        RecordingServer server;
        // Without the test CA, the system's store does not vouch for the server.
        ::unsetenv("CURL_CA_BUNDLE");
        EXPECT_THROW(client.Get(server.url("/dir")), EHTTPError);
        ::setenv("CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").c_str(), 1);
        EXPECT_NO_THROW(client.Get(server.url("/dir")));
        // Only HTTPS.
        try {
            client.Get("http://localhost:" + std::to_string(server.BoundPort()) + "/dir");
            ADD_FAILURE() << "plain HTTP was spoken";
        } catch (const EHTTPError& e) {
            EXPECT_NE(std::string(e.what()).find("http"), std::string::npos) << e.what();
        }
    }
    {
        // A server that does not answer in time.
        RecordingServer server;
        server.hold = true;
        client.RequestTimeout = 1s;
        try {
            client.Get(server.url("/dir"));
            ADD_FAILURE() << "no time limit";
        } catch (const EHTTPError& e) {
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        }
    }
}

} // namespace
