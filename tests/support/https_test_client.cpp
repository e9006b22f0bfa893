// The server tests' HTTPS client.
#include "support/https_test_client.h"

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <cctype>

namespace test {

namespace client_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

void parse_answer(Exchange& out, bool head)
{
    std::string_view raw = out.raw;
    // An interim 100 Continue goes before the real answer.
    while (raw.rfind("HTTP/1.1 100", 0) == 0) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos)
            return;
        raw.remove_prefix(end + 4);
    }
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    std::size_t offset = 0;
    while (offset < raw.size() && !parser.is_done()) {
        auto used = parser.put(net::buffer(raw.data() + offset, raw.size() - offset), ec);
        if (ec == http::error::need_more) {
            ec = {};
            if (used == 0)
                break;
        }
        if (ec)
            return;
        offset += used;
    }
    if (!parser.is_done() && parser.is_header_done())
        parser.put_eof(ec);
    if (!parser.is_header_done() || ec)
        return;
    const auto& res = parser.get();
    out.parsed = true;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace(name, std::string(field.value()));
    }
    out.body = res.body();
}

template <class Stream>
net::awaitable<void> talk(
    Stream& stream, const std::vector<std::string>& pieces, const ClientOptions& options, Exchange& out)
{
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    net::steady_timer pause(co_await net::this_coro::executor);
    if (!options.send_nothing) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i != 0 && options.pause.count() > 0) {
                pause.expires_after(options.pause);
                co_await pause.async_wait(token);
            }
            co_await net::async_write(stream, net::buffer(pieces[i]), token);
            if (ec) {
                out.error = "write: " + ec.message();
                break;
            }
        }
    }
    char buffer[16384];
    for (;;) {
        ec = {};
        auto n = co_await stream.async_read_some(net::buffer(buffer), token);
        out.raw.append(buffer, n);
        if (ec) {
            // The end of the stream, with or without the TLS close_notify.
            if (ec != net::error::eof && ec != net::ssl::error::stream_truncated && out.error.empty())
                out.error = "read: " + ec.message();
            break;
        }
    }
}

} // namespace client_detail

// Sends the pieces in order over one connection and reads until the server closes.
Exchange https_exchange(int port, const std::vector<std::string>& pieces, const ClientOptions& options)
{
    namespace net = boost::asio;
    namespace ssl = boost::asio::ssl;
    namespace beast = boost::beast;
    using tcp = net::ip::tcp;

    Exchange out;
    const auto started = std::chrono::steady_clock::now();
    net::io_context ioc;
    ssl::context context(ssl::context::tls_client);
    if (options.min_tls_version)
        SSL_CTX_set_min_proto_version(context.native_handle(), options.min_tls_version);
    if (options.max_tls_version) {
        SSL_CTX_set_max_proto_version(context.native_handle(), options.max_tls_version);
        // Old protocols need the lowest security level of OpenSSL 3 to be offered at all.
        SSL_CTX_set_security_level(context.native_handle(), 0);
        SSL_CTX_set_cipher_list(context.native_handle(), "ALL:@SECLEVEL=0");
    }
    if (options.verify) {
        context.set_verify_mode(ssl::verify_peer);
        context.load_verify_file(data_path("tls/root_ca.pem").string());
    }

    beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
    auto& socket = beast::get_lowest_layer(stream).socket();
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address(options.host), static_cast<unsigned short>(port)), ec);
    if (ec) {
        out.error = "connect: " + ec.message();
        return out;
    }
    out.connected = true;

    bool done = false;
    auto run = [&]() -> net::awaitable<void> {
        boost::system::error_code step_ec;
        if (!options.tls || !options.handshake) {
            co_await client_detail::talk(beast::get_lowest_layer(stream), pieces, options, out);
        } else {
            SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
            if (options.verify)
                SSL_set1_host(stream.native_handle(), "localhost");
            co_await stream.async_handshake(
                ssl::stream_base::client, net::redirect_error(net::use_awaitable, step_ec));
            if (step_ec) {
                out.error = "handshake: " + step_ec.message();
            } else {
                out.handshake_done = true;
                co_await client_detail::talk(stream, pieces, options, out);
            }
        }
        done = true;
    };
    net::co_spawn(ioc, run(), net::detached);
    ioc.run_for(options.timeout);
    if (!done) {
        if (out.error.empty())
            out.error = "timeout";
        beast::get_lowest_layer(stream).close();
        ioc.restart();
        ioc.run_for(std::chrono::seconds(1));
    }
    out.elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    client_detail::parse_answer(out, options.head);
    return out;
}

Exchange https_exchange(int port, const std::string& request, const ClientOptions& options)
{
    return https_exchange(port, std::vector<std::string> { request }, options);
}

int free_port()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, { boost::asio::ip::tcp::v4(), 0 });
    return acceptor.local_endpoint().port();
}

bool wait_listening(int port, std::chrono::milliseconds timeout)
{
    return wait_until(
        [port] {
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::socket socket(ioc);
            boost::system::error_code ec;
            socket.connect({ boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port) }, ec);
            return !ec;
        },
        timeout);
}

} // namespace test
