// One address holding connections open with silence and trickles cannot
// shut the platform out: over real TLS on loopback, with the cap per address
// set low, the deliveries from another address are answered while 1,500 slow
// connections press, and every slow connection is closed by its deadline.
#include "relay/yrnWhatsAppServer.h"

#include "loadkit/relay_load.h"
#include "loadkit/slow_clients.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr char k_key[] = "fairness-test-hmac-key";
constexpr int k_slow_connections = 1500;
constexpr std::size_t k_declared_body = 128 * 1024;

// What a delivery may take while the attack runs. The benchmark
// (bench_slow_clients) records the figures on an idle machine; here the bound
// has to hold under sanitizers on two loaded cores as well.
constexpr auto k_answer_bound = 2s;

class SlowClientsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::configure_webhook_server(server, "verify-token", k_key);
        // Not the deadline under test: under sanitizers on two loaded cores a
        // handshake can take seconds, and one cut by the server's deadline just
        // after the client saw it complete would look like a connection closed
        // before its header or body deadline.
        limits.handshake_timeout = test::k_settle_timeout;
        limits.header_timeout = 1500ms;
        limits.request_timeout = 2500ms;
        limits.max_connections_per_address = 16;
        server.SetLimits(limits);
        server.OnRawMessage
            = [this](TCustomWhatsAppServer*, const std::string&, bool& broadcast, TWebhookVerdict& verdict) {
                  broadcast = false;
                  if (verdict.LastError.empty())
                      ++accepted;
              };
        server.OnConnectionWarning = [this](TCustomWebSocketServer*, const std::string& text) {
            {
                std::lock_guard lock(mutex);
                warnings.push_back(text);
            }
            changed.notify_all();
        };
        server.SetActive(true);
        port = server.BoundPort();
    }

    std::vector<std::string> warnings_containing(const std::string& part)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& text : warnings)
            if (text.find(part) != std::string::npos)
                found.push_back(text);
        return found;
    }

    TYRNFMCWhatsAppServer server;
    WebServerLimits limits;
    int port = 0;
    std::atomic<int> accepted { 0 };
    std::mutex mutex; // guards warnings
    std::condition_variable changed;
    std::vector<std::string> warnings;
};

TEST_F(SlowClientsTest, DeliveriesFromAnotherAddressGetThroughAndSlowConnectionsMeetTheirDeadlines)
{
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < k_slow_connections + 512)
        GTEST_SKIP() << "not enough file descriptors: " << files.rlim_cur;

    const std::string body(k_declared_body, 'x');
    const std::string delivery
        = relay_load::signed_request(relay_load::make_delivery("fair", 0, 0).body, k_key, "/webhook");
    ASSERT_EQ(slow_clients::exchange_from("127.0.0.2", port, delivery).status, 200)
        << "served before the attack";

    slow_clients::Options attack_options;
    attack_options.port = port;
    attack_options.connections = k_slow_connections;
    attack_options.request = relay_load::signed_request(body, k_key, "/webhook");
    attack_options.trickle_pause = 200ms;
    // An attacker reopens at once; a second's pause keeps the connection
    // storm of 1,500 clients within what a sanitizer build on two cores takes.
    attack_options.reopen_pause = 1s;
    slow_clients::Attack attack(attack_options);
    ASSERT_TRUE(test::wait_until([&] {
        const auto counts = attack.counts();
        return counts.attempts >= k_slow_connections && counts.admitted >= limits.max_connections_per_address;
    })) << "the attack never took its slots";

    // The platform's deliveries while the slots of 127.0.0.1 are taken and retaken.
    std::vector<double> latencies;
    for (int i = 0; i < 30; ++i) {
        const auto answer = slow_clients::exchange_from("127.0.0.2", port, delivery);
        EXPECT_EQ(answer.status, 200) << "delivery " << i << ": " << answer.error;
        latencies.push_back(answer.latency.count());
        std::this_thread::sleep_for(100ms); // spread over several rounds of deadlines
    }
    const auto counts_during = attack.counts();
    const double slowest = *std::max_element(latencies.begin(), latencies.end());
    std::cout << "slowest delivery " << slowest << " ms; slow clients: " << counts_during.attempts
              << " opened, " << counts_during.refused << " refused, " << counts_during.admitted
              << " admitted\n";
    const double bound_ms = std::chrono::duration<double, std::milli>(k_answer_bound).count();
    for (std::size_t i = 0; i < latencies.size(); ++i)
        EXPECT_LT(latencies[i], bound_ms) << "delivery " << i;
    EXPECT_EQ(accepted.load(), 31);
    EXPECT_GT(counts_during.refused, 0u) << "beyond the cap per address, connections are refused";

    attack.stop_reopening();
    ASSERT_TRUE(test::wait_until([&] { return attack.counts().open == 0; })) << "slow connections left open";

    // Closed by their deadlines: not before (the deadline did it, nothing
    // else), never stretched by the trickle, and without an answer. The
    // client's own times lag behind by what its busy event loop takes.
    constexpr auto k_client_lag = 1s;
    const auto header_deadline = limits.header_timeout;
    // A trickled body earns no more than one step beyond the base, whatever it declares.
    const auto body_deadline = limits.request_timeout + limits.body_time_per_64k;
    const auto held = attack.held();
    ASSERT_GE(held.size(), limits.max_connections_per_address);
    // A body trickler sends its headers at once, but its client's event loop,
    // busy with 1,500 connections on loaded cores, can send them after the
    // header deadline: then that deadline closes it, which is as sound.
    std::size_t by_header_deadline = 0;
    for (const auto& connection : held) {
        SCOPED_TRACE(slow_clients::kind_name(connection.kind));
        const bool body_phase = connection.kind == slow_clients::Kind::trickled_body;
        by_header_deadline += body_phase ? 0 : 1;
        EXPECT_GE(connection.held, header_deadline - k_client_lag);
        EXPECT_LT(connection.held, (body_phase ? body_deadline : header_deadline) + 15s);
        EXPECT_EQ(connection.answer_bytes, 0u);
    }

    // Each one logged once as a warning, not per byte.
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(
            changed.wait_for(lock, test::k_settle_timeout, [&] { return warnings.size() >= held.size(); }));
    }
    EXPECT_EQ(warnings_containing("Connection from 127.0.0.1 closed: ").size(), held.size());
    const auto by_headers = warnings_containing("request headers not complete within 1.5 s.").size();
    EXPECT_GE(by_headers, by_header_deadline);
    EXPECT_EQ(by_headers + warnings_containing("request of 131072 bytes not complete within 3.5 s.").size(),
        held.size());
    EXPECT_TRUE(server.Active());
}

} // namespace
