// The HTTPS client against a loopback TLS server that records what arrives.
#include "acme/acme_http_client.h"
#include "acme/acme_keys.h"
#include "support/expect_throw.h"
#include "support/recording_server.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;

// CURL_CA_BUNDLE names the test CA for the test's length.
class AcmeHttpClient : public ::testing::Test {
protected:
    static void SetHeaders(THTTPClient& client)
    {
        client.CustomHeaders = { { "User-Agent", "Yrn.ACME.2" }, { "Accept-Encoding", "identity" },
            { "Content-Type", "application/jose+json" } };
    }
    test::ScopedEnv m_ca_bundle { "CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").string() };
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
    test::RecordingServer server;
    server.SetActive(true);
    const std::string big(200 * 1024, 'j');
    server.handler = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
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
            if (!line.starts_with("Host:") && !line.starts_with("Accept:")
                && !line.starts_with("Content-Length:"))
                ours.push_back(line);
        }
        EXPECT_EQ(ours,
            (std::vector<std::string> { "User-Agent: Yrn.ACME.2", "Accept-Encoding: identity",
                "Content-Type: application/jose+json" }))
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
    test::RecordingServer server;
    server.SetActive(true);
    server.handler = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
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
        test::RecordingServer server;
        server.SetActive(true);
        // Without the test CA, the system's store does not vouch for the server.
        m_ca_bundle.set(std::nullopt);
        EXPECT_THROW(client.Get(server.url("/dir")), EHTTPError);
        m_ca_bundle.set(test::data_path("tls/root_ca.pem").string());
        EXPECT_NO_THROW(client.Get(server.url("/dir")));
        // Only HTTPS.
        EXPECT_THROW_MSG(client.Get("http://localhost:" + std::to_string(server.BoundPort()) + "/dir"),
            EHTTPError, test::HasSubstr("http"))
            << "plain HTTP was spoken";
    }
    {
        // A server that does not answer in time.
        test::RecordingServer server;
        server.SetActive(true);
        server.hold = true;
        client.RequestTimeout = 1s;
        EXPECT_THROW_MSG(client.Get(server.url("/dir")), EHTTPError, test::HasSubstr("timed out"))
            << "no time limit";
    }
}

} // namespace
