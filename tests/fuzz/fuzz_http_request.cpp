// Fuzzes the request handling of the webhook server: the bytes are one
// request as it arrives after the TLS layer. The real server runs once per
// process without TLS on a loopback port; every input is sent on a fresh
// connection, half-closed, and the answer is checked.
#include "relay/yrnWhatsAppServer.h"
#include "support/loopback_connect.h"
#include "support/test_support.h"
#include "util/fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Set by the event handler while a request is handled; read after its answer.
std::atomic<int> g_events { 0 };
std::atomic<bool> g_validation_failed { false };

TYRNFMCWhatsAppServer& server()
{
    static std::unique_ptr<TYRNFMCWhatsAppServer> instance = [] {
        auto s = std::make_unique<TYRNFMCWhatsAppServer>();
        s->SetUseSSL(false);
        s->SetPort(0);
        s->SetPathName("webhook");
        s->SetVerifyToken("verify-token");
        s->SetRefreshKey("fuzz-key");
        s->SetFingerPrint(true);
        WebServerLimits limits;
        limits.body_limit = 64 * 1024;
        limits.header_timeout = std::chrono::milliseconds(300);
        limits.request_timeout = std::chrono::milliseconds(1000);
        s->SetLimits(limits);
        s->OnRawMessage = [](TCustomWhatsAppServer*, const std::string& message, bool& broadcast,
                              TWebhookVerdict& verdict) {
            broadcast = false;
            g_events++;
            if (!verdict.LastError.empty())
                g_validation_failed = true;
            // Exercises the redelivery answer as a passing database failure would.
            if (message.find("redeliver") != std::string::npos)
                verdict.Redeliver = true;
        };
        s->SetActive(true);
        return s;
    }();
    return *instance;
}

int status_of(const std::string& answer)
{
    if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return -1;
    return std::atoi(answer.c_str() + 9);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int port = server().BoundPort();
    // The main thread and the server's accepting thread, once no connection is open.
    static const int idle_threads = test::thread_count();
    g_events = 0;
    g_validation_failed = false;

    // libFuzzer's timer signal interrupts blocking calls; the connect goes on.
    const util::Fd sock(test::connect_loopback(port));
    if (sock.get() < 0) {
        std::fprintf(stderr, "connect to port %d: %s\n", port, std::strerror(errno));
        std::abort();
    }
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(sock.get(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the server answered early and closed
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sock.get(), SHUT_WR);

    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pollfd p { sock.get(), POLLIN, 0 };
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "the server neither answered nor closed within 5 s\n");
            std::abort();
        }
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > (1u << 20))
            std::abort();
    }

    // The connection's thread frees its last blocks as it ends; a leak check
    // taken before that would report them.
    const auto thread_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (test::thread_count() > idle_threads) {
        if (std::chrono::steady_clock::now() > thread_deadline) {
            std::fprintf(stderr, "a connection's thread did not end within 5 s of its close\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    if (answer.empty())
        return 0; // closed without an answer: an unreadable request or a timeout
    const int status = status_of(answer);
    if (status < 100 || status > 599) {
        std::fprintf(stderr, "not an HTTP answer: %.80s\n", answer.c_str());
        std::abort();
    }
    if (g_events > 1)
        std::abort(); // one event per request at most
    // A body whose signature failed must never be answered 200.
    if (g_validation_failed && status == 200)
        std::abort();
    return 0;
}
