// One connection of the HTTPS server: its thread and stream, the handler's
// call and the answer it makes; the exchange itself is in web_server_serve.h.
#include "platform/net/web_server_serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace web_server {

// "10 s", "1.5 s": deadlines as the warnings name them.
std::string seconds_text(std::chrono::milliseconds duration)
{
    // Whole seconds come first, then the rest with trailing zeros trimmed. For example, 1500 ms
    // gives "1" and ".500", which trims to ".5", so "1.5 s". 10000 ms has no rest and gives "10
    // s".
    std::string text = std::to_string(duration.count() / 1000);
    if (auto rest = duration.count() % 1000) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(rest));
        std::string fraction = digits;
        while (fraction.back() == '0')
            fraction.pop_back();
        text += fraction;
    }
    return text + " s";
}

// The step a body earns time ahead of what has arrived, and the unit of body_time_per_64k.
constexpr std::uint64_t k_body_step = 64 * 1024;

std::chrono::milliseconds request_time(
    const WebServerLimits& limits, std::uint64_t arrived, std::optional<std::uint64_t> declared)
{
    // A missing declared length sets no cap. For example, 10000 bytes arrived and 1000000
    // declared, under a larger body_limit, grant 75536 bytes. At 1000 ms per 64k that adds 1152 ms
    // to request_timeout.
    const std::uint64_t granted = std::min({ arrived + k_body_step, declared.value_or(UINT64_MAX),
        static_cast<std::uint64_t>(limits.body_limit) });
    const double per_byte
        = static_cast<double>(limits.body_time_per_64k.count()) / static_cast<double>(k_body_step);
    return limits.request_timeout
        + std::chrono::milliseconds(static_cast<long long>(per_byte * static_cast<double>(granted)));
}

Response plain_response(int status, const std::string& reason)
{
    // 11 is HTTP/1.1. Every plain answer closes the connection and carries no body.
    Response res { static_cast<http::status>(status), 11 };
    res.reason(reason.empty() ? http_reason_phrase(status) : reason);
    res.set(http::field::connection, "close");
    res.content_length(0);
    return res;
}

} // namespace web_server

// An exception from the warning callback is swallowed so that it cannot escape the connection
// code.
void TCustomWebSocketServer::Impl::warn(const TIdContext& context, const std::string& text) noexcept
{
    try {
        if (m_owner.OnConnectionWarning)
            m_owner.OnConnectionWarning(&m_owner, "Connection from " + context.peer + " closed: " + text);
    } catch (...) {
        // A failing log harms no connection.
    }
}

void TCustomWebSocketServer::Impl::run_connection(
    std::shared_ptr<TIdContext> context, std::shared_ptr<const RunConfig> config, tcp::socket socket)
{
    try {
        if (config->tls) {
            TlsStream stream(std::move(socket), *config->tls);
            // close_socket lets a stop close this stream; for TLS it closes the TCP layer beneath.
            context->close_socket = [&stream] { beast::get_lowest_layer(stream).close(); };
            net::co_spawn(context->ioc, serve(*context, stream, config), net::detached);
            // run returns only when the exchange and every handler on ioc are finished, so the
            // stream outlives them.
            context->ioc.run();
        } else {
            PlainStream stream(std::move(socket));
            context->close_socket = [&stream] { stream.close(); };
            net::co_spawn(context->ioc, serve(*context, stream, config), net::detached);
            context->ioc.run();
        }
    } catch (...) {
        // A connection's failure ends that connection only.
    }
    context->close_socket = nullptr;
    // done is the one atomic member and is set last, after close_socket is cleared.
    context->done = true;
}

Response TCustomWebSocketServer::Impl::handle(
    TIdContext& context, http::request<http::string_body>& request, const RunConfig& config)
{
    const auto [raw_path, query] = split_target(request.target());

    // An empty path_name accepts any path. Otherwise the match ignores case, with or without the
    // leading slash.
    if (!config.path_name.empty() && !iequals(raw_path, config.path_name)
        && !iequals(raw_path, "/" + config.path_name))
        return plain_response(404, "NOT FOUND");

    // No WebSocket feature is used, so an upgrade is refused rather than taken over.
    for (auto it = request.find(http::field::connection);
         it != request.end() && it->name() == http::field::connection; ++it)
        if (it->value().find("Upgrade") != beast::string_view::npos)
            return plain_response(400);

    const auto verb = request.method();
    // Other verbs get 405, with Allow naming the three taken.
    if (verb != http::verb::get && verb != http::verb::post && verb != http::verb::head) {
        auto res = plain_response(405);
        res.set(http::field::allow, "GET, POST, HEAD");
        return res;
    }

    TIdHTTPRequestInfo info;
    info.Command = std::string(request.method_string());
    info.Document = url_decode(raw_path, false);
    const std::string_view target = request.target();
    // URI keeps the target's path undecoded; Document is decoded with '+' left as it is.
    info.URI = std::string(target.substr(0, target.find('?')));
    // Each field is rebuilt as "Name: value\r\n"; a repeated field gets one line per occurrence.
    for (const auto& field : request) {
        info.RawHeaders.append(field.name_string().data(), field.name_string().size());
        info.RawHeaders += ": ";
        info.RawHeaders.append(field.value().data(), field.value().size());
        info.RawHeaders += "\r\n";
    }
    parse_params(query, info.Params);
    // A body counts only when it is declared by Content-Length or chunked coding. A form body adds
    // to Params after the query's pairs, and any other body goes to PostStream.
    const bool has_body = request.count(http::field::content_length) != 0 || request.chunked();
    if (has_body && is_form_urlencoded(request[http::field::content_type]))
        parse_params(request.body(), info.Params);
    else if (has_body)
        info.PostStream = std::move(request.body());

    TIdHTTPResponseInfo out;
    try {
        // Any exception from the handler becomes a 500.
        m_owner.DoHTTPRequest(&context, &info, &out);
    } catch (...) {
        return plain_response(500);
    }

    // A status outside three digits becomes a 500.
    if (out.ResponseNo < 100 || out.ResponseNo > 999)
        return plain_response(500);
    Response res { static_cast<http::status>(out.ResponseNo), 11 };
    res.reason(header_text(out.ResponseText.empty() ? http_reason_phrase(out.ResponseNo) : out.ResponseText));
    res.set(http::field::connection, "close");
    // The body is encoded first so that Content-Length counts the bytes actually sent.
    std::string body = encode_body(out.ContentText, out.CharSet);
    std::string content_type = out.ContentType;
    // A body with no content type is sent as text/html, and with no charset as UTF-8. An empty
    // body with neither gets no Content-Type.
    if (content_type.empty() && !body.empty())
        content_type = "text/html";
    if (!content_type.empty()) {
        const std::string charset = out.CharSet.empty() && !body.empty() ? std::string("UTF-8") : out.CharSet;
        res.set(http::field::content_type,
            header_text(charset.empty() ? content_type : content_type + "; charset=" + charset));
    }
    if (!out.Location.empty())
        res.set(http::field::location, header_text(out.Location));
    res.content_length(body.size());
    // HEAD keeps the Content-Length of the body it would send but sends none.
    if (verb != http::verb::head)
        res.body() = std::move(body);
    return res;
}
