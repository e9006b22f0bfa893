// Webhook throughput: signed POSTs over TLS, one request per connection, from
// N concurrent clients against the relay's server with a handler that does
// nothing, then against nginx answering 200 with the same certificate and key.
//
//   bench_webhook [--clients N] [--requests N] [--no-nginx] [--cert FILE --key FILE]
#include "relay/yrnWhatsAppServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The same key signs every request below and is handed to the relay's server, so its signature
// check sees valid signatures.
constexpr const char* k_refresh_key = "bench-hmac-key";

// Counts and latencies of one load run; each client thread fills its own Result, and run_load
// merges them afterwards.
struct Result {
    std::string name;
    double seconds = 0;
    std::size_t ok = 0;
    std::size_t failed = 0;
    std::vector<double> latencies_ms;

    // Only successful requests count towards the rate, while `seconds` covers the whole run,
    // failures included.
    double rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
    // Sorts a copy on each call and picks the nearest rank. With 5 latencies, p = 0.99 gives
    // lround(3.96) = 4, the largest, and p = 0.5 gives index 2, the median; an empty set gives 0.
    double percentile(double p) const
    {
        if (latencies_ms.empty())
            return 0;
        auto sorted = latencies_ms;
        std::sort(sorted.begin(), sorted.end());
        auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
        return sorted[std::min(index, sorted.size() - 1)];
    }
};

// The body is built once and sent unchanged by every request to both servers, so its signature is
// computed only once.
std::string payload()
{
    // A typical delivery-status notification, about 1 KB.
    std::string statuses;
    for (int i = 0; i < 3; ++i) {
        // A comma goes before every entry except the first, so the three statuses form a valid
        // JSON array.
        if (i)
            statuses += ",";
        statuses += R"({"id":"wamid.HBgLMzE2MTIzNDU2NzgVAgARGBI5QTNDQTVCM0Q0Q0Q2RTY3RTcA)" + std::to_string(i)
            + R"(","status":"delivered","timestamp":"1765880000","recipient_id":"31612345678",)"
              R"("conversation":{"id":"CONVERSATION_ID","origin":{"type":"service"}},)"
              R"("pricing":{"billable":true,"pricing_model":"CBP","category":"service"}})";
    }
    return R"({"object":"whatsapp_business_account","entry":[{"id":"102290129340398","changes":[{"value":)"
           R"({"messaging_product":"whatsapp","metadata":{"display_phone_number":"15550783881",)"
           R"("phone_number_id":"106540352242922"},"statuses":[)"
        + statuses + "]},\"field\":\"messages\"}]}]}";
}

// Keeps taking requests from the shared counter until it runs out, opening a fresh TCP connection
// and TLS session for each one. Errors land in `ec` instead of throwing, and each step runs only
// if the one before it succeeded.
net::awaitable<void> client_loop(ssl::context& tls, tcp::endpoint endpoint, const std::string& request,
    std::atomic<long>& remaining, Result& out)
{
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        // fetch_sub returns the old value, so a value of zero or below means the budget is spent.
        // Adding the one back leaves the counter at zero for the other clients. Across all clients
        // exactly `requests` attempts are made.
        if (remaining.fetch_sub(1) <= 0) {
            remaining.fetch_add(1);
            co_return;
        }
        // Latency is measured from before the connect, so it includes the TCP setup and the full
        // handshake.
        const auto started = Clock::now();
        beast::error_code ec;
        auto token = net::redirect_error(net::use_awaitable, ec);
        beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
        auto& lowest = beast::get_lowest_layer(stream);
        // A single deadline set on the TCP layer bounds the whole exchange, so a server that
        // stalls fails the request after 20 seconds instead of hanging the client.
        lowest.expires_after(std::chrono::seconds(20));
        co_await lowest.async_connect(endpoint, token);
        if (!ec)
            co_await stream.async_handshake(ssl::stream_base::client, token);
        if (!ec)
            co_await net::async_write(stream, net::buffer(request), token);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        if (!ec)
            co_await http::async_read(stream, buffer, response, token);
        // Computed before the close, because close reuses `ec`; a response with any status other
        // than 200 counts as a failure.
        const bool good = !ec && response.result_int() == 200;
        // One request per connection: close without waiting for the server's close_notify.
        lowest.socket().close(ec);
        if (good) {
            ++out.ok;
            out.latencies_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        } else {
            ++out.failed;
        }
    }
}

// Starts one thread per client, each running one coroutine on its own single-threaded io_context.
// The TLS context and the request counter are shared, while each coroutine writes only its own
// entry of `parts`. The entries are merged only after every thread has joined.
Result run_load(
    const std::string& name, int port, int clients, std::size_t requests, const std::string& request)
{
    ssl::context tls(ssl::context::tls_client);
    // The certificate is not verified, so a self-signed test certificate is accepted.
    tls.set_verify_mode(ssl::verify_none);
    // No session reuse: every request pays the full handshake, as the platform's do.
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

    std::atomic<long> remaining { static_cast<long>(requests) };
    std::vector<Result> parts(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    // The clock spans thread start-up through the last join, so thread creation is part of the
    // measured time.
    const auto started = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            net::io_context ioc(1);
            net::co_spawn(ioc,
                client_loop(tls, endpoint, request, remaining, parts[static_cast<std::size_t>(i)]),
                net::detached);
            ioc.run();
        });
    }
    for (auto& thread : threads)
        thread.join();
    Result total;
    total.name = name;
    total.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& part : parts) {
        total.ok += part.ok;
        total.failed += part.failed;
        total.latencies_ms.insert(
            total.latencies_ms.end(), part.latencies_ms.begin(), part.latencies_ms.end());
    }
    return total;
}

// Binding port 0 makes the operating system pick a free port. The acceptor closes on return,
// leaving the number for nginx to bind.
int free_port()
{
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Polls with a plain connect every 50 ms until one succeeds or `limit` runs out; a new io_context
// is made for each attempt.
bool wait_listening(int port, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        net::io_context ioc;
        tcp::socket socket(ioc);
        beast::error_code ec;
        socket.connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Runs a private nginx that answers 200 to every path, with its configuration, logs and temp paths
// in a fresh directory under /tmp. Any failure during construction leaves running() false. The
// destructor stops the process and deletes the directory.
class Nginx {
public:
    Nginx(const std::string& cert, const std::string& key)
    {
        const char* candidates[] = { "/usr/sbin/nginx", "/usr/bin/nginx" };
        // Every candidate is checked, so when both exist the later path, /usr/bin/nginx, wins.
        for (const char* path : candidates)
            if (std::filesystem::exists(path))
                m_binary = path;
        if (m_binary.empty())
            return;
        char pattern[] = "/tmp/bench-nginx-XXXXXX";
        // mkdtemp replaces the XXXXXX in `pattern` in place, which is why `pattern` then serves as
        // the directory name.
        if (!mkdtemp(pattern))
            return;
        m_dir = pattern;
        // This makes the directory readable, writable and searchable by every user.
        std::filesystem::permissions(m_dir, std::filesystem::perms::all);
        m_port = free_port();
        const auto conf = m_dir / "nginx.conf";
        std::ofstream out(conf);
        // With "daemon off" the forked child stays the nginx master, so stop() signals the right
        // process. keepalive_timeout 0 and the disabled session cache and tickets make nginx, like
        // the relay, do one request per connection with a full handshake.
        out << "worker_processes auto;\ndaemon off;\npid " << (m_dir / "nginx.pid").string() << ";\n"
            << "error_log " << (m_dir / "error.log").string() << " error;\n"
            << "events { worker_connections 4096; }\n"
            << "http {\n  access_log off;\n  client_body_buffer_size 1m;\n"
            << "  client_body_temp_path " << (m_dir / "body").string() << ";\n"
            << "  proxy_temp_path " << (m_dir / "proxy").string() << ";\n"
            << "  fastcgi_temp_path " << (m_dir / "fastcgi").string() << ";\n"
            << "  uwsgi_temp_path " << (m_dir / "uwsgi").string() << ";\n"
            << "  scgi_temp_path " << (m_dir / "scgi").string() << ";\n"
            << "  keepalive_timeout 0;\n  ssl_session_cache off;\n  ssl_session_tickets off;\n"
            << "  server {\n    listen 127.0.0.1:" << m_port << " ssl;\n"
            << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
            << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
            << "    location / { return 200; }\n  }\n}\n";
        out.close();
        m_pid = fork();
        if (m_pid == 0) {
            execl(m_binary.c_str(), m_binary.c_str(), "-p", m_dir.c_str(), "-c", conf.c_str(),
                static_cast<char*>(nullptr));
            // If exec fails the child exits at once; the parent then notices only because nothing
            // starts listening within 10 seconds.
            _exit(127);
        }
        if (m_pid < 0 || !wait_listening(m_port, std::chrono::seconds(10))) {
            std::cerr << "nginx did not start; see " << (m_dir / "error.log").string() << "\n";
            stop();
        }
    }
    ~Nginx()
    {
        stop();
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
    }
    // Copying is deleted because a copy would signal the same process and remove the same
    // directory a second time.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }

private:
    // Waits for the exit so the child is reaped. Resetting m_pid makes a second call, as from the
    // destructor after a failed start, do nothing.
    void stop() noexcept
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    std::string m_binary;
    std::filesystem::path m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Deleters that let unique_ptr release the OpenSSL objects on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// Returns 0 when the file cannot be opened or holds no readable PEM private key, so the header
// line then prints 0 bits.
int key_bits(const std::string& path)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return 0;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return key ? EVP_PKEY_get_bits(key.get()) : 0;
}

void print(const Result& r)
{
    std::printf("%-10s %8zu ok %6zu failed %9.1f req/s   p50 %7.2f ms   p99 %7.2f ms\n", r.name.c_str(), r.ok,
        r.failed, r.rate(), r.percentile(0.50), r.percentile(0.99));
}

} // namespace

int main(int argc, char** argv)
{
    // hardware_concurrency may return 0, hence the floor of 1; the default of four clients per
    // core keeps every core busy.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int clients = static_cast<int>(cores) * 4;
    std::size_t requests = 4000;
    bool with_nginx = true;
    // The fixtures beside the tests: a 4096-bit RSA key as the enrolment tool makes.
    std::string data
        = (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/data/tls/").string();
    std::string cert = data + "bench_cert.pem";
    std::string key = data + "bench_key.pem";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A non-numeric or negative count parses to at most 0 and is raised to 1. Any unknown
        // option, or an option missing its value, prints the usage and exits with 2.
        if (arg == "--clients" && i + 1 < argc)
            clients = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--requests" && i + 1 < argc)
            requests = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--no-nginx")
            with_nginx = false;
        else if (arg == "--cert" && i + 1 < argc)
            cert = argv[++i];
        else if (arg == "--key" && i + 1 < argc)
            key = argv[++i];
        else {
            std::fprintf(stderr,
                "usage: %s [--clients N] [--requests N] [--no-nginx] [--cert FILE --key FILE]\n", argv[0]);
            return 2;
        }
    }

    const std::string body = payload();
    // One fixed request with its signature and Content-Length precomputed; nginx receives the same
    // bytes and ignores the signature.
    const std::string request
        = "POST /webhook HTTP/1.1\r\nHost: localhost\r\nUser-Agent: facebookexternalua\r\n"
          "Content-Type: application/json\r\nX-Hub-Signature-256: "
        + webhook_signature(k_refresh_key, body) + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;

    std::printf(
        "cores %u, clients %d, requests %zu per server, RSA key %d bits, body %zu bytes, no keep-alive\n",
        cores, clients, requests, key_bits(key), body.size());

    Result relay;
    {
        TYRNFMCWhatsAppServer server;
        // Port 0 lets the server take a free port, and BoundPort reports the one it took.
        server.SetPort(0);
        server.SetPathName("webhook");
        server.SetCertificateFile(cert);
        server.SetCertificateKeyfile(key);
        server.SetRefreshKey(k_refresh_key);
        server.SetFingerPrint(true);
        WebServerLimits limits = server.Limits();
        // Raised to at least twice the client count, because closed connections can linger while
        // new ones arrive.
        limits.max_connections
            = std::max<std::size_t>(limits.max_connections, static_cast<std::size_t>(clients) * 2);
        // Every client comes from 127.0.0.1.
        limits.max_connections_per_address = limits.max_connections;
        server.SetLimits(limits);
        std::atomic<std::size_t> rejected { 0 };
        // The handler does no work beyond suppressing the broadcast and counting verdicts that
        // carry an error, so the run measures the server alone.
        server.OnRawMessage
            = [&](TCustomWhatsAppServer*, const std::string&, bool& broadcast, TWebhookVerdict& verdict) {
                  broadcast = false;
                  if (!verdict.LastError.empty())
                      ++rejected;
              };
        try {
            server.SetActive(true);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "chatrelay server did not start: %s\n", e.what());
            return 1;
        }
        // The warm-up is a tenth of the run plus one, capped at 200: 4000 requests give 200, and
        // 50 give 6. Its result is discarded.
        run_load(
            "warm-up", server.BoundPort(), clients, std::min<std::size_t>(requests / 10 + 1, 200), request);
        relay = run_load("chatrelay", server.BoundPort(), clients, requests, request);
        if (rejected)
            std::fprintf(stderr, "warning: %zu requests failed the signature check\n", rejected.load());
    }
    print(relay);

    // The exit status is 0 only when no request failed, in every path out of main.
    if (!with_nginx)
        return relay.failed == 0 ? 0 : 1;
    Nginx nginx(cert, key);
    if (!nginx.running()) {
        std::printf("nginx        not available; no ratio\n");
        return relay.failed == 0 ? 0 : 1;
    }
    run_load("warm-up", nginx.port(), clients, std::min<std::size_t>(requests / 10 + 1, 200), request);
    Result reference = run_load("nginx", nginx.port(), clients, requests, request);
    print(reference);
    // Ratios above 1 mean the relay is faster in throughput but slower in latency. The p99 needs
    // no separate guard, since in sorted data it is never below a positive p50.
    if (reference.rate() > 0 && reference.percentile(0.5) > 0)
        std::printf("ratio chatrelay/nginx: throughput %.2f, p50 latency %.2f, p99 latency %.2f\n",
            relay.rate() / reference.rate(), relay.percentile(0.5) / reference.percentile(0.5),
            relay.percentile(0.99) / reference.percentile(0.99));
    return relay.failed == 0 && reference.failed == 0 ? 0 : 1;
}
