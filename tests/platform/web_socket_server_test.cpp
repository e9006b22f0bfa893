// The HTTPS server over real TLS connections on loopback: request fields,
// path filter, dispatch, limits, start failures and stop.
#include "platform/net/web_socket_server.h"

#include "support/child_process.h"
#include "support/expect_throw.h"
#include "support/https_test_client.h"
#include "support/loopback_connect.h"
#include "support/recording_server.h"
#include "support/test_support.h"

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::ClientOptions;
using test::https_exchange;
using test::make_request;
using test::RecordingServer;

// Password of the encrypted test key key_encrypted.pem; only the right value lets it load.
constexpr const char* k_key_password = "tls-test-password";

// Each case sends one raw request and compares what the handler was given. Percent escapes are
// decoded in the path and the query, and '+' becomes a blank in query values. Duplicate names are
// kept in order, and a bare name gets an empty value. A body with length 0 gives an empty string,
// while no body gives nullopt. Chunks of 5 and 6 bytes join into the 11-byte "hello world". A form
// body is added to the query parameters instead of PostStream. Malformed escapes stay as they
// were.
TEST(WebSocketServer, RequestFieldsAsTheHandlerSeesThem)
{
    RecordingServer server;
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const int port = server.BoundPort();
    ASSERT_GT(port, 0);

    struct Case {
        const char* name;
        std::string request;
        std::string command;
        std::string document;
        std::optional<std::string> post_stream;
        std::vector<std::pair<std::string, std::string>> params;
    };
    const std::vector<Case> cases = {
        { "query decoded", make_request("GET", "/a%20b/c?x=1&Name=J%C3%BCrgen+M&name=second&flag"), "GET",
            "/a b/c", std::nullopt,
            { { "x", "1" }, { "Name", "J\xC3\xBCrgen M" }, { "name", "second" }, { "flag", "" } } },
        { "post with length",
            make_request(
                "POST", "/hook", { { "Content-Type", "application/json" } }, std::string("{\"a\":1}")),
            "POST", "/hook", std::string("{\"a\":1}"), {} },
        { "content-length 0", make_request("POST", "/hook", {}, std::string()), "POST", "/hook",
            std::string(), {} },
        { "no body", make_request("POST", "/hook"), "POST", "/hook", std::nullopt, {} },
        { "chunked",
            "POST /hook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
            "world\r\n0\r\n\r\n",
            "POST", "/hook", std::string("hello world"), {} },
        { "form body becomes params",
            make_request("POST", "/hook?q=1",
                { { "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8" } },
                std::string("a=%41&b=c+d")),
            "POST", "/hook", std::nullopt, { { "q", "1" }, { "a", "A" }, { "b", "c d" } } },
        { "invalid percent kept", make_request("GET", "/x%zz%4"), "GET", "/x%zz%4", std::nullopt, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count before each exchange lets the case check that exactly one new request was
        // recorded.
        const auto before = server.requests().size();
        auto reply = https_exchange(port, c.request);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 200);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& seen = requests.back();
        EXPECT_EQ(seen.Command, c.command);
        EXPECT_EQ(seen.Document, c.document);
        EXPECT_EQ(seen.PostStream, c.post_stream);
        EXPECT_EQ(seen.Params, c.params);
    }

    // front() is the first case. "NAME" matches "Name" and not the later "name", which shows the
    // lookup ignores case and returns the first match. A missing name gives an empty string.
    const auto all = server.requests();
    const auto& query = all.front();
    EXPECT_EQ(query.Param("NAME"), "J\xC3\xBCrgen M") << "case-insensitive, first wins";
    EXPECT_TRUE(query.HasParam("flag"));
    EXPECT_FALSE(query.HasParam("absent"));
    EXPECT_EQ(query.Param("absent"), "");
}

// Header names keep their spelling and order. The blanks around a value are trimmed: "  sha256=ab
// " arrives as "sha256=ab".
TEST(WebSocketServer, RawHeadersKeepOrderAndSpelling)
{
    RecordingServer server;
    server.SetActive(true);
    auto reply = https_exchange(server.BoundPort(),
        "GET / HTTP/1.1\r\nHost: localhost\r\nX-Hub-Signature-256:  sha256=ab \r\nx-lower: v\r\n\r\n");
    ASSERT_EQ(reply.status, 200) << reply.error;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].RawHeaders,
        "Host: localhost\r\nX-Hub-Signature-256: sha256=ab\r\nx-lower: v\r\n");
}

// The handler copies wanted into the response, and wanted is set before each exchange.
// Content-Type gains "; charset=" when a charset is given. The latin-1 case converts the 5-byte
// UTF-8 body to 3 bytes, and Content-Length counts the bytes actually sent. 302 gets the reason
// "Moved Temporarily", and a given ResponseText replaces the default. A HEAD reply keeps the
// length of its body but sends none of it. Every answer carries "Connection: close".
TEST(WebSocketServer, ResponseFieldsAreSent)
{
    RecordingServer server;
    TIdHTTPResponseInfo wanted;
    server.handler = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) { response = wanted; };
    server.SetActive(true);
    const int port = server.BoundPort();

    struct Case {
        const char* name;
        TIdHTTPResponseInfo response;
        std::string method;
        int status;
        std::string reason;
        std::string content_type;
        std::string content_length;
        std::string body;
        std::string location;
    };
    auto info = [](int no, std::string text, std::string type, std::string charset, std::string location,
                    std::string body) {
        TIdHTTPResponseInfo r;
        r.ResponseNo = no;
        r.ResponseText = std::move(text);
        r.ContentType = std::move(type);
        r.CharSet = std::move(charset);
        r.Location = std::move(location);
        r.ContentText = std::move(body);
        return r;
    };
    const std::vector<Case> cases = {
        { "empty 200", info(200, "", "", "", "", ""), "GET", 200, "OK", "", "0", "", "" },
        { "utf-8 body", info(200, "", "text/html", "UTF-8", "", "\xC3\xA9t\xC3\xA9"), "GET", 200, "OK",
            "text/html; charset=UTF-8", "5", "\xC3\xA9t\xC3\xA9", "" },
        { "latin-1 body", info(200, "", "text/plain", "ISO-8859-1", "", "\xC3\xA9t\xC3\xA9"), "GET", 200,
            "OK", "text/plain; charset=ISO-8859-1", "3", "\xE9t\xE9", "" },
        { "redirect", info(302, "", "", "", "/", ""), "GET", 302, "Moved Temporarily", "", "0", "", "/" },
        { "own reason", info(404, "Not Found", "", "", "", ""), "GET", 404, "Not Found", "", "0", "", "" },
        { "head has length, no body", info(200, "", "text/html", "UTF-8", "", "abc"), "HEAD", 200, "OK",
            "text/html; charset=UTF-8", "3", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wanted = c.response;
        ClientOptions options;
        options.head = c.method == "HEAD";
        auto reply = https_exchange(port, make_request(c.method, "/"), options);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        EXPECT_EQ(reply.header("content-length"), c.content_length);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.header("location"), c.location);
        EXPECT_EQ(reply.body, c.body);
        if (options.head) {
            EXPECT_TRUE(reply.raw.ends_with("\r\n\r\n")) << "no body bytes after the header of a HEAD answer";
        }
    }
}

// With the path name "webhook", the leading slash is optional, case is ignored, the query is
// dropped and an absolute URI matches. A trailing slash or a percent-escaped spelling gets 404.
// Only GET, POST and HEAD pass, spelled exactly, and others get 405 with an Allow header. A
// WebSocket upgrade and "Connection: keep-alive, Upgrade" get 400, while "Connection: upgrade"
// reaches the handler. No refused request is recorded.
TEST(WebSocketServer, PathFilterMethodsAndUpgrades)
{
    RecordingServer server;
    server.SetPathName("webhook");
    server.SetActive(true);
    const int port = server.BoundPort();

    struct Case {
        std::string request;
        int status;
        std::string reason;
        bool reaches_handler;
    };
    const std::vector<Case> cases = {
        { make_request("GET", "/webhook"), 200, "OK", true },
        { make_request("GET", "webhook"), 200, "OK", true },
        { make_request("POST", "/WebHook?x=1", {}, std::string("{}")), 200, "OK", true },
        { make_request("HEAD", "/webhook"), 200, "OK", true },
        { make_request("GET", "https://example.org/webhook?a=b"), 200, "OK", true },
        { make_request("GET", "/"), 404, "NOT FOUND", false },
        { make_request("GET", "/webhook/"), 404, "NOT FOUND", false },
        { make_request("GET", "/%77ebhook"), 404, "NOT FOUND", false },
        { make_request("PUT", "/webhook", {}, std::string("x")), 405, "Method Not Allowed", false },
        { make_request("DELETE", "/webhook"), 405, "Method Not Allowed", false },
        { make_request("OPTIONS", "/webhook"), 405, "Method Not Allowed", false },
        { make_request("get", "/webhook"), 405, "Method Not Allowed", false },
        { make_request("GET", "/webhook",
              { { "Connection", "Upgrade" }, { "Upgrade", "websocket" }, { "Sec-WebSocket-Version", "13" },
                  { "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==" } }),
            400, "Bad Request", false },
        { make_request("GET", "/webhook", { { "Connection", "keep-alive, Upgrade" } }), 400, "Bad Request",
            false },
        { make_request("GET", "/webhook", { { "Connection", "upgrade" } }), 200, "OK", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto before = server.requests().size();
        ClientOptions options;
        options.head = c.request.starts_with("HEAD");
        auto reply = https_exchange(port, c.request, options);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_TRUE(reply.has_header("content-length"));
        EXPECT_EQ(server.requests().size(), before + (c.reaches_handler ? 1 : 0));
    }
    EXPECT_EQ(https_exchange(port, make_request("PUT", "/webhook")).header("allow"), "GET, POST, HEAD");
}

// With a 4096-byte header limit, a 5000-byte header gets 431. Content-Length 65537, one past the
// 65536 body limit, is refused from the header alone. Twenty chunks of 0x1000 bytes come to 81920,
// which is over the limit. Conflicting or duplicate framing gets 400. None of these reaches the
// handler, and every answer closes the connection.
TEST(WebSocketServer, MalformedAndOversizedRequestsAreRefused)
{
    RecordingServer server;
    WebServerLimits limits = server.Limits();
    limits.header_limit = 4096;
    limits.body_limit = 64 * 1024;
    server.SetLimits(limits);
    server.SetActive(true);
    const int port = server.BoundPort();

    const std::string big_body(limits.body_limit + 1, 'x');
    std::string big_chunked = "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i)
        big_chunked += "1000\r\n" + std::string(0x1000, 'y') + "\r\n";
    big_chunked += "0\r\n\r\n";

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        { "header too big", make_request("GET", "/", { { "X-Filler", std::string(5000, 'a') } }), 431 },
        { "body too big, announced", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65537\r\n\r\n",
            413 },
        { "body too big, sent", make_request("POST", "/", {}, big_body), 413 },
        { "chunked body too big", big_chunked, 413 },
        { "length and chunked",
            "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: "
            "chunked\r\n\r\n0\r\n\r\n",
            400 },
        { "chunked and length",
            "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: "
            "3\r\n\r\n0\r\n\r\n",
            400 },
        { "coding not ending in chunked",
            "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
            400 },
        { "two lengths",
            "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400 },
        { "garbage", "HELLO\r\n\r\n", 400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = https_exchange(port, c.request);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("connection"), "close");
    }
    EXPECT_TRUE(server.requests().empty());

    // The limit itself still passes.
    auto at_limit = https_exchange(port, make_request("POST", "/", {}, std::string(limits.body_limit, 'z')));
    EXPECT_EQ(at_limit.status, 200) << at_limit.error;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].PostStream->size(), limits.body_limit);

    // Expect: 100-continue gets its interim answer before the body is sent.
    auto continued = https_exchange(
        port, make_request("POST", "/", { { "Expect", "100-continue" } }, std::string("abc")));
    EXPECT_TRUE(continued.raw.starts_with("HTTP/1.1 100 Continue\r\n")) << continued.raw;
    EXPECT_EQ(continued.status, 200);
}

// Each client stalls at a different stage. The server must end each connection itself within the
// 800 ms request timeout plus 4 s of slack, and no request may reach the handler.
TEST(WebSocketServer, SlowClientsAreCutOff)
{
    RecordingServer server;
    WebServerLimits limits = server.Limits();
    limits.handshake_timeout = 400ms;
    limits.header_timeout = 400ms;
    limits.request_timeout = 800ms;
    server.SetLimits(limits);
    server.SetActive(true);
    const int port = server.BoundPort();

    struct Case {
        const char* name;
        ClientOptions options;
        std::vector<std::string> pieces;
    };
    ClientOptions no_handshake;
    no_handshake.handshake = false;
    no_handshake.send_nothing = true;
    ClientOptions idle;
    idle.send_nothing = true;
    ClientOptions dripping;
    dripping.pause = 150ms;
    std::vector<std::string> drip_header;
    // Longer than the timeouts with plenty to spare, so that a cut by the
    // header deadline stands apart from one after the last piece.
    for (int i = 0; i < 40; ++i)
        drip_header.emplace_back(i == 0 ? "GET / HTTP/1.1\r\n" : "X-A: b\r\n");
    // Declares a 10-byte body but sends only "abc", so the body never completes.
    std::vector<std::string> stalled_body
        = { "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc" };
    ClientOptions stalled;
    stalled.send_nothing = false;

    const std::vector<Case> cases = {
        { "no TLS handshake", no_handshake, {} },
        { "no request", idle, {} },
        { "header sent slowly", dripping, drip_header },
        { "body stalls", stalled, stalled_body },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = https_exchange(port, c.pieces, c.options);
        EXPECT_TRUE(reply.connected);
        EXPECT_NE(reply.error, "timeout") << "the server must close the connection";
        EXPECT_LT(reply.elapsed, limits.request_timeout + 4s);
        EXPECT_FALSE(reply.parsed) << reply.raw;
    }
    EXPECT_TRUE(server.requests().empty());
}

// A body earns time as it arrives: a large one sent at a fair pace finishes
// after the base deadline, a trickle declaring the same length does not buy
// the time that length would grant.
TEST(WebSocketServer, BodyEarnsItsTimeAsItArrives)
{
    RecordingServer server;
    WebServerLimits limits = server.Limits();
    limits.header_timeout = 1s;
    limits.request_timeout = 1s;
    limits.body_time_per_64k = 1s;
    server.SetLimits(limits);
    std::mutex mutex;
    std::vector<std::string> warnings; // guarded by mutex
    server.OnConnectionWarning = [&](TCustomWebSocketServer*, const std::string& text) {
        std::lock_guard lock(mutex);
        warnings.push_back(text);
    };
    server.SetActive(true);
    const int port = server.BoundPort();

    const std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 262144\r\n\r\n";
    ClientOptions paced;
    paced.pause = 400ms; // the last of four 64 KiB pieces comes 1.6 s after the headers
    std::vector<std::string> pieces { head };
    for (int i = 0; i < 4; ++i)
        pieces.emplace_back(64 * 1024, 'p');
    auto fair = https_exchange(port, pieces, paced);
    ASSERT_TRUE(fair.parsed) << fair.error;
    EXPECT_EQ(fair.status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].PostStream->size(), 262144u);

    ClientOptions trickle;
    trickle.pause = 100ms;
    std::vector<std::string> bytes { head };
    for (int i = 0; i < 600; ++i)
        bytes.emplace_back(1, 't');
    auto cut = https_exchange(port, bytes, trickle);
    EXPECT_FALSE(cut.parsed) << cut.raw;
    EXPECT_EQ(server.requests().size(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(warnings,
        std::vector<std::string> {
            "Connection from 127.0.0.1 closed: request of 262144 bytes not complete within 2 s." });
}

// One address holds no more than its share of the connections; others, and
// IPv6 clients, still get in.
TEST(WebSocketServer, CapPerAddressLeavesRoomForOthers)
{
    RecordingServer server;
    WebServerLimits limits = server.Limits();
    limits.handshake_timeout = 60s; // the stop, not a deadline, ends the idle ones
    limits.header_timeout = 60s;
    limits.request_timeout = 60s;
    limits.max_connections_per_address = 2;
    server.SetLimits(limits);
    server.SetActive(true);
    const int port = server.BoundPort();

    ClientOptions idle;
    idle.send_nothing = true;
    idle.timeout = 120s;
    // Each held client opens a TLS connection and sends nothing; the 120 s client timeout outlasts
    // the server's timeouts.
    auto hold = [&] {
        return std::async(
            std::launch::async, [&] { return https_exchange(port, std::vector<std::string> {}, idle); });
    };
    decltype(hold()) held[] = { hold(), hold() };
    // Once both are taken, a third from the same address is closed at once. A
    // probe may take a slot before an idle client does; that client is then
    // refused and starts again.
    EXPECT_TRUE(test::wait_until([&] {
        for (auto& f : held)
            if (f.wait_for(0s) == std::future_status::ready)
                f = hold();
        // A probe from the same address that gets no parsed answer shows the cap has closed it at
        // once.
        return !https_exchange(port, make_request("GET", "/")).parsed;
    })) << "the cap per address never refused";

    ClientOptions other;
    other.source = "127.0.0.2";
    EXPECT_EQ(https_exchange(port, make_request("GET", "/"), other).status, 200);
    ClientOptions v6;
    v6.host = "::1";
    EXPECT_EQ(https_exchange(port, make_request("GET", "/"), v6).status, 200);

    server.SetActive(false);
    // The stop closes the held connections, so none of them has a parsed answer.
    for (auto& f : held)
        EXPECT_FALSE(f.get().parsed);
}

TEST(WebSocketServer, TlsProtocolChainAndAddresses)
{
    RecordingServer server;
    server.SetActive(true);
    const int port = server.BoundPort();

    // The chain verifies against the root for the name "localhost": leaf first, intermediate after it.
    for (const char* host : { "127.0.0.1", "::1" }) {
        SCOPED_TRACE(host);
        ClientOptions options;
        options.host = host;
        auto reply = https_exchange(port, make_request("GET", "/"), options);
        EXPECT_TRUE(reply.handshake_done) << reply.error;
        EXPECT_EQ(reply.status, 200);
    }

    for (int version : { TLS1_VERSION, TLS1_1_VERSION }) {
        ClientOptions old;
        old.verify = false;
        old.min_tls_version = version;
        old.max_tls_version = version;
        auto reply = https_exchange(port, make_request("GET", "/"), old);
        EXPECT_FALSE(reply.handshake_done) << "protocol " << version;
    }
    ClientOptions tls12;
    tls12.max_tls_version = TLS1_2_VERSION;
    EXPECT_EQ(https_exchange(port, make_request("GET", "/"), tls12).status, 200);

    // A plain-text request on the TLS port gets no HTTP answer.
    ClientOptions plain;
    plain.tls = false;
    EXPECT_FALSE(https_exchange(port, make_request("GET", "/"), plain).parsed);
    EXPECT_EQ(server.requests().size(), 3u);
}

// curl verifies the chain against root_ca.pem, and the handler echoes hub.challenge as the body.
// The URL is quoted for the shell because of the '?'.
TEST(WebSocketServer, CurlTalksToIt)
{
    RecordingServer server;
    server.handler = [](TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
        response.ContentText = request.Param("hub.challenge");
    };
    server.SetActive(true);
    test::TempDir dir;
    const std::string out = (dir.path() / "out").string();
    const std::string command = "curl -sS --max-time 60 --cacert "
        + test::data_path("tls/root_ca.pem").string() + " -o " + out
        + " 'https://localhost:" + std::to_string(server.BoundPort()) + "/webhook?hub.challenge=1158201444'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(test::read_file(out), "1158201444");
}

// Each broken set of files must make SetActive throw an error that begins with the fixed text for
// the failing file and has the cause after it. The server must stay inactive with no bound port.
TEST(WebSocketServer, StartFailuresLeaveItStoppedAndRetryable)
{
    test::TempDir dir;
    const auto copy = [&](const char* name) {
        auto target = dir.path() / name;
        std::filesystem::copy_file(test::data_path(std::string("tls/") + name), target);
        return target.string();
    };
    const std::string cert = copy("cert.pem");
    const std::string key = copy("key.pem");
    const std::string encrypted = copy("key_encrypted.pem");
    const std::string other = copy("other_key.pem");
    const std::string root = copy("root.pem");
    const std::string root_ca = copy("root_ca.pem");
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string garbage = (dir.path() / "garbage.pem").string();
    test::write_file(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n");

    struct Case {
        const char* name;
        std::string root, cert, key;
        std::optional<std::string> password;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        { "root missing", missing, cert, key, std::nullopt, "Could not load root certificate." },
        { "root broken", garbage, cert, key, std::nullopt, "Could not load root certificate." },
        { "certificate missing", root, missing, key, std::nullopt, "Could not load certificate." },
        { "certificate file holds only a key", root, key, key, std::nullopt, "Could not load certificate." },
        { "certificate broken", root, garbage, key, std::nullopt, "Could not load certificate." },
        { "certificate not named", root, "", key, std::nullopt, "Could not load certificate." },
        { "key missing", root, cert, missing, std::nullopt, "Could not load key, check password." },
        { "key file holds no key", root, cert, root_ca, std::nullopt, "Could not load key, check password." },
        { "wrong password", root, cert, encrypted, std::string("wrong"),
            "Could not load key, check password." },
        { "no password", root, cert, encrypted, std::nullopt, "Could not load key, check password." },
        { "key of another certificate", root, cert, other, std::nullopt,
            "Could not load key, check password." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        server.SetRootCertificateFile(c.root);
        server.SetCertificateFile(c.cert);
        server.SetCertificateKeyfile(c.key);
        if (c.password)
            server.OnGetSSLPassword
                = [&](TCustomWebSocketServer*, std::string& password) { password = *c.password; };
        const auto e = test::thrown<std::runtime_error>([&] { server.SetActive(true); });
        EXPECT_TRUE(e) << "started";
        if (e) {
            EXPECT_TRUE(std::string(e->what()).starts_with(c.message_start)) << e->what();
            EXPECT_GT(std::string(e->what()).size(), c.message_start.size()) << "the cause follows";
        }
        EXPECT_FALSE(server.Active());
        EXPECT_EQ(server.BoundPort(), 0);
    }

    // The same object starts once the password is right, reading the files anew each time.
    RecordingServer server;
    server.SetRootCertificateFile(root);
    server.SetCertificateFile(cert);
    server.SetCertificateKeyfile(encrypted);
    std::string password = "wrong";
    std::thread::id asked_on;
    int asked = 0;
    server.OnGetSSLPassword = [&](TCustomWebSocketServer* sender, std::string& value) {
        EXPECT_EQ(sender, &server);
        asked_on = std::this_thread::get_id();
        ++asked;
        value = password;
    };
    EXPECT_THROW(server.SetActive(true), std::runtime_error);
    EXPECT_FALSE(server.Active());
    password = k_key_password;
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(asked_on, std::this_thread::get_id());
    EXPECT_EQ(https_exchange(server.BoundPort(), make_request("GET", "/")).status, 200);
    server.SetActive(true); // already listening: nothing happens
    EXPECT_EQ(asked, 2);

    // An unencrypted key never raises the event.
    RecordingServer plain_key;
    plain_key.OnGetSSLPassword = [&](TCustomWebSocketServer*, std::string&) { ADD_FAILURE() << "asked"; };
    plain_key.SetActive(true);

    // A failure inside the event reaches the caller.
    RecordingServer throwing;
    throwing.SetCertificateKeyfile(encrypted);
    throwing.OnGetSSLPassword
        = [](TCustomWebSocketServer*, std::string&) { throw std::runtime_error("no vault"); };
    EXPECT_THROW(throwing.SetActive(true), std::runtime_error);
    EXPECT_FALSE(throwing.Active());
}

TEST(WebSocketServer, PortTakenThenFree)
{
    // Someone else holds a port on IPv4 alone: the dual-stack bind must fail too.
    boost::asio::io_context ioc;
    auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // Port 0 lets the system choose a free port for the holder, and its number is then given to
    // the server.
    const int port = holder->local_endpoint().port();

    RecordingServer server;
    server.SetPort(port);
    EXPECT_THROW_MSG(server.SetActive(true), std::runtime_error, test::HasSubstr("Address already in use"))
        << "started on a taken port";
    EXPECT_FALSE(server.Active());

    // Once the holder is gone, the same object binds the same port.
    holder.reset();
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.BoundPort(), port);
    EXPECT_EQ(https_exchange(port, make_request("GET", "/")).status, 200);

    RecordingServer bad_port;
    // 70000 is above the largest TCP port, 65535, so the start must fail.
    bad_port.SetPort(70000);
    EXPECT_THROW(bad_port.SetActive(true), std::runtime_error);
}

// The lines the probe has printed so far.
std::vector<std::string> probe_lines(const std::filesystem::path& file)
{
    // Re-reads the whole file on each call; getline also returns a last line that has no newline
    // yet.
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Only the probe's standard output is redirected to the file that the tests read.
test::ChildProcess::Streams probe_streams(const std::filesystem::path& out)
{
    test::ChildProcess::Streams streams;
    streams.out = out;
    return streams;
}

// A sanitizer's runtime needs descriptors and address space of its own: a
// process that has run out of either gets false reports from it (its check of
// an object's type opens a pipe), or is ended by it.
using test::k_sanitized;

// A burst of idle connections takes what a server has too little of: its
// descriptors, as under a unit's LimitNOFILE, or the room for its connection
// threads. Accepting pauses, logs one warning for the whole episode and comes
// back by itself once the burst is gone.
TEST(WebSocketServer, ListenerComesBackAfterAResourceRanOut)
{
    // The probe runs as a child with a limit on open files, 128 or 1024, and a serve mode. The
    // second mode makes thread creation the resource that runs out. cause is text that the single
    // warning must contain.
    struct Case {
        const char* name;
        const char* open_files;
        const char* mode;
        const char* cause;
    };
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizer's runtime fails where the server runs short";
    const std::vector<Case> cases = {
        { "descriptors", "128", "serve", " (24: Too many open files)" },
        { "threads", "1024", "serve-few-threads",
            "Could not start a connection thread (11: Resource temporarily unavailable)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto out = dir.path() / "probe.out";
        test::ChildProcess probe(WEB_SERVER_PROBE, { test::data_path("tls").string(), c.open_files, c.mode },
            test::inherited_environment(), probe_streams(out));
        ASSERT_TRUE(probe.started());
        int port = 0;
        ASSERT_TRUE(test::wait_until([&] {
            // The probe prints "port N"; substr(5) skips the five characters of "port ".
            for (const auto& line : probe_lines(out))
                if (line.starts_with("port "))
                    port = std::stoi(line.substr(5));
            return port > 0;
        })) << test::read_file(out);
        ClientOptions brief;
        brief.timeout = 5s;
        const std::string handshake = make_request("GET", "/webhook?hub.verify_token=&hub.challenge=42");
        ASSERT_EQ(https_exchange(port, handshake, brief).status, 200);

        // From many addresses, so that no cap per address refuses them.
        std::vector<int> burst;
        for (int n = 0; n < 200; ++n) {
            test::LoopbackConnect from;
            from.source = "127.0.1." + std::to_string(1 + n);
            const int fd = test::connect_loopback(port, from);
            ASSERT_GE(fd, 0) << n;
            burst.push_back(fd);
        }
        EXPECT_TRUE(test::wait_until([&] { return count_starting(probe_lines(out), "warning: ") > 0; }))
            << test::read_file(out);
        // Held on a while, so that accepting fails again and again within the episode.
        std::this_thread::sleep_for(1500ms);
        for (const int fd : burst)
            ::close(fd);

        // From the closing of the burst, the server must answer again within 20 s.
        const auto closed = std::chrono::steady_clock::now();
        EXPECT_TRUE(test::wait_until([&] { return https_exchange(port, handshake, brief).status == 200; }));
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 20s) << "answered again within seconds";
        // Accepting counts as back once it has worked for a while after its last failure.
        EXPECT_TRUE(test::wait_until([&] {
            https_exchange(port, handshake, brief);
            return count_starting(probe_lines(out), "information: ") > 0;
        })) << test::read_file(out);

        // The whole episode gives exactly one warning and one information line and no error,
        // however often accepting failed while the burst was held.
        const auto lines = probe_lines(out);
        EXPECT_EQ(count_starting(lines, "warning: "), 1u) << test::read_file(out);
        EXPECT_EQ(count_starting(lines, "information: "), 1u) << test::read_file(out);
        EXPECT_EQ(count_starting(lines, "error: "), 0u) << test::read_file(out);
        for (const auto& line : lines) {
            if (line.starts_with("warning: ")) {
                EXPECT_NE(line.find(c.cause), std::string::npos) << line;
            }
        }
        EXPECT_EQ(probe.stop(), 0);
    }
}

// A start that fails at any step, here for want of descriptors at each step
// in turn, gives back the port it bound.
TEST(WebSocketServer, StartThatFailsLeavesThePortFree)
{
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizer's runtime fails where the server runs short";
    test::TempDir dir;
    const auto out = dir.path() / "probe.out";
    // The probe itself, limited to 64 descriptors, checks each failing step; its exit code 0 is
    // the only thing checked here.
    test::ChildProcess probe(WEB_SERVER_PROBE, { test::data_path("tls").string(), "64", "start-sweep" },
        test::inherited_environment(), probe_streams(out));
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.wait(), 0) << test::read_file(out);
}

// A listening socket that breaks ends the listener: it reads inactive, says
// so, and starts again on the same port.
TEST(WebSocketServer, ListenerThatEndsReadsInactiveAndStartsAgain)
{
    RecordingServer server;
    // A fixed free port is set so the restart can be checked for binding the same number.
    const int port = test::free_port();
    server.SetPort(port);
    std::mutex mutex;
    std::vector<std::pair<TListenerLogLevel, std::string>> events;
    server.OnListenerLog = [&](TCustomWebSocketServer*, TListenerLogLevel level, const std::string& text) {
        std::lock_guard lock(mutex);
        events.emplace_back(level, text);
    };
    server.SetActive(true);

    // Once the listening sockets are broken, the listener ends by itself: Active turns false and
    // BoundPort returns to 0. Exactly one Error event gives the port and the accept() failure.
    const int broken = test::break_listeners(port);
    ASSERT_GT(broken, 0);

    EXPECT_TRUE(test::wait_until([&] { return !server.Active(); }));
    EXPECT_EQ(server.BoundPort(), 0);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, TListenerLogLevel::Error);
        EXPECT_EQ(events[0].second,
            "The listener on port " + std::to_string(port)
                + " ended: accept() failed (22: Invalid argument)");
    }
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.BoundPort(), port);
    EXPECT_EQ(https_exchange(port, make_request("GET", "/")).status, 200);
}

// The handler blocks until release is set, so one request is still running when the stop begins.
// The idle connection must be closed by the stop long before the 120 s timeouts. The stop must
// wait for the handler, and the running request must still get its "stored" answer.
TEST(WebSocketServer, StopClosesIdleConnectionsAndAnswersRunningRequests)
{
    RecordingServer server;
    WebServerLimits limits = server.Limits();
    // The stop, not a timeout, has to end the idle connection.
    limits.header_timeout = 120s;
    limits.request_timeout = 120s;
    limits.handshake_timeout = 120s;
    server.SetLimits(limits);

    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    server.handler = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        response.ContentText = "stored";
    };
    server.SetActive(true);
    const int port = server.BoundPort();
    // Counted after the start, so the listener's threads are not among the four added below.
    const int threads_before = test::thread_count();

    ClientOptions idle;
    idle.send_nothing = true;
    auto idle_reply = std::async(
        std::launch::async, [&] { return https_exchange(port, std::vector<std::string> {}, idle); });
    auto busy_reply = std::async(std::launch::async,
        [&] { return https_exchange(port, make_request("POST", "/", {}, std::string("x"))); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, test::k_settle_timeout, [&] { return inside; }));
    }
    // Two client threads and the server's two connection threads: the idle
    // connection has been taken.
    ASSERT_TRUE(test::wait_until([&] { return test::thread_count() >= threads_before + 4; }));

    const auto started = std::chrono::steady_clock::now();
    // SetActive(false) runs on another thread because it blocks until the handler returns, and
    // only this thread can release the handler.
    auto stopping = std::async(std::launch::async, [&] { server.SetActive(false); });
    EXPECT_EQ(idle_reply.wait_for(30s), std::future_status::ready)
        << "the idle connection is closed by the stop";
    // 200 ms without the stop finishing shows it is waiting for the blocked handler.
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout)
        << "the stop waits for the running request";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopping.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "far less than the timeouts";
    EXPECT_FALSE(server.Active());

    auto busy = busy_reply.get();
    EXPECT_EQ(busy.status, 200) << busy.error;
    EXPECT_EQ(busy.body, "stored");
    EXPECT_FALSE(idle_reply.get().parsed);
    EXPECT_FALSE(https_exchange(port, make_request("GET", "/")).connected) << "no longer listening";

    // It starts again on the same object.
    server.SetActive(true);
    EXPECT_EQ(https_exchange(server.BoundPort(), make_request("GET", "/")).status, 200);
}

// Counts the requests handed to the handler, and keeps nothing of them.
class CountingServer : public TCustomWebSocketServer {
public:
    // Stops in its own destructor while handled still exists, since DoHTTPRequest increments it
    // from connection threads.
    ~CountingServer() override { StopServer(); }
    std::atomic<int> handled { 0 };

protected:
    void DoHTTPRequest(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) override
    {
        ++handled;
        response->ContentText = "stored";
    }
};

// A request the handler has taken must reach its answer: a sender that gets
// none delivers again what was already stored. Stops come while requests are
// arriving, so that some fall just as their last bytes are read.
TEST(WebSocketServer, EveryRequestHandledAroundStopsIsAnswered)
{
    CountingServer server;
    server.SetUseSSL(false);
    const int port = test::free_port();
    server.SetPort(port);
    server.SetActive(true);

    ClientOptions plain;
    plain.tls = false;
    const std::string request = make_request("POST", "/", {}, std::string(32 * 1024, 'x'));
    std::atomic<bool> done { false };
    std::atomic<int> answered { 0 };
    std::vector<std::thread> senders;
    for (int n = 0; n < 16; ++n)
        senders.emplace_back([&] {
            while (!done)
                if (https_exchange(port, request, plain).status == 200)
                    ++answered;
        });
    for (int stop = 0; stop < 100; ++stop) {
        std::this_thread::sleep_for(20ms);
        server.SetActive(false);
        server.SetActive(true);
    }
    done = true;
    for (auto& sender : senders)
        sender.join();
    server.SetActive(false);

    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(server.handled.load(), answered.load()) << "requests handled but never answered";
}

// Two idle connections fill max_connections = 2, so a third is closed well within the 5 s header
// timeout. After the idle ones time out, requests succeed again. A handler that throws gives a 500
// for that request only.
TEST(WebSocketServer, ConnectionLimitAndFailingHandler)
{
    RecordingServer server;
    WebServerLimits limits = server.Limits();
    limits.max_connections = 2;
    limits.handshake_timeout = 5s;
    limits.header_timeout = 5s;
    limits.request_timeout = 5s;
    server.SetLimits(limits);
    server.handler = [](TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&) {
        if (request.Document == "/throw")
            throw std::runtime_error("handler failed");
    };
    server.SetActive(true);
    const int port = server.BoundPort();

    const int threads_before = test::thread_count();
    ClientOptions idle;
    idle.send_nothing = true;
    auto first = std::async(
        std::launch::async, [&] { return https_exchange(port, std::vector<std::string> {}, idle); });
    auto second = std::async(
        std::launch::async, [&] { return https_exchange(port, std::vector<std::string> {}, idle); });
    // Both idle connections hold their slots: two client threads, two connection threads.
    ASSERT_TRUE(test::wait_until([&] { return test::thread_count() >= threads_before + 4; }));
    auto refused = https_exchange(port, make_request("GET", "/"));
    EXPECT_FALSE(refused.parsed) << "beyond the limit the connection is closed at once";
    // header_timeout - 2s is 3 s, which shows the refusal is immediate rather than a timeout.
    EXPECT_LT(refused.elapsed, limits.header_timeout - 2s) << "closed, not left to time out";
    first.get();
    second.get();
    // Slots free again once the idle ones timed out and their threads ended.
    EXPECT_TRUE(
        test::wait_until([&] { return https_exchange(port, make_request("GET", "/")).status == 200; }));

    auto failed = https_exchange(port, make_request("GET", "/throw"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.reason, "Internal Server Error");
    EXPECT_EQ(https_exchange(port, make_request("GET", "/")).status, 200)
        << "a failing handler harms no other request";
}

// With TLS off, the missing certificate file is never read, and the start succeeds.
TEST(WebSocketServer, PlainHttpWhenTlsIsOff)
{
    RecordingServer server;
    server.SetUseSSL(false);
    server.SetCertificateFile("/nonexistent");
    server.SetActive(true);
    ClientOptions plain;
    plain.tls = false;
    EXPECT_EQ(https_exchange(server.BoundPort(), make_request("GET", "/"), plain).status, 200);
}

// Valid sequences and an embedded NUL pass through unchanged. A truncated sequence becomes a
// single replacement character, even when it is followed by ASCII. The other rejected sequences
// give one replacement per byte: two, three and four for the two-, three- and four-byte cases, and
// one for each stray byte.
TEST(Utf8Sanitize, InvalidSequencesBecomeReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        { "plain", "plain" },
        { "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" },
        { "a\xFF"
          "b",
            "a" + r + "b" },
        { "\xC3", r },
        { "\xE2\x82", r },
        { "\xE2\x82x", r + "x" },
        { "\xC0\xAF", r + r },
        { "\xED\xA0\x80", r + r + r },
        { "\xF4\x90\x80\x80", r + r + r + r },
        { "\x80\x80", r + r },
        { std::string("a\0b", 3), std::string("a\0b", 3) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_sanitize(c.in), c.out) << c.in;
}

} // namespace
