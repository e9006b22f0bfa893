// HTTPS server under the webhook, on Boost.Beast/Asio and OpenSSL: listening,
// accepting and the connection caps; web_server_impl.h names the other units.
#include "platform/net/web_server_impl.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace {

using web_server::AddressKey;

constexpr int k_listen_backlog = 511;
// Pauses of accepting while a resource runs short, and the time it must have
// worked since the last failure before the episode counts as over.
constexpr std::chrono::milliseconds k_first_pause { 100 };
constexpr std::chrono::milliseconds k_longest_pause { 1000 };
constexpr std::chrono::milliseconds k_settled { 2000 };
// A connection's socket plus its event loop's epoll, eventfd and timerfd.
constexpr rlim_t k_descriptors_per_connection = 4;
// Listening sockets, the database client, PEM and log files.
constexpr rlim_t k_descriptors_besides = 1024;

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

// "accept() failed (24: Too many open files)".
std::string failure_text(const std::string& step, int code, const std::string& message)
{
    const bool call = step.ends_with("()");
    return step + (call ? " failed (" : " (") + std::to_string(code) + ": " + message + ")";
}

std::runtime_error bind_failure(const error_code& ec, int port)
{
    return std::runtime_error(
        "Could not bind socket. " + ec.message() + " (port " + std::to_string(port) + ")");
}

tcp::acceptor open_acceptor(
    net::io_context& ioc, const tcp::endpoint& endpoint, bool dual_stack, error_code& ec)
{
    tcp::acceptor acceptor(ioc);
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
}

// One dual-stack acceptor where the system has them; throws when the port cannot be had.
std::vector<tcp::acceptor> bind_acceptors(net::io_context& ioc, int port)
{
    std::vector<tcp::acceptor> acceptors;
    const auto port_number = static_cast<unsigned short>(port);
    error_code ec;
    auto v6 = open_acceptor(ioc, { net::ip::address_v6::any(), port_number }, true, ec);
    if (!ec) {
        acceptors.push_back(std::move(v6));
    } else if (ec == net::error::address_family_not_supported || ec == net::error::invalid_argument
        || ec == net::error::operation_not_supported) {
        // No dual-stack socket here: IPv6 alone where it exists, and IPv4 beside it.
        error_code ec6;
        auto only6 = open_acceptor(ioc, { net::ip::address_v6::any(), port_number }, false, ec6);
        unsigned short v4_port = port_number;
        if (!ec6) {
            v4_port = only6.local_endpoint().port();
            acceptors.push_back(std::move(only6));
        }
        auto v4 = open_acceptor(ioc, { net::ip::address_v4::any(), v4_port }, false, ec);
        if (ec)
            throw bind_failure(ec, port);
        acceptors.push_back(std::move(v4));
    } else {
        throw bind_failure(ec, port);
    }
    return acceptors;
}

} // namespace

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
        web_server::PasswordRequest password { &m_owner, &m_owner.OnGetSSLPassword, nullptr };
        config->tls = web_server::make_tls_context({ root_file, certificate_file, key_file }, password);
    }

    std::lock_guard lock(m_state_mutex);
    if (active)
        return;
    // A listener that ended by itself closed its sockets; its thread is left to join.
    if (m_accept_thread.joinable()) {
        m_accept_thread.join();
        m_listener.reset();
    }
    // Everything is made before it is kept: a failure at any step closes the
    // sockets bound so far, and the port is free for the next attempt.
    auto listener = std::make_unique<Listener>();
    for (auto& acceptor : bind_acceptors(listener->ioc, port))
        listener->slots.push_back({ std::move(acceptor), net::steady_timer(listener->ioc) });
    const int bound = listener->slots.front().acceptor.local_endpoint().port();
    m_config = config;
    m_shortage = {};
    m_stopping = false;
    for (auto& slot : listener->slots)
        accept_next(slot);
    // Set before the thread runs, which clears them when it ends by itself.
    bound_port = bound;
    active = true;
    try {
        m_accept_thread = std::thread(&Impl::run_listener, this, std::ref(*listener), bound);
    } catch (...) {
        active = false;
        bound_port = 0;
        throw;
    }
    m_listener = std::move(listener);
}

void TCustomWebSocketServer::Impl::run_listener(Listener& listener, int listening_port) noexcept
{
    std::string failure = "no socket left to accept on";
    try {
        listener.ioc.run();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (m_stopping)
        return;
    // Ended without a stop: the port is given back, so that a new start can have it.
    error_code ignored;
    for (auto& slot : listener.slots) {
        slot.pause.cancel();
        slot.acceptor.close(ignored);
    }
    log(TListenerLogLevel::Error,
        "The listener on port " + std::to_string(listening_port) + " ended: " + failure);
    bound_port = 0;
    active = false;
}

void TCustomWebSocketServer::Impl::stop() noexcept
{
    std::lock_guard lock(m_state_mutex);
    if (!m_accept_thread.joinable())
        return;
    // Stop accepting first, so that no connection is added while the others close.
    m_stopping = true;
    m_listener->ioc.stop();
    m_accept_thread.join();
    m_listener.reset();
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

void TCustomWebSocketServer::Impl::accept_next(AcceptSlot& slot)
{
    // Accepted onto the accept thread's own loop: the connection's loop, which
    // takes descriptors of its own, is made only once there is a connection.
    slot.acceptor.async_accept([this, &slot](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !slot.acceptor.is_open())
            return;
        if (ec) {
            accept_failed(slot, ec);
            return;
        }
        if (!take(std::move(socket))) {
            pause(slot);
            return;
        }
        took();
        accept_next(slot);
    });
}

void TCustomWebSocketServer::Impl::accept_failed(AcceptSlot& slot, const error_code& ec)
{
    switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
        // The listening socket itself is broken: only a new start mends it.
        throw std::runtime_error(failure_text("accept()", ec.value(), ec.message()));
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case ECONNRESET:
        // The failure of one waiting connection, which it took with it.
        accept_next(slot);
        return;
    default:
        // Out of descriptors, memory or buffers, or refused: the connection
        // stays in the queue until there is room.
        short_of(failure_text("accept()", ec.value(), ec.message()));
        pause(slot);
        return;
    }
}

bool TCustomWebSocketServer::Impl::take(tcp::socket socket) noexcept
{
    try {
        error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec)
            return true; // gone before it was taken
        const auto address = unmapped(peer.address());
        const AddressKey key = address_key(address);

        std::lock_guard lock(m_connections_mutex);
        std::size_t open = 0;
        std::size_t from_address = 0;
        for (std::size_t i = 0; i < m_connections.size();) {
            auto& connection = m_connections[i];
            if (connection.context->done) {
                // Its loop's descriptors are given back here, before a new loop needs some.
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
        const auto& caps = m_config->limits;
        if (open >= caps.max_connections || from_address >= caps.max_connections_per_address) {
            socket.close(ec);
            return true;
        }

        // The connection's own loop takes descriptors of its own (epoll, eventfd,
        // timerfd) once a socket is made on it; the descriptor moves onto it.
        const auto protocol = peer.protocol();
        std::shared_ptr<TIdContext> context;
        std::optional<tcp::socket> own;
        try {
            context = std::make_shared<TIdContext>();
            own.emplace(context->ioc);
        } catch (const boost::system::system_error& e) {
            short_of(failure_text(
                "Could not make a connection's event loop", e.code().value(), e.code().message()));
            return false;
        }
        context->accepted_at = Clock::now();
        context->peer = address.to_string();
        const auto descriptor = socket.release(ec);
        if (ec)
            return true; // still open on the accept loop, and closed with it
        own->assign(protocol, descriptor, ec);
        if (ec) {
            ::close(descriptor);
            short_of(failure_text("Could not take a connection", ec.value(), ec.message()));
            return false;
        }

        m_connections.reserve(m_connections.size() + 1);
        try {
            std::thread thread(&Impl::run_connection, this, context, m_config, std::move(*own));
            m_connections.push_back({ std::move(context), std::move(thread), key });
        } catch (const std::system_error& e) {
            // The connection closes with its socket.
            short_of(
                failure_text("Could not start a connection thread", e.code().value(), e.code().message()));
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        short_of(failure_text("Could not take a connection", ENOMEM, std::strerror(ENOMEM)));
        return false;
    } catch (const std::exception& e) {
        short_of(std::string("Could not take a connection: ") + e.what());
        return false;
    }
}

void TCustomWebSocketServer::Impl::pause(AcceptSlot& slot)
{
    slot.pause.expires_after(m_shortage.pause);
    slot.pause.async_wait([this, &slot](error_code ec) {
        if (!ec)
            accept_next(slot);
    });
}

void TCustomWebSocketServer::Impl::short_of(const std::string& cause) noexcept
{
    const auto now = Clock::now();
    if (!m_shortage.on) {
        m_shortage = { true, now, now, 1, k_first_pause };
        log(TListenerLogLevel::Warning, cause + "; accepting pauses and tries again");
        return;
    }
    ++m_shortage.failures;
    m_shortage.last = now;
    m_shortage.pause = std::min(m_shortage.pause * 2, k_longest_pause);
}

void TCustomWebSocketServer::Impl::took() noexcept
{
    if (!m_shortage.on)
        return;
    // While a burst drains, accepting may fail again a moment after it worked:
    // that is still the same episode.
    m_shortage.pause = k_first_pause;
    if (Clock::now() - m_shortage.last < k_settled)
        return;
    const auto lasted
        = std::chrono::duration_cast<std::chrono::milliseconds>(m_shortage.last - m_shortage.since);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(lasted.count()) / 1000.0);
    log(TListenerLogLevel::Information,
        "Accepting connections again, after " + std::to_string(m_shortage.failures) + " failed attempts in "
            + seconds + " s");
    m_shortage = {};
}

void TCustomWebSocketServer::Impl::log(TListenerLogLevel level, const std::string& text) noexcept
{
    try {
        if (m_owner.OnListenerLog)
            m_owner.OnListenerLog(&m_owner, level, text);
    } catch (...) {
        // A failing log stops no listener.
    }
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
