// The tests' own loopback server: what the ACME tests rely on it for, and
// that it stops with connections still open.
#include "support/https_test_client.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Runs once over plain TCP and once over TLS. The handler records the request it was given and
// then throws, so the server's parsing and its handling of a handler exception are checked on the
// same exchange.
TEST(LoopbackHttpServer, AnswersHandlerFailuresWithTheirMessageAndLowerCasesHeaders)
{
    for (const bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::mutex mutex; // guards seen, written on the server's thread
        std::optional<test::HttpRequest> seen;
        test::LoopbackHttpServer server(
            [&](const test::HttpRequest& request) -> test::HttpReply {
                std::lock_guard lock(mutex);
                seen = request;
                // The exception's message must come back as the reply body with status 500, as the
                // assertions below expect.
                throw std::runtime_error("no route for " + request.target);
            },
            tls);
        test::ClientOptions options;
        options.tls = tls;
        const auto reply = test::https_exchange(server.port(),
            test::make_request("POST", "/x", { { "X-Mixed-Case", "v" }, { "Connection", "close" } }, "body"),
            options);
        // A false parsed flag means the client got no usable HTTP reply, and reply.error then
        // gives the reason.
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "no route for /x");
        // Taking the lock again orders this read of seen after the handler's write on the server's
        // thread.
        std::lock_guard lock(mutex);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, "POST");
        EXPECT_EQ(seen->body, "body");
        // The header was sent as "X-Mixed-Case" and is looked up only in lower case, so a count of
        // 1 shows the server lower-cases header names.
        EXPECT_EQ(seen->headers.count("x-mixed-case"), 1u);
    }
}

// An idle keep-alive connection and one halfway through its second request
// must both end when the server is destroyed, and take their threads along.
TEST(LoopbackHttpServer, StopsWithIdleAndHalfSentConnectionsOpen)
{
    for (const bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // Threads are counted before the server exists, so the last check can tell whether every
        // connection thread it started has ended.
        const int threads_before = test::thread_count();
        std::atomic<int> hits { 0 };
        // The server is held in an optional so that reset can destroy it while both client futures
        // are still pending.
        std::optional<test::LoopbackHttpServer> server;
        server.emplace(
            [&](const test::HttpRequest&) {
                ++hits;
                return test::HttpReply { 200, {}, "ok" };
            },
            tls);
        test::ClientOptions options;
        options.tls = tls;
        const int port = server->port();
        const std::string request = test::make_request("GET", "/");
        auto idle
            = std::async(std::launch::async, [&] { return test::https_exchange(port, request, options); });
        // This exchange sends one full request and then only the start of a second one, which
        // leaves the server partway through reading on that connection.
        auto half = std::async(std::launch::async, [&] {
            return test::https_exchange(port, { request, "GET /again HTTP/1.1\r\nHost: loc" }, options);
        });
        // Once hits reaches 2, both first requests have reached the handler, so both connections
        // are open and served before the teardown.
        ASSERT_TRUE(test::wait_until([&] { return hits == 2; }));
        // Destroying the server must end both connections. If it left them open, the futures below
        // could only finish by timing out.
        server.reset();
        for (auto* exchange : { &idle, &half }) {
            const auto answer = exchange->get();
            // Each client still gets the 200 for its first request. A "timeout" error would mean
            // the connection stayed open after the server was gone.
            EXPECT_NE(answer.error, "timeout");
            EXPECT_EQ(answer.status, 200) << answer.raw;
        }
        // The count is polled rather than read once, which gives exiting threads time to be seen
        // as gone.
        EXPECT_TRUE(test::wait_until([&] { return test::thread_count() == threads_before; }))
            << test::thread_count() << " threads, " << threads_before << " before";
    }
}

} // namespace
