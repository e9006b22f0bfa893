// The inside of the HTTPS server of web_socket_server.h, shared by its units:
// listening (web_socket_server.cpp), TLS material (web_server_tls.cpp), HTTP
// text (web_server_text.cpp) and one connection (web_server_connection.cpp).
// Included by those units only.
#pragma once

#include "platform/net/web_socket_server.h"
#include "util/text.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One accepted connection. Everything but `done` is touched only by the
// connection's own thread, or through a handler posted to its io_context.
struct TIdContext {
    net::io_context ioc { 1 };
    std::atomic<bool> done { false };
    Clock::time_point accepted_at;
    std::string peer; // the client's address, for warnings
    // Set from the arrival of the whole request until the answer is out: a
    // stop meanwhile lets the answer go, so that a stored payload is answered.
    bool responding = false;
    std::function<void()> close_socket;
};

namespace web_server {

// The key a client address is counted under: IPv4 (also mapped into IPv6)
// by the whole address, IPv6 by its /64.
using AddressKey = net::ip::address_v6::bytes_type;

struct RunConfig {
    WebServerLimits limits;
    std::string path_name;
    std::shared_ptr<ssl::context> tls;
};

using Response = http::response<http::string_body>;

// TLS material (web_server_tls.cpp).
struct PasswordRequest {
    TCustomWebSocketServer* server = nullptr;
    const TWebSocketServerGetSSLPasswordEvent* event = nullptr;
    std::exception_ptr failure;
};

struct TlsFiles {
    std::string root;
    std::string certificate;
    std::string key;
};

// A server context from the PEM files; throws std::runtime_error naming the file at fault.
std::shared_ptr<ssl::context> make_tls_context(const TlsFiles& files, PasswordRequest& password);

// HTTP text (web_server_text.cpp).
using util::iequals;
// Percent-decoding; a '%' without two hex digits stays as it is.
std::string url_decode(std::string_view text, bool plus_is_space);
void parse_params(std::string_view text, std::vector<std::pair<std::string, std::string>>& params);
// The path of a request target: before "?", with an absolute form's scheme and authority removed.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);
bool is_form_urlencoded(std::string_view content_type);
// UTF-8 text in the charset of the response; only the Latin-1 family needs converting.
std::string encode_body(const std::string& text, const std::string& charset);
// A line break in a header value would let the text start headers of its own.
std::string header_text(std::string text);

} // namespace web_server

class TCustomWebSocketServer::Impl {
    using AddressKey = web_server::AddressKey;
    using RunConfig = web_server::RunConfig;
    using Response = web_server::Response;

public:
    explicit Impl(TCustomWebSocketServer& owner)
        : m_owner(owner)
    {
    }

    int port = 8888;
    std::string path_name;
    bool use_ssl = false;
    std::string certificate_file;
    std::string key_file;
    std::string root_file;
    WebServerLimits limits;

    std::atomic<bool> active { false };
    std::atomic<int> bound_port { 0 };

    void start();
    void stop() noexcept;

private:
    // One listening socket and the timer of its pauses.
    struct AcceptSlot {
        tcp::acceptor acceptor;
        net::steady_timer pause;
    };
    // What the accept thread runs on; its sockets close with it.
    struct Listener {
        net::io_context ioc { 1 };
        std::deque<AcceptSlot> slots; // stable addresses: the handlers hold them
    };
    // Accepting that failed for want of a resource, until it works again.
    struct Shortage {
        bool on = false;
        Clock::time_point since;
        Clock::time_point last;
        std::size_t failures = 0;
        std::chrono::milliseconds pause { 0 };
    };

    void run_listener(Listener& listener, int port) noexcept;
    void accept_next(AcceptSlot& slot);
    void accept_failed(AcceptSlot& slot, const error_code& ec);
    // Takes one accepted connection onto a thread of its own; false when a
    // resource ran short, and accepting is then to pause.
    bool take(tcp::socket socket) noexcept;
    void pause(AcceptSlot& slot);
    void short_of(const std::string& cause) noexcept;
    void took() noexcept;
    void log(TListenerLogLevel level, const std::string& text) noexcept;
    void warn(const TIdContext& context, const std::string& text) noexcept;
    void run_connection(
        std::shared_ptr<TIdContext> context, std::shared_ptr<const RunConfig> config, tcp::socket socket);
    // One connection's exchange, in steps (web_server_serve.h).
    template <class Stream>
    net::awaitable<void> serve(TIdContext& context, Stream& stream, std::shared_ptr<const RunConfig> config);
    template <class Stream>
    net::awaitable<void> respond(
        TIdContext& context, Stream& stream, const WebServerLimits& limits, Response res);
    template <class Warning>
    int fail(const TIdContext& context, const error_code& ec, const Warning& warning);
    Response handle(TIdContext& context, http::request<http::string_body>& request, const RunConfig& config);

    TCustomWebSocketServer& m_owner;
    // Serialises start and stop; held for binding and joining only, never around a callback.
    std::mutex m_state_mutex;
    std::shared_ptr<const RunConfig> m_config;
    std::unique_ptr<Listener> m_listener;
    std::thread m_accept_thread;
    std::atomic<bool> m_stopping { false }; // the end of the accept thread was asked for
    Shortage m_shortage; // the accept thread's

    struct Connection {
        std::shared_ptr<TIdContext> context;
        std::thread thread;
        AddressKey address;
    };
    // Guards m_connections: written by the accept thread, emptied by stop.
    std::mutex m_connections_mutex;
    std::vector<Connection> m_connections;
};
