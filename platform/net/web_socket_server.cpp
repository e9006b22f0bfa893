// HTTPS server under the webhook, on Boost.Beast/Asio and OpenSSL: listening,
// accepting and the connection caps; web_server_impl.h names the other units.
#include "platform/net/web_server_impl.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace {

using web_server::AddressKey;

constexpr int k_listen_backlog = 511;
constexpr std::chrono::milliseconds k_accept_retry { 50 };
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
    auto ioc = std::make_unique<net::io_context>(1);
    std::vector<tcp::acceptor> acceptors = bind_acceptors(*ioc, port);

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
