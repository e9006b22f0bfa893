// HTTPS server under the webhook, on Boost.Beast/Asio and OpenSSL.
#include "platform/net/web_socket_server.h"

#include "platform/ssl/openssl_kit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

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

namespace {

using platform::ssl::memory_bio;
using platform::ssl::PkeyPtr;
using platform::ssl::X509Ptr;

// TLS 1.2 suites: forward secrecy and AEAD only; TLS 1.3 keeps OpenSSL's defaults.
constexpr const char* k_tls12_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr int k_listen_backlog = 511;
constexpr std::chrono::milliseconds k_accept_retry { 50 };
constexpr std::chrono::milliseconds k_linger { 2000 };
// A connection's socket plus its event loop's epoll, eventfd and timerfd.
constexpr rlim_t k_descriptors_per_connection = 4;
// Listening sockets, the database client, PEM and log files.
constexpr rlim_t k_descriptors_besides = 1024;

// The key a client address is counted under: IPv4 (also mapped into IPv6)
// by the whole address, IPv6 by its /64.
using AddressKey = net::ip::address_v6::bytes_type;

net::ip::address unmapped(const net::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

AddressKey address_key(const net::ip::address& address)
{
    if (address.is_v4())
        return net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes();
    AddressKey key = address.to_v6().to_bytes();
    std::fill(key.begin() + 8, key.end(), static_cast<unsigned char>(0));
    return key;
}

// The soft limit of open files is often 1024, too few for max_connections.
void make_room_for_descriptors(std::size_t connections) noexcept
{
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    const rlim_t wanted
        = static_cast<rlim_t>(connections) * k_descriptors_per_connection + k_descriptors_besides;
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted)
        return;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
}

// "10 s", "1.5 s": deadlines as the warnings name them.
std::string seconds_text(std::chrono::milliseconds duration)
{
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

constexpr std::uint64_t k_body_step = 64 * 1024;

// The time a request may take from the handshake on. Its body earns time as
// it arrives, one step ahead, up to its declared length: a large body sent at
// a fair pace finishes, while a trickle cannot buy the time that a large
// declared length would grant.
std::chrono::milliseconds request_time(
    const WebServerLimits& limits, std::uint64_t arrived, std::optional<std::uint64_t> declared)
{
    const std::uint64_t granted = std::min({ arrived + k_body_step, declared.value_or(UINT64_MAX),
        static_cast<std::uint64_t>(limits.body_limit) });
    const double per_byte
        = static_cast<double>(limits.body_time_per_64k.count()) / static_cast<double>(k_body_step);
    return limits.request_timeout
        + std::chrono::milliseconds(static_cast<long long>(per_byte * static_cast<double>(granted)));
}

std::string openssl_errors()
{
    return platform::ssl::error_text("unknown TLS error");
}

[[noreturn]] void fail(const char* what, const std::string& cause)
{
    throw std::runtime_error(std::string(what) + " " + cause);
}

std::string read_whole_file(const std::string& path, const char* what)
{
    if (path.empty())
        fail(what, "No file name given.");
    std::string bytes;
    std::string error;
    if (!platform::ssl::read_file(path, bytes, error))
        fail(what, path + ": " + error);
    return bytes;
}

int no_password(char*, int, int, void*)
{
    return 0;
}

// Every certificate of a PEM text in order; other blocks (a private key
// ahead of the chain) are passed over by the PEM reader.
std::vector<X509Ptr> read_certificates(const std::string& pem, const std::string& path, const char* what)
{
    ERR_clear_error();
    auto bio = memory_bio(pem);
    std::vector<X509Ptr> certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr))
        certs.emplace_back(cert);
    // The reader ends every file with "no start line"; anything else is a broken block.
    unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        fail(what, path + ": " + openssl_errors());
    ERR_clear_error();
    if (certs.empty())
        fail(what, path + ": no certificate in the file");
    return certs;
}

struct PasswordRequest {
    TCustomWebSocketServer* server = nullptr;
    const TWebSocketServerGetSSLPasswordEvent* event = nullptr;
    std::exception_ptr failure;
};

int ask_password(char* buffer, int size, int, void* user)
{
    auto* request = static_cast<PasswordRequest*>(user);
    std::string password;
    try {
        if (*request->event)
            (*request->event)(request->server, password);
    } catch (...) {
        request->failure = std::current_exception();
        return -1;
    }
    if (password.size() > static_cast<std::size_t>(size))
        return -1;
    // OpenSSL takes the length returned; the buffer needs no terminator.
    std::copy_n(password.data(), password.size(), buffer);
    OPENSSL_cleanse(password.data(), password.size());
    return static_cast<int>(password.size());
}

struct TlsFiles {
    std::string root;
    std::string certificate;
    std::string key;
};

std::shared_ptr<ssl::context> make_tls_context(const TlsFiles& files, PasswordRequest& password)
{
    static constexpr const char* k_root = "Could not load root certificate.";
    static constexpr const char* k_cert = "Could not load certificate.";
    static constexpr const char* k_key = "Could not load key, check password.";

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, k_tls12_ciphers) != 1)
        throw std::runtime_error("Could not set the TLS cipher list. " + openssl_errors());
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

    if (!files.root.empty()) {
        auto roots = read_certificates(read_whole_file(files.root, k_root), files.root, k_root);
        X509_STORE* store = SSL_CTX_get_cert_store(native);
        for (auto& cert : roots)
            if (X509_STORE_add_cert(store, cert.get()) != 1)
                fail(k_root, files.root + ": " + openssl_errors());
    }

    auto chain = read_certificates(read_whole_file(files.certificate, k_cert), files.certificate, k_cert);
    if (SSL_CTX_use_certificate(native, chain.front().get()) != 1)
        fail(k_cert, files.certificate + ": " + openssl_errors());
    for (auto it = std::next(chain.begin()); it != chain.end(); ++it)
        if (SSL_CTX_add1_chain_cert(native, it->get()) != 1)
            fail(k_cert, files.certificate + ": " + openssl_errors());

    const std::string key_pem = read_whole_file(files.key, k_key);
    ERR_clear_error();
    auto bio = memory_bio(key_pem);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, ask_password, &password));
    if (password.failure)
        std::rethrow_exception(password.failure);
    if (!key)
        fail(k_key, files.key + ": " + openssl_errors());
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1)
        fail(k_key, files.key + ": " + openssl_errors());
    if (SSL_CTX_check_private_key(native) != 1)
        fail(k_key, files.key + ": the key does not belong to the certificate (" + openssl_errors() + ")");
    return context;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a '%' without two hex digits stays as it is.
std::string url_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return utf8_sanitize(out);
}

void parse_params(std::string_view text, std::vector<std::pair<std::string, std::string>>& params)
{
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view {} : text.substr(amp + 1);
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos)
            params.emplace_back(url_decode(pair, true), std::string());
        else
            params.emplace_back(url_decode(pair.substr(0, eq), true), url_decode(pair.substr(eq + 1), true));
    }
}

// The path of a request target: before "?", with an absolute form's scheme and authority removed.
std::pair<std::string_view, std::string_view> split_target(std::string_view target)
{
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.find('/') > scheme) {
        auto rest = target.substr(scheme + 3);
        auto slash = rest.find('/');
        target = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash);
    }
    return { target, query };
}

bool is_form_urlencoded(std::string_view content_type)
{
    auto semicolon = content_type.find(';');
    auto media = content_type.substr(0, semicolon);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    return iequals(media, "application/x-www-form-urlencoded");
}

// UTF-8 text in the charset of the response; only the Latin-1 family needs converting.
std::string encode_body(const std::string& text, const std::string& charset)
{
    if (!iequals(charset, "ISO-8859-1") && !iequals(charset, "latin1"))
        return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            unsigned code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            out += code <= 0xFF ? static_cast<char>(code) : '?';
            i += 2;
        } else {
            std::size_t len = (c & 0xF0) == 0xE0 ? 3 : 4;
            out += '?';
            i += len;
        }
    }
    return out;
}

// A line break in a header value would let the text start headers of its own.
std::string header_text(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

struct RunConfig {
    WebServerLimits limits;
    std::string path_name;
    std::shared_ptr<ssl::context> tls;
};

using Response = http::response<http::string_body>;

Response plain_response(int status, const std::string& reason = {})
{
    Response res { static_cast<http::status>(status), 11 };
    res.reason(reason.empty() ? http_reason_phrase(status) : reason);
    res.set(http::field::connection, "close");
    res.content_length(0);
    return res;
}

} // namespace

class TCustomWebSocketServer::Impl {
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
    void accept_next(tcp::acceptor& acceptor);
    void launch(std::shared_ptr<TIdContext> context, tcp::socket socket);
    void warn(const TIdContext& context, const std::string& text) noexcept;
    void run_connection(
        std::shared_ptr<TIdContext> context, std::shared_ptr<const RunConfig> config, tcp::socket socket);
    template <class Stream>
    net::awaitable<void> serve(TIdContext& context, Stream& stream, std::shared_ptr<const RunConfig> config);
    Response handle(TIdContext& context, http::request<http::string_body>& request, const RunConfig& config);

    TCustomWebSocketServer& m_owner;
    // Serialises start and stop; held for binding and joining only, never around a callback.
    std::mutex m_state_mutex;
    std::shared_ptr<const RunConfig> m_config;
    std::unique_ptr<net::io_context> m_accept_ioc;
    std::vector<tcp::acceptor> m_acceptors;
    std::unique_ptr<net::steady_timer> m_retry_timer;
    std::thread m_accept_thread;

    struct Connection {
        std::shared_ptr<TIdContext> context;
        std::thread thread;
        AddressKey address;
    };
    // Guards m_connections: written by the accept thread, emptied by stop.
    std::mutex m_connections_mutex;
    std::vector<Connection> m_connections;
};

void TCustomWebSocketServer::Impl::start()
{
    if (active)
        return;
    if (port < 0 || port > 65535)
        throw std::runtime_error("Could not bind socket. Invalid port " + std::to_string(port) + ".");

    auto config = std::make_shared<RunConfig>();
    config->limits = limits;
    make_room_for_descriptors(limits.max_connections);
    config->path_name = path_name;
    if (use_ssl) {
        // Before binding, so that a server with unusable TLS material never takes the port.
        PasswordRequest password { &m_owner, &m_owner.OnGetSSLPassword, nullptr };
        config->tls = make_tls_context({ root_file, certificate_file, key_file }, password);
    }

    std::lock_guard lock(m_state_mutex);
    if (active)
        return;
    auto ioc = std::make_unique<net::io_context>(1);
    std::vector<tcp::acceptor> acceptors;
    const auto port_number = static_cast<unsigned short>(port);
    auto bind_failure = [&](const error_code& ec) {
        return std::runtime_error(
            "Could not bind socket. " + ec.message() + " (port " + std::to_string(port) + ")");
    };
    auto open_acceptor = [&](const tcp::endpoint& endpoint, bool dual_stack, error_code& ec) {
        tcp::acceptor acceptor(*ioc);
        acceptor.open(endpoint.protocol(), ec);
        if (ec)
            return acceptor;
        if (endpoint.protocol() == tcp::v6()) {
            acceptor.set_option(net::ip::v6_only(!dual_stack), ec);
            if (ec)
                return acceptor;
        }
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(k_listen_backlog, ec);
        return acceptor;
    };

    error_code ec;
    auto v6 = open_acceptor({ net::ip::address_v6::any(), port_number }, true, ec);
    if (!ec) {
        acceptors.push_back(std::move(v6));
    } else if (ec == net::error::address_family_not_supported || ec == net::error::invalid_argument
        || ec == net::error::operation_not_supported) {
        // No dual-stack socket here: IPv6 alone where it exists, and IPv4 beside it.
        error_code ec6;
        auto only6 = open_acceptor({ net::ip::address_v6::any(), port_number }, false, ec6);
        unsigned short v4_port = port_number;
        if (!ec6) {
            v4_port = only6.local_endpoint().port();
            acceptors.push_back(std::move(only6));
        }
        auto v4 = open_acceptor({ net::ip::address_v4::any(), v4_port }, false, ec);
        if (ec)
            throw bind_failure(ec);
        acceptors.push_back(std::move(v4));
    } else {
        throw bind_failure(ec);
    }

    bound_port = acceptors.front().local_endpoint().port();
    m_config = config;
    m_accept_ioc = std::move(ioc);
    m_acceptors = std::move(acceptors);
    m_retry_timer = std::make_unique<net::steady_timer>(*m_accept_ioc);
    for (auto& acceptor : m_acceptors)
        accept_next(acceptor);
    m_accept_thread = std::thread([ioc = m_accept_ioc.get()] {
        try {
            ioc->run();
        } catch (...) {
            // Nothing in the accept handlers throws; a failure here only ends accepting.
        }
    });
    active = true;
}

void TCustomWebSocketServer::Impl::stop() noexcept
{
    std::lock_guard lock(m_state_mutex);
    if (!m_accept_thread.joinable())
        return;
    // Stop accepting first, so that no connection is added while the others close.
    m_accept_ioc->stop();
    m_accept_thread.join();
    error_code ignored;
    for (auto& acceptor : m_acceptors)
        acceptor.close(ignored);
    m_acceptors.clear();
    m_retry_timer.reset();
    m_accept_ioc.reset();
    active = false;
    bound_port = 0;

    std::vector<Connection> connections;
    {
        std::lock_guard connections_lock(m_connections_mutex);
        connections.swap(m_connections);
    }
    for (auto& connection : connections) {
        net::post(connection.context->ioc, [context = connection.context.get()] {
            if (!context->responding && context->close_socket)
                context->close_socket();
        });
    }
    for (auto& connection : connections)
        if (connection.thread.joinable())
            connection.thread.join();
    m_config.reset();
}

void TCustomWebSocketServer::Impl::accept_next(tcp::acceptor& acceptor)
{
    auto context = std::make_shared<TIdContext>();
    acceptor.async_accept(context->ioc, [this, &acceptor, context](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: try again shortly.
            m_retry_timer->expires_after(k_accept_retry);
            m_retry_timer->async_wait([this, &acceptor](error_code wait_ec) {
                if (!wait_ec)
                    accept_next(acceptor);
            });
            return;
        }
        launch(context, std::move(socket));
        accept_next(acceptor);
    });
}

void TCustomWebSocketServer::Impl::launch(std::shared_ptr<TIdContext> context, tcp::socket socket)
{
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        return; // gone before it was taken
    const auto address = unmapped(peer.address());
    const AddressKey key = address_key(address);
    context->accepted_at = Clock::now();
    context->peer = address.to_string();

    std::lock_guard lock(m_connections_mutex);
    std::size_t open = 0;
    std::size_t from_address = 0;
    for (std::size_t i = 0; i < m_connections.size();) {
        auto& connection = m_connections[i];
        if (connection.context->done) {
            connection.thread.join();
            connection = std::move(m_connections.back());
            m_connections.pop_back();
            continue;
        }
        ++open;
        if (connection.address == key)
            ++from_address;
        ++i;
    }
    // Refused at once rather than queued without bound; the cap per address
    // leaves the other slots to everyone else.
    const auto& limits = m_config->limits;
    if (open >= limits.max_connections || from_address >= limits.max_connections_per_address) {
        socket.close(ec);
        return;
    }
    m_connections.reserve(m_connections.size() + 1);
    try {
        std::thread thread(&Impl::run_connection, this, context, m_config, std::move(socket));
        m_connections.push_back({ std::move(context), std::move(thread), key });
    } catch (const std::system_error&) {
        // No thread to be had: this connection is dropped, accepting goes on.
    }
}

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
            beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *config->tls);
            context->close_socket = [&stream] { beast::get_lowest_layer(stream).close(); };
            net::co_spawn(context->ioc, serve(*context, stream, config), net::detached);
            context->ioc.run();
        } else {
            beast::tcp_stream stream(std::move(socket));
            context->close_socket = [&stream] { stream.close(); };
            net::co_spawn(context->ioc, serve(*context, stream, config), net::detached);
            context->ioc.run();
        }
    } catch (...) {
        // A connection's failure ends that connection only.
    }
    context->close_socket = nullptr;
    context->done = true;
}

template <class Stream>
net::awaitable<void> TCustomWebSocketServer::Impl::serve(
    TIdContext& context, Stream& stream, std::shared_ptr<const RunConfig> config)
{
    constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;
    const auto& limits = config->limits;
    auto& lowest = beast::get_lowest_layer(stream);
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);

    if constexpr (is_tls) {
        lowest.expires_at(context.accepted_at + limits.handshake_timeout);
        co_await stream.async_handshake(ssl::stream_base::server, token);
        if (ec == beast::error::timeout)
            warn(
                context, "TLS handshake not complete within " + seconds_text(limits.handshake_timeout) + ".");
        if (ec)
            co_return;
    }

    auto send = [&](Response res) -> net::awaitable<void> {
        context.responding = true;
        lowest.expires_after(std::max(limits.handshake_timeout, std::chrono::milliseconds(1000)));
        co_await http::async_write(stream, res, token);
        if (ec)
            co_return;
        if constexpr (is_tls) {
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
    };

    // Answers to requests that cannot be read; benign ends (the client going
    // away) close the connection without an answer.
    auto error_status = [](const error_code& read_ec) -> int {
        if (read_ec == http::error::header_limit || read_ec == http::error::buffer_overflow)
            return 431;
        if (read_ec == http::error::body_limit)
            return 413;
        if (read_ec.category() == http::make_error_code(http::error::bad_target).category()
            && read_ec != http::error::end_of_stream && read_ec != http::error::partial_message)
            return 400;
        return 0;
    };

    // Fixed points in time from the handshake on, which only the body's
    // arrival moves on.
    const auto started = Clock::now();
    const auto header_deadline = started + std::min(limits.header_timeout, limits.request_timeout);

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_limit, UINT32_MAX)));
    parser.body_limit(limits.body_limit);

    lowest.expires_at(header_deadline);
    co_await http::async_read_header(stream, buffer, parser, token);
    if (ec == beast::error::timeout) {
        warn(context,
            "request headers not complete within "
                + seconds_text(std::min(limits.header_timeout, limits.request_timeout)) + ".");
        co_return;
    }
    if (ec) {
        if (int status = error_status(ec))
            co_await send(plain_response(status));
        co_return;
    }

    const auto& header = parser.get();
    // A length and a transfer coding together, or a coding that does not end
    // in chunked, leave the body's end in doubt: the classic smuggling vector.
    if (header.count(http::field::transfer_encoding) != 0
        && (header.count(http::field::content_length) != 0 || !parser.chunked())) {
        co_await send(plain_response(400));
        co_return;
    }
    std::optional<std::uint64_t> declared;
    if (auto length = parser.content_length())
        declared = *length;
    auto time_allowed = [&] { return request_time(limits, parser.get().body().size(), declared); };

    if (!parser.is_done() && iequals(header[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on { http::status::continue_, 11 };
        lowest.expires_at(started + time_allowed());
        co_await http::async_write(stream, go_on, token);
        if (ec)
            co_return;
    }

    while (!parser.is_done()) {
        const auto allowed = time_allowed();
        lowest.expires_at(started + allowed);
        co_await http::async_read_some(stream, buffer, parser, token);
        if (ec == beast::error::timeout) {
            warn(context,
                "request" + (declared ? " of " + std::to_string(*declared) + " bytes" : std::string())
                    + " not complete within " + seconds_text(allowed) + ".");
            co_return;
        }
        if (ec) {
            if (int status = error_status(ec))
                co_await send(plain_response(status));
            co_return;
        }
    }

    context.responding = true;
    auto request = parser.release();
    co_await send(handle(context, request, *config));
}

Response TCustomWebSocketServer::Impl::handle(
    TIdContext& context, http::request<http::string_body>& request, const RunConfig& config)
{
    const auto [raw_path, query] = split_target(request.target());

    if (!config.path_name.empty() && !iequals(raw_path, config.path_name)
        && !iequals(raw_path, "/" + config.path_name))
        return plain_response(404, "NOT FOUND");

    // No WebSocket feature is used, so an upgrade is refused rather than taken over.
    for (auto it = request.find(http::field::connection);
         it != request.end() && it->name() == http::field::connection; ++it)
        if (it->value().find("Upgrade") != beast::string_view::npos)
            return plain_response(400);

    const auto verb = request.method();
    if (verb != http::verb::get && verb != http::verb::post && verb != http::verb::head) {
        auto res = plain_response(405);
        res.set(http::field::allow, "GET, POST, HEAD");
        return res;
    }

    TIdHTTPRequestInfo info;
    info.Command = std::string(request.method_string());
    info.Document = url_decode(raw_path, false);
    const std::string_view target = request.target();
    info.URI = std::string(target.substr(0, target.find('?')));
    for (const auto& field : request) {
        info.RawHeaders.append(field.name_string().data(), field.name_string().size());
        info.RawHeaders += ": ";
        info.RawHeaders.append(field.value().data(), field.value().size());
        info.RawHeaders += "\r\n";
    }
    parse_params(query, info.Params);
    const bool has_body = request.count(http::field::content_length) != 0 || request.chunked();
    if (has_body && is_form_urlencoded(request[http::field::content_type]))
        parse_params(request.body(), info.Params);
    else if (has_body)
        info.PostStream = std::move(request.body());

    TIdHTTPResponseInfo out;
    try {
        m_owner.DoHTTPRequest(&context, &info, &out);
    } catch (...) {
        return plain_response(500);
    }

    if (out.ResponseNo < 100 || out.ResponseNo > 999)
        return plain_response(500);
    Response res { static_cast<http::status>(out.ResponseNo), 11 };
    res.reason(header_text(out.ResponseText.empty() ? http_reason_phrase(out.ResponseNo) : out.ResponseText));
    res.set(http::field::connection, "close");
    std::string body = encode_body(out.ContentText, out.CharSet);
    std::string content_type = out.ContentType;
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
    if (verb != http::verb::head)
        res.body() = std::move(body);
    return res;
}

std::string TIdHTTPRequestInfo::Param(const std::string& name) const
{
    for (const auto& [key, value] : Params)
        if (iequals(key, name))
            return value;
    return {};
}

bool TIdHTTPRequestInfo::HasParam(const std::string& name) const
{
    return std::any_of(
        Params.begin(), Params.end(), [&](const auto& pair) { return iequals(pair.first, name); });
}

std::string http_reason_phrase(int status)
{
    switch (status) {
    case 302:
        return "Moved Temporarily";
    case 413:
        return "Content Too Large";
    default:
        break;
    }
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase == "<unknown-status>")
        return "Unknown";
    return std::string(phrase);
}

std::string utf8_sanitize(const std::string& bytes)
{
    static constexpr const char* k_replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            out += k_replacement;
            ++i;
            continue;
        }
        // One replacement for the longest valid beginning of a sequence.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            const auto c = j < n ? static_cast<unsigned char>(bytes[j]) : 0;
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (j >= n || c < lo || c > hi) {
                complete = false;
                break;
            }
        }
        if (complete)
            out.append(bytes, i, length);
        else
            out += k_replacement;
        i = j;
    }
    return out;
}

TCustomWebSocketServer::TCustomWebSocketServer(void*)
    : m_impl(std::make_unique<Impl>(*this))
{
}

TCustomWebSocketServer::~TCustomWebSocketServer()
{
    StopServer();
}

void TCustomWebSocketServer::StopServer() noexcept
{
    m_impl->stop();
}

int TCustomWebSocketServer::Port() const
{
    return m_impl->port;
}
void TCustomWebSocketServer::SetPort(int value)
{
    m_impl->port = value;
}
const std::string& TCustomWebSocketServer::PathName() const
{
    return m_impl->path_name;
}
void TCustomWebSocketServer::SetPathName(const std::string& value)
{
    m_impl->path_name = value;
}
bool TCustomWebSocketServer::UseSSL() const
{
    return m_impl->use_ssl;
}
void TCustomWebSocketServer::SetUseSSL(bool value)
{
    m_impl->use_ssl = value;
}
const std::string& TCustomWebSocketServer::CertificateFile() const
{
    return m_impl->certificate_file;
}
void TCustomWebSocketServer::SetCertificateFile(const std::string& value)
{
    m_impl->certificate_file = value;
}
const std::string& TCustomWebSocketServer::CertificateKeyfile() const
{
    return m_impl->key_file;
}
void TCustomWebSocketServer::SetCertificateKeyfile(const std::string& value)
{
    m_impl->key_file = value;
}
const std::string& TCustomWebSocketServer::RootCertificateFile() const
{
    return m_impl->root_file;
}
void TCustomWebSocketServer::SetRootCertificateFile(const std::string& value)
{
    m_impl->root_file = value;
}
const WebServerLimits& TCustomWebSocketServer::Limits() const
{
    return m_impl->limits;
}
void TCustomWebSocketServer::SetLimits(const WebServerLimits& value)
{
    m_impl->limits = value;
}
int TCustomWebSocketServer::BoundPort() const
{
    return m_impl->bound_port;
}
bool TCustomWebSocketServer::Active() const
{
    return m_impl->active;
}

void TCustomWebSocketServer::SetActive(bool value)
{
    if (value)
        m_impl->start();
    else
        m_impl->stop();
}

void TCustomWebSocketServer::BroadcastMessage(const std::string&) { }

void TCustomWebSocketServer::DoHTTPRequest(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { }
