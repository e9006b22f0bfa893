// The webhook as the internet reaches it: slow, oversized, malformed,
// smuggled, forged and massed requests over real TLS on loopback. Each is
// answered or cut off as it should be, and the next good request is served.
#include "relay/yrn_wa_thread.h"

#include "relay/relayhub_service.h"
#include "support/loopback_connect.h"
#include "support/test_support.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using test::ClientOptions;
using test::Exchange;
using test::https_exchange;
using test::make_request;

constexpr char k_key[] = "hostile-test-hmac-key";
const std::string k_body
    = R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"value":{"messages":[]}}]}]})";

using test::k_sanitized;

std::string signed_post(
    const std::string& body, const std::string& signature, const std::string& version = "1.1")
{
    std::string request = "POST /webhook HTTP/" + version
        + "\r\nHost: localhost\r\nContent-Type: application/json\r\n"
          "X-Hub-Signature-256: "
        + signature + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
}

long status_field_kb(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// The server as the worker configures it, with short limits so that the
// cut-offs show within the test's time.
class HostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::configure_webhook_server(server, "verify-token", k_key);
        limits.header_limit = 8 * 1024;
        limits.body_limit = 256 * 1024;
        limits.handshake_timeout = 600ms;
        limits.header_timeout = 800ms;
        limits.request_timeout = 2000ms;
        limits.max_connections = 64;
        server.SetLimits(limits);
        server.OnRawMessage = [this](TCustomWhatsAppServer*, const std::string& message, bool& broadcast,
                                  TWebhookVerdict& verdict) {
            broadcast = false;
            std::lock_guard lock(mutex);
            (verdict.LastError.empty() ? accepted : rejected).push_back(message);
        };
        server.SetActive(true);
        port = server.BoundPort();
    }

    // A good signed POST is answered 200 and reaches the handler unflagged.
    void expect_serves()
    {
        const std::size_t before = accepted_count();
        auto reply = https_exchange(port, signed_post(k_body, webhook_signature(k_key, k_body)));
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(accepted_count(), before + 1);
        EXPECT_TRUE(server.Active());
    }

    std::size_t accepted_count()
    {
        std::lock_guard lock(mutex);
        return accepted.size();
    }
    std::size_t rejected_count()
    {
        std::lock_guard lock(mutex);
        return rejected.size();
    }

    TYRNFMCWhatsAppServer server;
    WebServerLimits limits;
    int port = 0;
    std::mutex mutex; // guards accepted and rejected
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
};

TEST_F(HostileTest, SlowClientsAreCutOffAndPatientOnesServed)
{
    const std::string request = signed_post(k_body, webhook_signature(k_key, k_body));

    // Each cut-off below must come well before the client would be done
    // (or, when silent, give up), with this much to spare for a loaded machine.
    constexpr auto k_slack = 4s;

    // Headers that trickle in are cut off at the header deadline.
    std::vector<std::string> header_bytes;
    for (char c : request.substr(0, 120))
        header_bytes.emplace_back(1, c);
    ClientOptions trickle;
    trickle.pause = 50ms;
    auto cut_header = https_exchange(port, header_bytes, trickle);
    EXPECT_FALSE(cut_header.parsed && cut_header.status == 200);
    EXPECT_LT(cut_header.elapsed, limits.header_timeout + k_slack);

    // A body sent one byte every 100 ms is never silent for long; the
    // whole-request deadline stops it all the same.
    const std::size_t header_end = request.find("\r\n\r\n") + 4;
    std::vector<std::string> body_bytes { request.substr(0, header_end) };
    for (char c : request.substr(header_end))
        body_bytes.emplace_back(1, c);
    trickle.pause = 100ms;
    auto cut_body = https_exchange(port, body_bytes, trickle);
    EXPECT_FALSE(cut_body.parsed && cut_body.status == 200);
    EXPECT_GE(cut_body.elapsed, limits.request_timeout - 100ms);
    EXPECT_LT(cut_body.elapsed, limits.request_timeout + k_slack);

    // Silence after the handshake: the header deadline.
    ClientOptions silent;
    silent.send_nothing = true;
    auto idle = https_exchange(port, std::vector<std::string> {}, silent);
    EXPECT_TRUE(idle.handshake_done);
    EXPECT_FALSE(idle.parsed);
    EXPECT_LT(idle.elapsed, limits.header_timeout + k_slack);

    // A TCP connection that never starts TLS: the handshake timeout.
    ClientOptions no_tls;
    no_tls.handshake = false;
    no_tls.send_nothing = true;
    auto mute = https_exchange(port, std::vector<std::string> {}, no_tls);
    EXPECT_TRUE(mute.raw.empty());
    EXPECT_LT(mute.elapsed, limits.handshake_timeout + k_slack);

    // Slow but within the limits: served.
    const std::size_t third = request.size() / 3;
    ClientOptions patient;
    patient.pause = 100ms;
    auto slow = https_exchange(
        port, { request.substr(0, third), request.substr(third, third), request.substr(2 * third) }, patient);
    ASSERT_TRUE(slow.parsed) << slow.error;
    EXPECT_EQ(slow.status, 200);

    EXPECT_EQ(accepted_count(), 1u);
    expect_serves();
}

TEST_F(HostileTest, EndlessHeadersAndOversizedBodiesAreRefusedEarly)
{
    // Headers that never end: pieces keep coming far beyond the limit.
    std::vector<std::string> endless { "POST /webhook HTTP/1.1\r\nHost: localhost\r\nX-Filler: " };
    for (int i = 0; i < 256; ++i)
        endless.emplace_back(4096, 'a');
    std::string many_lines = "GET /webhook HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 2000; ++i)
        many_lines += "X-" + std::to_string(i) + ": v\r\n";
    many_lines += "\r\n";
    std::string chunked = "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 80; ++i)
        chunked += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
    chunked += "0\r\n\r\n";

    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int status;
    };
    const std::vector<Case> cases = {
        { "endless header line", endless, 431 },
        { "thousands of header lines", { many_lines }, 431 },
        { "announced body over the limit",
            { "POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n" }, 413 },
        { "announced length beyond 64 bits",
            { "POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
              "99999999999999999999999\r\n\r\n" },
            400 },
        { "chunked body over the limit", { chunked }, 413 },
        { "chunk size beyond 64 bits",
            { "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
              "chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n" },
            400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = https_exchange(port, c.pieces);
        // The client may still be writing when the answer comes and the
        // connection closes; the answer, when it arrives, is the refusal.
        if (reply.parsed) {
            EXPECT_EQ(reply.status, c.status);
        }
        EXPECT_LT(reply.elapsed, 10s) << "refused, not left to time out";
    }
    EXPECT_EQ(accepted_count() + rejected_count(), 0u) << "nothing oversized reaches the handler";
    expect_serves();
}

TEST_F(HostileTest, GarbageInsteadOfTlsAndOldProtocols)
{
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    ClientOptions raw;
    raw.handshake = false;
    const std::vector<std::pair<const char*, std::string>> garbage = {
        { "plain HTTP on the TLS port", make_request("GET", "/webhook") },
        { "random bytes", noise },
        { "a TLS record header claiming 16 MB",
            std::string("\x16\x03\x01\xff\xff", 5) + std::string(100, 'x') },
        { "an SSL 2 hello",
            std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11) + std::string(37, '\x01') },
    };
    for (const auto& [name, bytes] : garbage) {
        SCOPED_TRACE(name);
        auto reply = https_exchange(port, bytes, raw);
        EXPECT_FALSE(reply.parsed) << "no HTTP answer outside TLS";
        EXPECT_LT(reply.elapsed, 10s) << "refused, not left to time out";
    }

    ClientOptions tls11;
    tls11.verify = false;
    tls11.max_tls_version = TLS1_1_VERSION;
    auto old = https_exchange(port, make_request("GET", "/webhook"), tls11);
    EXPECT_FALSE(old.handshake_done) << "TLS 1.1 is refused";
    expect_serves();
}

TEST_F(HostileTest, Http10IsAnsweredOnceAndClosed)
{
    auto handshake = https_exchange(
        port, "GET /webhook?hub.verify_token=verify-token&hub.challenge=1158201444 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(handshake.parsed) << handshake.error;
    EXPECT_EQ(handshake.status, 200);
    EXPECT_EQ(handshake.body, "1158201444");
    EXPECT_EQ(handshake.header("connection"), "close");

    auto post = https_exchange(port, signed_post(k_body, webhook_signature(k_key, k_body), "1.0"));
    ASSERT_TRUE(post.parsed) << post.error;
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(accepted_count(), 1u);

    // HTTP/1.0 asking to stay open still gets one answer and a close.
    auto keep = https_exchange(port,
        "GET /webhook HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        "GET /webhook HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(keep.parsed) << keep.error;
    EXPECT_EQ(keep.raw.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
    expect_serves();
}

TEST_F(HostileTest, SmugglingAttemptsNeverReachTheHandler)
{
    const std::string sig = webhook_signature(k_key, "0\r\n\r\n");
    const std::string inner = signed_post(k_body, webhook_signature(k_key, k_body));
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        { "length, then chunked",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(5 + inner.size())
                + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner,
            400 },
        { "chunked, then length",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: "
            "5\r\n\r\n0\r\n\r\n"
                + inner,
            400 },
        { "chunked twice",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
            "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
            400 },
        { "coding not ending in chunked",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, "
            "identity\r\n\r\n0\r\n\r\n",
            400 },
        { "obfuscated coding",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\nContent-Length: "
            "5\r\n\r\n0\r\n\r\n",
            400 },
        { "space before the colon",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding : chunked\r\nContent-Length: "
            "5\r\n\r\n0\r\n\r\n",
            400 },
        { "two different lengths",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: "
            "6\r\n\r\n0\r\n\r\nG",
            400 },
        { "folded header line",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n Transfer-Encoding: "
            "chunked\r\n\r\n0\r\n\r\n",
            400 },
        { "bare LF line ends", "POST /webhook HTTP/1.1\nHost: localhost\nContent-Length: 5\n\n0\r\n\r\n",
            400 },
        { "negative length",
            "POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: -5\r\n\r\n0\r\n\r\n", 400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = https_exchange(port, c.request);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.raw.find("HTTP/1.1", 1), std::string::npos) << "one answer per connection";
    }
    EXPECT_EQ(accepted_count() + rejected_count(), 0u);

    // A second request pipelined behind a complete one is never read.
    auto pipelined = https_exchange(port, signed_post("0\r\n\r\n", sig) + inner);
    ASSERT_TRUE(pipelined.parsed) << pipelined.error;
    EXPECT_EQ(pipelined.status, 200);
    EXPECT_EQ(pipelined.raw.find("HTTP/1.1", 1), std::string::npos);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(accepted[0], "0\r\n\r\n");
    }
    expect_serves();
}

TEST_F(HostileTest, ForgedSignaturesAreRefused)
{
    const std::string good = webhook_signature(k_key, k_body);
    std::string flipped = good;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string signature;
    };
    const std::vector<Case> cases = {
        { "another key", webhook_signature("guessed-key", k_body) },
        { "the empty key", webhook_signature("", k_body) },
        { "one digit changed", flipped },
        { "digest of another body", webhook_signature(k_key, k_body + " ") },
        { "the bare prefix", "sha256=" },
        { "SHA-1 form", "sha1=0123456789abcdef0123456789abcdef01234567" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = https_exchange(port, signed_post(k_body, c.signature));
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(accepted_count(), 0u);
    EXPECT_EQ(rejected_count(), cases.size()) << "each forged body reaches the handler flagged";

    // A server left without a key (row 3 missing) accepts no digest at all,
    // not even the one anybody can compute with the empty key.
    server.SetActive(false);
    server.SetRefreshKey("");
    server.SetActive(true);
    port = server.BoundPort();
    auto empty_key = https_exchange(port, signed_post(k_body, webhook_signature("", k_body)));
    ASSERT_TRUE(empty_key.parsed) << empty_key.error;
    EXPECT_EQ(empty_key.status, 404);
    EXPECT_EQ(accepted_count(), 0u);
}

// Raw connections opened at once, far beyond the server's limit: those over
// it are closed at once, the rest time out, and the server keeps serving.
TEST_F(HostileTest, ThousandsOfConnectionsAtOnce)
{
    constexpr int k_connections = 3000;
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < k_connections + 512 && files.rlim_max >= k_connections + 512) {
        files.rlim_cur = k_connections + 512;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < k_connections + 512)
        GTEST_SKIP() << "not enough file descriptors";
    const long threads_before = status_field_kb("Threads");

    std::vector<int> sockets;
    sockets.reserve(k_connections);
    // Non-blocking: the connect goes on in the background (EINPROGRESS).
    test::LoopbackConnect background;
    background.non_blocking = true;
    for (int i = 0; i < k_connections; ++i) {
        int fd = test::connect_loopback(port, background);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
    }
    // Half of them send the start of a TLS hello and then nothing.
    const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < sockets.size(); i += 2)
        (void)::send(sockets[i], hello_start.data(), hello_start.size(), MSG_NOSIGNAL);

    // While they are all open, the server neither crashes nor runs away with threads.
    const long threads_during = status_field_kb("Threads");
    EXPECT_LE(threads_during, threads_before + static_cast<long>(limits.max_connections) + 8);
    EXPECT_TRUE(server.Active());

    // Those beyond the limit see their connection closed (or never accepted);
    // none of them gets an answer.
    std::size_t closed = 0;
    // Connections beyond the listen backlog are only accepted after the
    // client's SYN retries; those are not waited for.
    // Past the handshake timeout, only as long as the refusals are still to come.
    const auto drained = std::chrono::steady_clock::now() + limits.handshake_timeout + 2s;
    const auto until = std::chrono::steady_clock::now() + test::k_settle_timeout;
    std::vector<bool> seen(sockets.size(), false);
    while (std::chrono::steady_clock::now() < until && closed < sockets.size()
        && (std::chrono::steady_clock::now() < drained || closed <= limits.max_connections)) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (seen[i])
                continue;
            char buffer[512];
            ssize_t n = ::recv(sockets[i], buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                seen[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    for (int fd : sockets)
        ::close(fd);
    // How many the server has reached by now depends on the machine's speed;
    // beyond the limit there must have been refusals.
    EXPECT_GT(closed, limits.max_connections) << "closed by the server within its timeouts";

    // The connection threads end with their connections.
    EXPECT_TRUE(test::wait_until([&] { return status_field_kb("Threads") <= threads_before + 4; }))
        << status_field_kb("Threads") << " threads, " << threads_before << " before the flood";

    // Connections still queued for accepting when they were closed may take a
    // slot for a moment; a client that is refused then tries again.
    const std::string good = signed_post(k_body, webhook_signature(k_key, k_body));
    const std::size_t before = accepted_count();
    test::Exchange reply;
    test::wait_until([&] { return (reply = https_exchange(port, good)).parsed; });
    ASSERT_TRUE(reply.parsed) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(accepted_count(), before + 1);
    EXPECT_TRUE(server.Active());
}

// A batch of every kind of hostile request leaves the memory where it was.
TEST_F(HostileTest, NoMemoryGrowthOverHostileBatches)
{
    if (k_sanitized)
        GTEST_SKIP() << "sanitizer quarantines distort the resident size; LeakSanitizer covers leaks there";
    const std::string good = signed_post(k_body, webhook_signature(k_key, k_body));
    const std::vector<std::string> hostile = {
        signed_post(k_body, webhook_signature("", k_body)),
        make_request("GET", "/webhook", { { "X-Filler", std::string(limits.header_limit, 'h') } }),
        std::string("POST /webhook HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        make_request("POST", "/webhook", {}, std::string(limits.body_limit + 1, 'b')),
        "GET /webhook?hub.verify_token=verify-token&hub.challenge=x HTTP/1.0\r\n\r\n",
        good,
    };
    auto batch = [&] {
        std::vector<std::future<void>> senders;
        for (int s = 0; s < 4; ++s)
            senders.push_back(std::async(std::launch::async, [&] {
                for (int round = 0; round < 15; ++round)
                    for (const auto& request : hostile)
                        (void)https_exchange(port, request);
            }));
        for (auto& f : senders)
            f.get();
    };
    batch(); // warm-up: allocator arenas, TLS session caches, thread stacks
    const long before = status_field_kb("VmRSS");
    batch();
    batch();
    const long after = status_field_kb("VmRSS");
    EXPECT_LT(after - before, 16 * 1024) << "RSS grew from " << before << " kB to " << after << " kB";
    {
        std::lock_guard lock(mutex);
        accepted.clear();
        rejected.clear();
    }
    expect_serves();
}

// The whole worker with its CRM: after a volley of hostile and forged
// requests nothing is stored, and the next good delivery is stored once.
class HostileServiceTest : public ::testing::Test, protected test::WorkerWithCrm {
protected:
    HostileServiceTest()
        : WorkerWithCrm(k_key)
    {
    }
    void SetUp() override
    {
        make_service_folder();
        ASSERT_NO_FATAL_FAILURE(start_worker());
    }
};

TEST_F(HostileServiceTest, NothingHostileIsStored)
{
    const std::string body = test::payload("text.json");
    const std::string sig = webhook_signature(k_key, body);
    ClientOptions raw;
    raw.handshake = false;
    const std::vector<std::string> volley = {
        signed_post(body, webhook_signature("", body)),
        signed_post(body, webhook_signature("guess", body)),
        signed_post(body, sig.substr(0, sig.size() - 1)),
        "POST /webhook HTTP/1.1\r\nHost: localhost\r\nX-Hub-Signature-256: " + sig + "\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
    };
    for (const auto& request : volley) {
        auto reply = https_exchange(port, request);
        EXPECT_FALSE(reply.parsed && reply.status == 200) << request.substr(0, 120);
    }
    (void)https_exchange(port, body, raw);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
    EXPECT_EQ(log.starting_with("Message validation failed: ").size(), 3u);
    EXPECT_EQ(log.starting_with("Received message: ").size(), 0u);

    auto good = test::post_webhook(port, body, k_key);
    ASSERT_TRUE(good.parsed) << good.error;
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 1);
}

int journal_gone(const iovec*, int)
{
    return -ENOENT;
}

// A wrongly signed POST with CR LF in its headers and body, each followed by
// text in the form of an entry: on standard error (here its fallback for a
// machine without a journal) it is one entry, and no line of it passes for
// another.
TEST_F(HostileServiceTest, ForgedEntriesInARefusedPostStayInsideItsOneEntry)
{
    const std::string forged
        = "relayhub: information [event 3, category 0]: Message saved to CRM.WHATSAPPMSG forged";
    const std::string body = test::payload("text.json") + "\r\n" + forged + "\n" + forged + "\r" + forged;
    // The header "relayhub" has the whole entry's form.
    const std::string request = "POST /webhook HTTP/1.1\r\nHost: localhost\r\n" + forged
        + "\r\nX-Hub-Signature-256: " + webhook_signature("guess", body)
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto file = dir.path() / "stderr";
    platform::event_log::set_journal_sender(journal_gone);
    {
        test::StandardError redirected(&file);
        const auto reply = https_exchange(port, request);
        EXPECT_EQ(reply.status, 404);
        EXPECT_TRUE(log.wait_for_count("Message validation failed: ", 1));
    }
    platform::event_log::set_journal_sender(nullptr);

    std::vector<std::string> entries;
    std::size_t forged_lines = 0;
    std::istringstream lines(test::read_file(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(platform::event_log::k_continuation, 0) == 0)
            forged_lines += line == platform::event_log::k_continuation + forged;
        else if (line.rfind("relayhub: the journal cannot be used (", 0) != 0)
            entries.push_back(line);
    }
    ASSERT_EQ(entries.size(), 1u) << test::read_file(file);
    EXPECT_EQ(
        entries[0].rfind("relayhub: warning [event 3, category 0]: Message validation failed: ", 0), 0u);
    EXPECT_EQ(forged_lines, 4u) << "the header and the three lines of the body, each marked";
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
}

// Wrongly signed posts of 3 MB must not fill the disk through the log: each
// leaves one short warning that names the body's length.
TEST_F(HostileServiceTest, ForgedLargePostsLeaveTheLogSmall)
{
    const std::string body = test::payload("text.json") + std::string(3 * 1024 * 1024, ' ');
    for (int i = 0; i < 10; ++i) {
        auto reply = https_exchange(port, signed_post(body, webhook_signature("guess", body)));
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 404);
    }
    ASSERT_TRUE(log.wait_for_count("Message validation failed: ", 10, 60s));
    std::size_t logged = 0;
    for (const auto& entry : log.entries())
        logged += entry.message.size();
    EXPECT_LT(logged, 100u * 1024) << "bytes of log";
    for (const auto& entry : log.starting_with("Message validation failed: ")) {
        EXPECT_NE(entry.message.find("\rPay load: {"), std::string::npos);
        EXPECT_TRUE(entry.message.ends_with("... (" + std::to_string(body.size()) + " bytes)"));
    }
    EXPECT_EQ(log.starting_with("Received message: ").size(), 0u);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
}

} // namespace
