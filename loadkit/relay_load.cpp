// The platform-like sender: one request per TLS connection.
#include "loadkit/relay_load.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace relay_load {

namespace {

// One request on a fresh TLS connection: the status, or 0 when the
// connection was refused, cut or timed out.
int post_once(boost::asio::ssl::context& tls, int port, const std::string& request,
    std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    // Each call builds its own io_context and a new TCP and TLS connection, so no session or
    // socket is reused between requests; any thrown error maps to 0.
    try {
        net::io_context ioc;
        beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
        auto& tcp = beast::get_lowest_layer(stream);
        tcp.expires_after(timeout);
        tcp.connect(
            net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        stream.handshake(net::ssl::stream_base::client);
        // request is already a complete HTTP request built by signed_request and is written as raw
        // bytes; only the answer is parsed by Beast.
        net::write(stream, net::buffer(request));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        beast::error_code ignored;
        // Closes the TCP socket without a TLS shutdown, and any error from that close is
        // discarded.
        tcp.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        return static_cast<int>(response.result_int());
    } catch (const std::exception&) {
        return 0;
    }
}

boost::asio::ssl::context client_context()
{
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.set_verify_mode(boost::asio::ssl::verify_none);
    return tls;
}

} // namespace

// Each sender thread takes delivery indexes from a shared atomic counter, so every delivery is
// sent by exactly one thread. Each thread adds up its counts in its own Result and merges them
// into total once, under total_lock. With zero senders no thread runs and every count stays at
// zero.
Result run(const std::vector<Delivery>& deliveries, const Options& options)
{
    Result total;
    std::mutex total_lock; // guards total
    std::atomic<std::size_t> next { 0 };
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < options.senders; ++s) {
        threads.emplace_back([&] {
            auto tls = client_context();
            Result mine;
            // next++ returns the old value, so the indexes 0, 1, 2… are handed out once each; the
            // counter can end up past the size by up to one step per sender, and those extra
            // values are simply dropped.
            for (std::size_t i = next++; i < deliveries.size(); i = next++) {
                const std::string request = signed_request(deliveries[i].body, options.key, options.path);
                const auto first = std::chrono::steady_clock::now();
                bool ok = false;
                for (int attempt = 0; attempt < options.max_attempts && !ok; ++attempt) {
                    // The deadline is measured from the first attempt and checked before each try,
                    // so a delivery makes at most max_attempts tries, each one starting before
                    // give_up_after has run out.
                    if (std::chrono::steady_clock::now() - first > options.give_up_after)
                        break;
                    const auto t0 = std::chrono::steady_clock::now();
                    const int status = post_once(tls, options.port, request);
                    const auto t1 = std::chrono::steady_clock::now();
                    ++mine.attempts;
                    // Counts a 200 answer as lost when this thread's own attempt count is a
                    // multiple of lose_answer_every. With 3, the thread's attempts 3, 6, 9… fail
                    // even though the relay accepted them.
                    const bool lost = status == 200 && options.lose_answer_every > 0
                        && mine.attempts % static_cast<std::size_t>(options.lose_answer_every) == 0;
                    mine.lost_answers += lost;
                    if (status == 200 && !lost) {
                        ok = true;
                        // Records the latency of the successful try only, with no pauses or
                        // earlier tries included.
                        mine.latencies_ms.push_back(
                            std::chrono::duration<double, std::milli>(t1 - t0).count());
                    } else {
                        ++mine.failed_attempts;
                        // The pause also follows the last failed try before the delivery is given
                        // up.
                        std::this_thread::sleep_for(options.retry_pause);
                    }
                }
                (ok ? mine.delivered : mine.given_up)++;
            }
            std::lock_guard lock(total_lock);
            total.delivered += mine.delivered;
            total.attempts += mine.attempts;
            total.failed_attempts += mine.failed_attempts;
            total.given_up += mine.given_up;
            total.lost_answers += mine.lost_answers;
            total.latencies_ms.insert(
                total.latencies_ms.end(), mine.latencies_ms.begin(), mine.latencies_ms.end());
        });
    }
    for (auto& t : threads)
        t.join();
    // Wall time from before the threads started until the last one was joined.
    total.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Sorted so that a percentile can be read by index.
    std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
    return total;
}

// A single request on its own TLS context, with the caller's timeout; returns the status, or 0 as
// post_once does.
int warm_up(const Options& options, const std::string& body, std::chrono::milliseconds timeout)
{
    auto tls = client_context();
    return post_once(tls, options.port, signed_request(body, options.key, options.path), timeout);
}

} // namespace relay_load
