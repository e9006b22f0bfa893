// A small HTTPS client for the server tests: raw request bytes in, the raw
// answer out, then parsed. Header-only so that both test suites can use it.
#pragma once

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
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Settings for one call of https_exchange; the zero TLS versions leave the library defaults in
// place, since the context is only changed when a version is non-zero.
struct ClientOptions {
    std::string host = "127.0.0.1";
    bool tls = true;
    bool verify = true; // against root_ca.pem, for the name "localhost"
    int min_tls_version = 0; // e.g. TLS1_1_VERSION with max to offer an old protocol only
    int max_tls_version = 0;
    bool send_nothing = false; // connect (and handshake) only, then wait for the server to close
    bool handshake = true; // false: open TCP only, no TLS handshake
    bool head = false; // the answer has no body whatever its Content-Length says
    std::chrono::milliseconds pause { 0 }; // between the pieces of the request
    std::chrono::milliseconds timeout { 5000 };
};

// Result of one exchange: the connection flags and raw bytes are filled while talking, and parsed,
// status, reason, headers and body only afterwards by parse_answer.
struct Exchange {
    bool connected = false;
    bool handshake_done = false;
    std::string error; // the first failure, empty when none
    std::string raw; // every byte received
    bool parsed = false;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::chrono::milliseconds elapsed { 0 };

    // Returns an empty string when the header is absent, so callers that must tell absent from
    // empty use has_header; names must be given in lower case to match the stored keys.
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

namespace client_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Fills the parsed fields from out.raw and leaves parsed false on any parse failure or when the
// status line and headers are incomplete.
inline void parse_answer(Exchange& out, bool head)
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
    // With head set the parser expects no body, so a HEAD answer with Content-Length: 10 still
    // counts as done after its headers.
    parser.skip(head);
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    std::size_t offset = 0;
    // put consumes what it can; need_more with zero bytes used means only a partial element
    // remains, so the loop stops rather than spinning.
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
    // A body delimited by the server closing the connection is completed here, while a body
    // shorter than its Content-Length makes put_eof report an error and nothing is parsed.
    if (!parser.is_done() && parser.is_header_done())
        parser.put_eof(ec);
    if (!parser.is_header_done() || ec)
        return;
    const auto& res = parser.get();
    out.parsed = true;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    // emplace keeps the first value when a header name repeats, and names are folded to lower case
    // so that lookups ignore case.
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace(name, std::string(field.value()));
    }
    out.body = res.body();
}

// Writes the pieces in order, then reads until the stream ends or fails; it works on the TLS
// stream or the bare TCP layer alike.
template <class Stream>
net::awaitable<void> talk(
    Stream& stream, const std::vector<std::string>& pieces, const ClientOptions& options, Exchange& out)
{
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    net::steady_timer pause(co_await net::this_coro::executor);
    if (!options.send_nothing) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The pause only separates pieces, so none is taken before the first one.
            if (i != 0 && options.pause.count() > 0) {
                pause.expires_after(options.pause);
                co_await pause.async_wait(token);
            }
            co_await net::async_write(stream, net::buffer(pieces[i]), token);
            if (ec) {
                out.error = "write: " + ec.message();
                // After a failed write the loop still reads, so whatever the server sent before
                // closing is kept in raw.
                break;
            }
        }
    }
    char buffer[16384];
    for (;;) {
        ec = {};
        auto n = co_await stream.async_read_some(net::buffer(buffer), token);
        // Bytes are appended before the error check so that data delivered together with an error
        // is not lost.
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
inline Exchange https_exchange(
    int port, const std::vector<std::string>& pieces, const ClientOptions& options = {})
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
    // The connect is blocking and happens before any coroutine; on failure the function returns
    // before parsing, so parsed stays false.
    socket.connect(tcp::endpoint(net::ip::make_address(options.host), static_cast<unsigned short>(port)), ec);
    if (ec) {
        out.error = "connect: " + ec.message();
        return out;
    }
    out.connected = true;

    bool done = false;
    // The coroutine captures everything by reference; done is set only when it finishes, which is
    // how a timeout is detected.
    auto run = [&]() -> net::awaitable<void> {
        boost::system::error_code step_ec;
        // Without TLS or without a handshake the bytes go over plain TCP, which lets tests send
        // cleartext to the TLS port.
        if (!options.tls || !options.handshake) {
            co_await client_detail::talk(beast::get_lowest_layer(stream), pieces, options, out);
        } else {
            // SNI is always localhost, and with verify the certificate name is also checked
            // against localhost.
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
        // Closing the socket cancels the pending operations; the context is restarted and run
        // briefly so the coroutine can finish before the stream and out go out of scope.
        beast::get_lowest_layer(stream).close();
        ioc.restart();
        ioc.run_for(std::chrono::seconds(1));
    }
    out.elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Parsing runs even after an error or timeout, over whatever bytes arrived.
    client_detail::parse_answer(out, options.head);
    return out;
}

// Sends the whole request as one piece.
inline Exchange https_exchange(int port, const std::string& request, const ClientOptions& options = {})
{
    return https_exchange(port, std::vector<std::string> { request }, options);
}

// A request with Host and, when a body is given, its Content-Length.
inline std::string make_request(const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::optional<std::string>& body = std::nullopt)
{
    // Host is always localhost and the headers are appended unchecked; an empty body still adds
    // Content-Length: 0, while no body adds no Content-Length.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n";
    if (body)
        text += *body;
    return text;
}

} // namespace test
