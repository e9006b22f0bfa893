// One connection's exchange, from the TLS handshake to the lingering close,
// for both kinds of stream; compiled once per stream, in web_server_serve_tls.cpp
// and web_server_serve_plain.cpp, as it is the costliest code to compile.
#pragma once

#include "platform/net/web_server_impl.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <optional>

namespace web_server {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

inline constexpr std::chrono::milliseconds k_linger { 2000 };

// "10 s", "1.5 s": deadlines as the warnings name them.
std::string seconds_text(std::chrono::milliseconds duration);

// The time a request may take from the handshake on. Its body earns time as
// it arrives, one step ahead, up to its declared length: a large body sent at
// a fair pace finishes, while a trickle cannot buy the time that a large
// declared length would grant.
std::chrono::milliseconds request_time(
    const WebServerLimits& limits, std::uint64_t arrived, std::optional<std::uint64_t> declared);

Response plain_response(int status, const std::string& reason = {});

using RequestParser = http::request_parser<http::string_body>;

// The time the headers may take from the handshake on.
inline std::chrono::milliseconds header_time(const WebServerLimits& limits)
{
    return std::min(limits.header_timeout, limits.request_timeout);
}

inline void set_limits(RequestParser& parser, const WebServerLimits& limits)
{
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_limit, UINT32_MAX)));
    parser.body_limit(limits.body_limit);
}

// A length and a transfer coding together, or a coding that does not end
// in chunked, leave the body's end in doubt: the classic smuggling vector.
inline bool body_end_in_doubt(const RequestParser& parser)
{
    const auto& header = parser.get();
    return header.count(http::field::transfer_encoding) != 0
        && (header.count(http::field::content_length) != 0 || !parser.chunked());
}

inline std::optional<std::uint64_t> declared_length(const RequestParser& parser)
{
    std::optional<std::uint64_t> declared;
    if (auto length = parser.content_length())
        declared = *length;
    return declared;
}

inline bool wants_continue(const RequestParser& parser)
{
    return !parser.is_done() && iequals(parser.get()[http::field::expect], "100-continue");
}

} // namespace web_server

using namespace web_server;

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete
// once the frame's allocation is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The one place that says how a failed read or handshake ends the connection:
// 0 closes it without an answer, anything else is the status to answer. A
// timeout is the client's stall and is warned of in the step's own words; a
// malformed or oversized request is answered. Everything else (the end of the
// stream, a reset, a TLS stream cut short without close_notify) is the client
// going away, which is how most connections end: nobody is left to read an
// answer or to be warned about.
template <class Warning>
int TCustomWebSocketServer::Impl::fail(
    const TIdContext& context, const error_code& ec, const Warning& warning)
{
    if (ec == beast::error::timeout) {
        warn(context, warning());
        return 0;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return 431;
    if (ec == http::error::body_limit)
        return 413;
    if (ec.category() == http::make_error_code(http::error::bad_target).category()
        && ec != http::error::end_of_stream && ec != http::error::partial_message)
        return 400;
    return 0;
}

// Writes the answer, then closes with a linger. A failed write is the client
// gone: nothing is left to do.
template <class Stream>
net::awaitable<void> TCustomWebSocketServer::Impl::respond(
    TIdContext& context, Stream& stream, const WebServerLimits& limits, Response res)
{
    auto& lowest = beast::get_lowest_layer(stream);
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);

    context.responding = true;
    lowest.expires_after(std::max(limits.handshake_timeout, std::chrono::milliseconds(1000)));
    co_await http::async_write(stream, res, token);
    if (ec)
        co_return;
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
        // Send our close_notify without waiting for the client's: the answer is complete.
        SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        co_await stream.async_shutdown(token);
    }
    // Lingering close: a close with unread request bytes would reset the
    // connection and could destroy the answer before the client reads it.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    context.responding = false;
    lowest.expires_after(std::min(limits.header_timeout, k_linger));
    char discard[4096];
    for (;;) {
        co_await lowest.async_read_some(net::buffer(discard), token);
        if (ec)
            break;
    }
}

template <class Stream>
net::awaitable<void> TCustomWebSocketServer::Impl::serve(
    TIdContext& context, Stream& stream, std::shared_ptr<const RunConfig> config)
{
    const auto& limits = config->limits;
    auto& lowest = beast::get_lowest_layer(stream);
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);

    if constexpr (!std::is_same_v<Stream, PlainStream>) {
        lowest.expires_at(context.accepted_at + limits.handshake_timeout);
        co_await stream.async_handshake(ssl::stream_base::server, token);
        if (ec) {
            fail(context, ec, [&] {
                return "TLS handshake not complete within " + seconds_text(limits.handshake_timeout) + ".";
            });
            co_return;
        }
    }

    // Fixed points in time from the handshake on, which only the body's
    // arrival moves on.
    const auto started = Clock::now();
    beast::flat_buffer buffer;
    RequestParser parser;
    set_limits(parser, limits);

    lowest.expires_at(started + header_time(limits));
    co_await http::async_read_header(stream, buffer, parser, token);
    if (ec) {
        const int status = fail(context, ec,
            [&] { return "request headers not complete within " + seconds_text(header_time(limits)) + "."; });
        if (status != 0)
            co_await respond(context, stream, limits, plain_response(status));
        co_return;
    }
    if (body_end_in_doubt(parser)) {
        co_await respond(context, stream, limits, plain_response(400));
        co_return;
    }

    const std::optional<std::uint64_t> declared = declared_length(parser);
    auto time_allowed = [&] { return request_time(limits, parser.get().body().size(), declared); };
    if (wants_continue(parser)) {
        http::response<http::empty_body> go_on { http::status::continue_, 11 };
        lowest.expires_at(started + time_allowed());
        co_await http::async_write(stream, go_on, token);
        if (ec) // the client is gone, as after any failed write
            co_return;
    }
    while (!parser.is_done()) {
        const auto allowed = time_allowed();
        lowest.expires_at(started + allowed);
        co_await http::async_read_some(stream, buffer, parser, token);
        if (ec) {
            const int status = fail(context, ec, [&] {
                return "request" + (declared ? " of " + std::to_string(*declared) + " bytes" : std::string())
                    + " not complete within " + seconds_text(allowed) + ".";
            });
            if (status != 0)
                co_await respond(context, stream, limits, plain_response(status));
            co_return;
        }
    }

    // A stop closes the connections that are not answering yet. A read that
    // finished just before its close still hands over the request; taken now,
    // its work would be done with no way left to answer it.
    if (!lowest.socket().is_open())
        co_return;
    context.responding = true;
    auto request = parser.release();
    co_await respond(context, stream, limits, handle(context, request, *config));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Compiled in web_server_serve_tls.cpp and web_server_serve_plain.cpp only.
extern template net::awaitable<void> TCustomWebSocketServer::Impl::serve<TlsStream>(
    TIdContext& context, TlsStream& stream, std::shared_ptr<const RunConfig> config);
extern template net::awaitable<void> TCustomWebSocketServer::Impl::serve<PlainStream>(
    TIdContext& context, PlainStream& stream, std::shared_ptr<const RunConfig> config);
