// The webhook server over real TLS on loopback: status by path, the GET
// handshake, the signature check, LastError per request and redelivery.
#include "relay/yrnWhatsAppServer.h"

#include "support/https_test_client.h"
#include "support/test_support.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using test::ClientOptions;
using test::https_exchange;
using test::make_request;

// The HMAC key the fixture server is set up with; a signature made with any other key fails its
// check.
constexpr const char* k_key = "f2a5c0ffee-hmac-key";

// One OnRawMessage call as the handler saw it on entry: the message, the broadcast flag before the
// handler cleared it, and the verdict's LastError.
struct Received {
    std::string message;
    bool broadcast_on_entry = false;
    std::string last_error;
};

// A TLS webhook server set up with verify token "Verify-Me" and k_key. Its handler records each
// call into received under mutex, because requests are handled off the test thread, then passes
// the call on to on_message if one is set.
class WebhookServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::configure_webhook_server(server, "Verify-Me", k_key);
        // The handler checks that the sender is the fixture's server and records broadcast before
        // clearing it. It hands the same verdict to on_message, so a test can set Redeliver on it.
        server.OnRawMessage = [this](TCustomWhatsAppServer* sender, const std::string& message,
                                  bool& broadcast, TWebhookVerdict& verdict) {
            EXPECT_EQ(sender, &server);
            std::lock_guard lock(mutex);
            received.push_back({ message, broadcast, verdict.LastError });
            broadcast = false;
            if (on_message)
                on_message(message, verdict);
        };
    }

    // Activates the server and returns the port it actually bound. Tests that change settings
    // between cases toggle SetActive themselves and read BoundPort again.
    int start()
    {
        server.SetActive(true);
        return server.BoundPort();
    }

    // Returns the recorded calls and empties the list, so each case sees only the events of its
    // own request.
    std::vector<Received> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(received, {});
    }

    // A JSON POST to the target exactly as written, carrying the given X-Hub-Signature-256 value.
    static std::string signed_post(
        const std::string& target, const std::string& body, const std::string& signature)
    {
        return make_request("POST", target,
            { { "Content-Type", "application/json" }, { "X-Hub-Signature-256", signature } }, body);
    }

    TYRNFMCWhatsAppServer server;
    std::mutex mutex; // guards received
    std::vector<Received> received;
    // Optional per-test hook, called by the handler while mutex is held.
    std::function<void(const std::string&, TWebhookVerdict&)> on_message;
};

// A new server: port 8888, TLS on, inactive, with no path name, token, key, certificate or
// handler, and the signature check off.
TEST(WhatsAppServerDefaults, AsCreated)
{
    TYRNFMCWhatsAppServer server;
    EXPECT_EQ(server.Port(), 8888);
    EXPECT_TRUE(server.UseSSL());
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.PathName(), "");
    EXPECT_EQ(server.VerifyToken(), "");
    EXPECT_EQ(server.RefreshKey(), "");
    EXPECT_FALSE(server.FingerPrint());
    EXPECT_EQ(server.CertificateFile(), "");
    EXPECT_FALSE(server.OnRawMessage);
}

TEST(WebhookSignature, KnownDigest)
{
    // RFC 4231 test case 2.
    EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
        "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // 71 characters: the 7-character "sha256=" prefix plus 64 hex digits, even for an empty key
    // and body.
    EXPECT_EQ(webhook_signature("", "").size(), 71u);
}

TEST_F(WebhookServerTest, StatusByPath)
{
    const int port = start();
    const std::string body = "{\"object\":\"whatsapp_business_account\"}";
    const std::string good = webhook_signature(k_key, body);

    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string reason;
        bool event;
    };
    // With the path name "webhook", the leading slash is optional. "/WEBHOOK" reaches the handler
    // but is answered 404 "Not Found". "/other" and "/" never reach it and get "NOT FOUND", so the
    // spelling of the reason shows whether the request was refused before or after the hand-over.
    const std::vector<Case> cases = {
        { "path", signed_post("/webhook", body, good), 200, "OK", true },
        { "path without slash", signed_post("webhook", body, good), 200, "OK", true },
        { "capitals pass the filter, not the path check", signed_post("/WEBHOOK", body, good), 404,
            "Not Found", true },
        { "other path", signed_post("/other", body, good), 404, "NOT FOUND", false },
        { "root filtered out", signed_post("/", body, good), 404, "NOT FOUND", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is its own TLS connection and exchange.
        auto reply = https_exchange(port, c.request);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.body, "");
        // Every answer here, 200 or 404, has an empty body and states Content-Length 0.
        EXPECT_EQ(reply.header("content-length"), "0");
        auto events = take();
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events[0].message, body);
            // Broadcast arrives set; the fixture's handler is what clears it.
            EXPECT_TRUE(events[0].broadcast_on_entry);
            EXPECT_EQ(events[0].last_error, "") << "the signature is good whatever the path";
        }
    }
    // A GET on the path is answered as text/html with the UTF-8 charset.
    auto ok = https_exchange(port, make_request("GET", "/webhook"));
    EXPECT_EQ(ok.header("content-type"), "text/html; charset=UTF-8");
}

// With no path name and the signature check off, "/" is the served path. Unsigned POSTs then pass.
TEST_F(WebhookServerTest, StatusByPathWithoutPathName)
{
    server.SetPathName("");
    server.SetFingerPrint(false);
    const int port = start();

    struct Case {
        std::string request;
        int status;
        std::string location;
        bool event;
    };
    // Targets that do not start with "/", such as a bare query or an absolute URL, get 302 to "/".
    // "/anything" gets 404, but a POST there still reaches the handler, as "/WEBHOOK" does above.
    // GET and HEAD never give an event.
    const std::vector<Case> cases = {
        { make_request("GET", "/"), 200, "", false },
        { make_request("GET", "?hub.challenge=1"), 302, "/", false },
        { make_request("GET", "https://localhost"), 302, "/", false },
        { make_request("GET", "/anything"), 404, "", false },
        { make_request("POST", "/", {}, std::string("{}")), 200, "", true },
        { make_request("POST", "/anything", {}, std::string("{}")), 404, "", true },
        { make_request("HEAD", "/"), 200, "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ClientOptions options;
        // A HEAD reply carries no body, so the client is told not to wait for one.
        options.head = c.request.starts_with("HEAD");
        auto reply = https_exchange(port, c.request, options);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("location"), c.location);
        EXPECT_EQ(take().size(), c.event ? 1u : 0u);
    }
}

// Every handshake reply is 200 text/html; only the body differs. It holds the challenge when the
// token matches exactly, and is empty otherwise.
TEST_F(WebhookServerTest, GetHandshake)
{
    struct Case {
        const char* name;
        std::string verify_token;
        std::string query;
        std::string body;
    };
    // Values are form-decoded before comparing: "+" is a space and %26 is "&". Parameter names
    // match whatever their case, and the first one wins, which gives 42 rather than 7. With an
    // empty configured token, a request that sends no token still gets its challenge back, but
    // with no challenge the body is empty.
    const std::vector<Case> cases = {
        { "match", "Verify-Me", "?hub.mode=subscribe&hub.challenge=1158201444&hub.verify_token=Verify-Me",
            "1158201444" },
        { "letter case differs", "Verify-Me", "?hub.challenge=1158201444&hub.verify_token=verify-me", "" },
        { "wrong token", "Verify-Me", "?hub.challenge=1&hub.verify_token=x", "" },
        { "no token", "Verify-Me", "?hub.challenge=1", "" },
        { "decoded", "a b&c", "?hub.verify_token=a+b%26c&hub.challenge=%C3%A9+1", "\xC3\xA9 1" },
        { "names ignore case, first wins", "t",
            "?HUB.VERIFY_TOKEN=t&hub.verify_token=x&Hub.Challenge=42&hub.challenge=7", "42" },
        { "empty token, none sent", "", "?hub.challenge=99", "99" },
        { "empty token, nothing sent", "", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is stopped while the verify token changes, then started again on a newly
        // bound port.
        server.SetActive(false);
        server.SetVerifyToken(c.verify_token);
        server.SetActive(true);
        auto reply = https_exchange(server.BoundPort(), make_request("GET", "/webhook" + c.query));
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=UTF-8");
    }
    // No GET handshake reaches the handler.
    EXPECT_TRUE(take().empty());
}

TEST_F(WebhookServerTest, SignatureCheck)
{
    const std::string body = "{\"entry\":[]}";
    const std::string good = webhook_signature(k_key, body);
    // Upper-cases every hex digit after the 7-character "sha256=" prefix. The check compares hex
    // case-sensitively, so this copy fails.
    std::string upper = good;
    for (std::size_t i = 7; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));

    struct Case {
        const char* name;
        std::string key;
        bool check;
        std::vector<std::pair<std::string, std::string>> headers;
        bool passes;
    };
    // The digest is found in any header, even with other text around it. A copy cut to 70
    // characters fails. An empty key fails even with its own digest. With the check off, a missing
    // or junk signature passes.
    const std::vector<Case> cases = {
        { "good", k_key, true, { { "X-Hub-Signature-256", good } }, true },
        { "good in any header", k_key, true, { { "X-Whatever", "x " + good + " y" } }, true },
        { "upper-case hex", k_key, true, { { "X-Hub-Signature-256", upper } }, false },
        { "missing", k_key, true, {}, false },
        { "other key", k_key, true, { { "X-Hub-Signature-256", webhook_signature("other", body) } }, false },
        { "truncated", k_key, true, { { "X-Hub-Signature-256", good.substr(0, 70) } }, false },
        { "empty key never validates", "", true, { { "X-Hub-Signature-256", webhook_signature("", body) } },
            false },
        { "check off", k_key, false, {}, true },
        { "check off, empty key", "", false, { { "X-Hub-Signature-256", "sha256=junk" } }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key and the check setting are changed while the server is inactive, then it is
        // started again.
        server.SetActive(false);
        server.SetRefreshKey(c.key);
        server.SetFingerPrint(c.check);
        server.SetActive(true);
        auto headers = c.headers;
        headers.emplace_back("Content-Type", "application/json");
        auto reply = https_exchange(server.BoundPort(), make_request("POST", "/webhook", headers, body));
        ASSERT_TRUE(reply.parsed) << reply.error;
        // A failed check gives 404 "Not Found"; a passed one gives 200 "OK".
        EXPECT_EQ(reply.status, c.passes ? 200 : 404);
        EXPECT_EQ(reply.reason, c.passes ? "OK" : "Not Found");
        EXPECT_EQ(reply.body, "");
        auto events = take();
        ASSERT_EQ(events.size(), 1u) << "the body reaches the handler either way";
        EXPECT_EQ(events[0].message, body);
        if (c.passes) {
            EXPECT_EQ(events[0].last_error, "");
        } else {
            // Rebuilds the raw header block as the failure text shows it: Host first, then the
            // case's headers in order, then Content-Length, each ended by CRLF.
            std::string raw_headers = "Host: localhost\r\n";
            for (const auto& [name, value] : headers)
                raw_headers += name + ": " + value + "\r\n";
            raw_headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            EXPECT_EQ(events[0].last_error,
                "Failed to calcualte sha256 finger print (POS=0)/\rHeaders: " + raw_headers
                    + "\rPay load: " + body);
            // Whenever a key is configured, the digest that would pass must not appear in the
            // text.
            if (!c.key.empty()) {
                EXPECT_EQ(events[0].last_error.find(good), std::string::npos)
                    << "no expected digest in the text";
            }
        }
    }
}

// Anyone can send a failing request: its headers and body are cut in the
// failure text, which names their full lengths; the handler gets the body whole.
TEST_F(WebhookServerTest, FailureTextOfALargeRequestIsCut)
{
    const int port = start();
    // Two-byte characters from an odd offset on: a cut at 2048 bytes would split one.
    std::string body = "{" + std::string(2000, 'a');
    // 2001 ASCII bytes, then 60000 bytes of two-byte pairs, make a 62001-byte body. Each pair
    // starts at an odd offset.
    for (int i = 0; i < 30000; ++i)
        body += "\xC3\xA4";
    // A 3000-byte ASCII header value makes the header block longer than 2048 bytes, so it is cut
    // at exactly 2048.
    const std::string filler(3000, 'h');
    auto reply = https_exchange(port,
        make_request("POST", "/webhook",
            { { "X-Filler", filler }, { "X-Hub-Signature-256", webhook_signature("guess", body) } }, body));
    ASSERT_TRUE(reply.parsed) << reply.error;
    EXPECT_EQ(reply.status, 404);
    auto events = take();
    ASSERT_EQ(events.size(), 1u);
    // The handler still gets the whole body, uncut.
    EXPECT_EQ(events[0].message, body);

    const std::string raw_headers = "Host: localhost\r\nX-Filler: " + filler + "\r\nX-Hub-Signature-256: "
        + webhook_signature("guess", body) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // The pair at offsets 2047–2048 would be split by a 2048-byte cut. Keeping 2047 bytes ends the
    // text right after the pair at 2045–2046.
    const std::size_t body_cut = 2047; // the last whole character before 2048 bytes
    // Each cut part is followed by "... (N bytes)", naming its full length.
    EXPECT_EQ(events[0].last_error,
        "Failed to calcualte sha256 finger print (POS=0)/\rHeaders: " + raw_headers.substr(0, 2048) + "... ("
            + std::to_string(raw_headers.size()) + " bytes)\rPay load: " + body.substr(0, body_cut) + "... ("
            + std::to_string(body.size()) + " bytes)");
}

TEST_F(WebhookServerTest, BodiesAsText)
{
    const int port = start();
    const std::string utf8 = "{\"text\":\"Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC \xF0\x9F\x91\x8D\"}";
    // The signature covers these bytes as sent. In the text handed over, the two invalid bytes are
    // each replaced by the three-byte replacement sequence.
    const std::string invalid = std::string("{\"t\":\"a\xFF\xC3(b\"}");
    const std::string invalid_as_text = "{\"t\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\"}";

    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> message; // none: no event
        int status;
    };
    // A chunked body in chunks of 3 and 4 bytes; the handler gets the joined 7 bytes, which are
    // what was signed.
    const std::string chunked = "POST /webhook HTTP/1.1\r\nHost: localhost\r\nX-Hub-Signature-256: "
        + webhook_signature(k_key, "{\"a\":1}")
        + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n";
    // Only POSTs with a non-form body give an event. POSTs without a body or with a form body,
    // HEAD, and GET with a body all get 200 without one. Method names are case-sensitive, so
    // "post" gets 405.
    const std::vector<Case> cases = {
        { "non-ASCII UTF-8", signed_post("/webhook", utf8, webhook_signature(k_key, utf8)), utf8, 200 },
        { "invalid UTF-8, signed bytes", signed_post("/webhook", invalid, webhook_signature(k_key, invalid)),
            invalid_as_text, 200 },
        { "Content-Length 0", signed_post("/webhook", "", webhook_signature(k_key, "")), std::string(), 200 },
        { "chunked", chunked, std::string("{\"a\":1}"), 200 },
        { "no body", make_request("POST", "/webhook"), std::nullopt, 200 },
        { "form body is no payload",
            make_request("POST", "/webhook", { { "Content-Type", "application/x-www-form-urlencoded" } },
                std::string("a=b")),
            std::nullopt, 200 },
        { "HEAD", make_request("HEAD", "/webhook"), std::nullopt, 200 },
        { "GET with body", make_request("GET", "/webhook", {}, std::string("{}")), std::nullopt, 200 },
        { "lower-case post is no POST", make_request("post", "/webhook", {}, std::string("{}")), std::nullopt,
            405 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.head = c.request.starts_with("HEAD");
        auto reply = https_exchange(port, c.request, options);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
        auto events = take();
        ASSERT_EQ(events.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(events[0].message, *c.message);
            EXPECT_EQ(events[0].last_error, "");
        }
    }
}

TEST_F(WebhookServerTest, ConcurrentRequestsSeeTheirOwnLastError)
{
    const int port = start();
    // Both handlers wait until both are inside, so the requests truly overlap.
    std::mutex gate_mutex;
    std::condition_variable gate;
    int inside = 0;
    std::vector<std::pair<std::string, std::string>> seen;
    // Each handler counts itself in under gate_mutex and waits until both are inside. The wait
    // also ends when the settle timeout passes, and the ASSERT on inside below then reports that
    // the requests did not overlap.
    server.OnRawMessage
        = [&](TCustomWhatsAppServer*, const std::string& message, bool& broadcast, TWebhookVerdict& verdict) {
              broadcast = false;
              std::unique_lock lock(gate_mutex);
              ++inside;
              gate.notify_all();
              gate.wait_for(lock, test::k_settle_timeout, [&] { return inside >= 2; });
              seen.emplace_back(message, verdict.LastError);
          };
    const std::string good_body = "{\"good\":1}";
    const std::string bad_body = "{\"bad\":1}";
    auto good = std::async(std::launch::async, [&] {
        return https_exchange(port, signed_post("/webhook", good_body, webhook_signature(k_key, good_body)));
    });
    auto bad = std::async(std::launch::async, [&] {
        return https_exchange(port, signed_post("/webhook", bad_body, webhook_signature("wrong", bad_body)));
    });
    EXPECT_EQ(good.get().status, 200);
    EXPECT_EQ(bad.get().status, 404);
    ASSERT_EQ(inside, 2) << "the requests did not overlap";
    ASSERT_EQ(seen.size(), 2u);
    // Each request must see its own LastError: empty for the good body, and for the bad one a text
    // naming the bad payload.
    for (const auto& [message, error] : seen) {
        if (message == good_body)
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find("Pay load: " + bad_body), std::string::npos) << error;
    }
}

TEST_F(WebhookServerTest, RedeliveryAnswers500)
{
    const int port = start();
    // Sets Redeliver for any body containing "fail"; every other body keeps the usual answer.
    on_message = [&](const std::string& message, TWebhookVerdict& verdict) {
        if (message.find("fail") != std::string::npos)
            verdict.Redeliver = true;
    };
    const std::string failing = "{\"fail\":true}";
    auto reply = https_exchange(port, signed_post("/webhook", failing, webhook_signature(k_key, failing)));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.reason, "Internal Server Error");
    EXPECT_EQ(reply.body, "");

    // The request on the next connection is answered as usual.
    const std::string fine = "{\"ok\":true}";
    EXPECT_EQ(
        https_exchange(port, signed_post("/webhook", fine, webhook_signature(k_key, fine))).status, 200);
}

TEST_F(WebhookServerTest, UnassignedEventAndBaseClass)
{
    // With no handler assigned, a signed POST still gets 200.
    server.OnRawMessage = nullptr;
    const int port = start();
    const std::string body = "{}";
    EXPECT_EQ(
        https_exchange(port, signed_post("/webhook", body, webhook_signature(k_key, body))).status, 200);

    // The published class without the signature check answers the same paths and handshake.
    TWhatsAppServer plain;
    // Port 0 here; BoundPort then gives the port actually bound.
    plain.SetPort(0);
    plain.SetCertificateFile(test::data_path("tls/cert.pem").string());
    plain.SetCertificateKeyfile(test::data_path("tls/key.pem").string());
    plain.SetVerifyToken("t");
    std::vector<std::string> messages;
    // The published class also passes broadcast as true on entry.
    plain.OnRawMessage
        = [&](TCustomWhatsAppServer*, const std::string& message, bool& broadcast, TWebhookVerdict&) {
              EXPECT_TRUE(broadcast);
              messages.push_back(message);
          };
    plain.SetActive(true);
    // Token "t" matches, so the challenge "5" comes back from "/", with no path name set.
    EXPECT_EQ(
        https_exchange(plain.BoundPort(), make_request("GET", "/?hub.verify_token=t&hub.challenge=5")).body,
        "5");
    EXPECT_EQ(
        https_exchange(plain.BoundPort(), make_request("POST", "/", {}, std::string("{\"x\":1}"))).status,
        200);
    // Only the POST reached the handler; the GET handshake did not.
    EXPECT_EQ(messages, std::vector<std::string> { "{\"x\":1}" });
}

} // namespace
