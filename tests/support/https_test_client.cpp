// The server tests' HTTPS client: synchronous Asio, with one deadline kept by
// poll() under the TLS layer rather than by timers and composed operations.
#include "support/https_test_client.h"

#include "support/test_support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

namespace test {

namespace client_detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Fills the parsed fields of `out` from out.raw. On any parse failure it returns with parsed still
// false and leaves raw and error as they were, so a test can still inspect the bytes.
void parse_answer(Exchange& out, bool head)
{
    std::string_view raw = out.raw;
    // An interim 100 Continue goes before the real answer.
    while (raw.rfind("HTTP/1.1 100", 0) == 0) {
        // An interim answer without its blank line means the bytes stopped inside it, and nothing
        // is parsed.
        auto end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos)
            return;
        // The four CRLF CRLF bytes go too, so "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK..."
        // leaves raw at "HTTP/1.1 200".
        raw.remove_prefix(end + 4);
    }
    http::response_parser<http::string_body> parser;
    // With head set, the parser expects no body, so a HEAD answer carrying "Content-Length: 512"
    // does not leave it waiting for 512 bytes.
    parser.skip(head);
    parser.eager(true);
    // A larger body is a parse error, and the answer stays unparsed.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    std::size_t offset = 0;
    while (offset < raw.size() && !parser.is_done()) {
        auto used = parser.put(net::buffer(raw.data() + offset, raw.size() - offset), ec);
        // need_more with nothing used means the remaining bytes are not a whole element, and no
        // more input will come, so the loop stops instead of spinning.
        if (ec == http::error::need_more) {
            ec = {};
            if (used == 0)
                break;
        }
        if (ec)
            return;
        offset += used;
    }
    // An answer with neither Content-Length nor chunking ends with the connection; put_eof says
    // so, and the body is what arrived before the close.
    if (!parser.is_done() && parser.is_header_done())
        parser.put_eof(ec);
    if (!parser.is_header_done() || ec)
        return;
    const auto& res = parser.get();
    out.parsed = true;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    // Names become lower-case keys, so header("content-type") finds "Content-Type". For a repeated
    // field, emplace keeps the first value.
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace(name, std::string(field.value()));
    }
    out.body = res.body();
}

// The socket under the client's TLS: every read and write first waits with
// poll() against the exchange's one deadline, so that a hung server ends the
// exchange at the timeout instead of hanging the test.
class DeadlineSocket {
public:
    using lowest_layer_type = tcp::socket::lowest_layer_type;
    using executor_type = tcp::socket::executor_type;

    // Holds a reference, so the socket must outlive this object. The socket must also be
    // non-blocking, so that calls made after poll() report would_block instead of waiting.
    DeadlineSocket(tcp::socket& socket, std::chrono::steady_clock::time_point deadline)
        : m_socket(socket)
        , m_deadline(deadline)
    {
    }

    // These two members and read_some/write_some are what asio's ssl::stream needs from its next
    // layer.
    lowest_layer_type& lowest_layer() { return m_socket.lowest_layer(); }
    executor_type get_executor() { return m_socket.get_executor(); }
    bool expired() const { return m_expired; }

    template <class Buffers> std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec)
    {
        return when_ready(POLLIN, ec, [&] { return m_socket.read_some(buffers, ec); });
    }

    template <class Buffers> std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec)
    {
        return when_ready(POLLOUT, ec, [&] { return m_socket.write_some(buffers, ec); });
    }

private:
    // The non-blocking call, each time poll() says the socket is ready, until
    // it does more than find nothing to do.
    template <class Call> std::size_t when_ready(short events, boost::system::error_code& ec, Call call)
    {
        // A would_block after poll() said ready sends the call back to wait with whatever time is
        // left.
        for (;;) {
            if (!wait(events, ec))
                return 0;
            const auto n = call();
            if (ec != net::error::would_block)
                return n;
        }
    }

    bool wait(short events, boost::system::error_code& ec)
    {
        for (;;) {
            // Rounded up, so 0.4 ms left becomes 1 ms for poll(). Rounding down to 0 would make
            // poll() return at once and spin.
            const auto left
                = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // m_expired lets callers tell the timeout apart from other failures, which also
                // arrive only as an error code.
                m_expired = true;
                ec = net::error::timed_out;
                return false;
            }
            pollfd entry { m_socket.native_handle(), events, 0 };
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            // POLLERR and POLLHUP also count as ready; the call that follows then reports the
            // error or the end of the stream.
            if (ready > 0)
                return true;
            // A zero return loops back, and the deadline check ends the wait. EINTR retries with
            // the remaining time recomputed.
            if (ready < 0 && errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket& m_socket;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_expired = false;
};

using TlsStream = net::ssl::stream<DeadlineSocket&>;

// Writes the pieces, then reads until the server closes; `wire` tells a
// timeout from a failure.
template <class Stream>
void talk(Stream& stream, DeadlineSocket& wire, const std::vector<std::string>& pieces,
    const ClientOptions& options, Exchange& out, std::chrono::steady_clock::time_point deadline)
{
    // Stream is either the TLS stream or the DeadlineSocket itself; wire is always the
    // DeadlineSocket.
    boost::system::error_code ec;
    if (!options.send_nothing) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The pause comes only between pieces, never before the first, and never sleeps past
            // the deadline.
            if (i != 0 && options.pause.count() > 0)
                std::this_thread::sleep_until(
                    std::min(std::chrono::steady_clock::now() + options.pause, deadline));
            net::write(stream, net::buffer(pieces[i]), ec);
            if (ec) {
                if (!wire.expired())
                    out.error = "write: " + ec.message();
                // Reading still follows a failed write, to collect whatever the server sent before
                // it closed.
                break;
            }
        }
    }
    char buffer[16384];
    for (;;) {
        ec = {};
        auto n = stream.read_some(net::buffer(buffer), ec);
        // Bytes from a read that also reported an error are kept.
        out.raw.append(buffer, n);
        if (ec) {
            // The end of the stream, with or without the TLS close_notify.
            if (!wire.expired() && ec != net::error::eof && ec != net::ssl::error::stream_truncated
                && out.error.empty())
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
    using tcp = net::ip::tcp;

    Exchange out;
    // elapsed counts from here, so it includes the connect, while the deadline starts only after
    // the connect.
    const auto started = std::chrono::steady_clock::now();
    net::io_context ioc;
    ssl::context context(ssl::context::tls_client);
    // Zero leaves the context's own bound in place.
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

    tcp::socket socket(ioc);
    boost::system::error_code ec;
    // make_address throws on a malformed host or source instead of setting out.error.
    const tcp::endpoint server(net::ip::make_address(options.host), static_cast<unsigned short>(port));
    // A source address needs an open, bound socket before connect; otherwise connect opens the
    // socket itself.
    if (!options.source.empty()) {
        socket.open(server.protocol(), ec);
        if (!ec)
            socket.bind({ net::ip::make_address(options.source), 0 }, ec);
    }
    if (!ec)
        socket.connect(server, ec);
    if (ec) {
        out.error = "connect: " + ec.message();
        return out;
    }
    out.connected = true;
    // From here on, reads and writes return would_block rather than block, and DeadlineSocket
    // waits for them. The connect above had no deadline.
    socket.non_blocking(true);

    // The deadline counts from the connection, as a bound for a hung exchange.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    client_detail::DeadlineSocket wire(socket, deadline);
    client_detail::TlsStream stream(wire, context);
    // Without TLS, or with the handshake turned off, bytes go over the DeadlineSocket directly and
    // the TLS stream stays unused.
    if (!options.tls || !options.handshake) {
        client_detail::talk(wire, wire, pieces, options, out, deadline);
    } else {
        // The server name "localhost" is sent with or without verify. With verify, SSL_set1_host
        // also checks the certificate against that name.
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        if (options.verify)
            SSL_set1_host(stream.native_handle(), "localhost");
        stream.handshake(ssl::stream_base::client, ec);
        if (ec) {
            if (!wire.expired())
                out.error = "handshake: " + ec.message();
        } else {
            out.handshake_done = true;
            client_detail::talk(stream, wire, pieces, options, out, deadline);
        }
    }
    // Timeout may have struck in the handshake, a write or a read. It becomes the error only when
    // no other failure came first.
    if (wire.expired() && out.error.empty())
        out.error = "timeout";
    out.elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Parsed even after a failure, so a complete answer read before a failure or timeout is still
    // available.
    client_detail::parse_answer(out, options.head);
    return out;
}

Exchange https_exchange(int port, const std::string& request, const ClientOptions& options)
{
    return https_exchange(port, std::vector<std::string> { request }, options);
}

bool wait_listening(int port, std::chrono::milliseconds timeout)
{
    // Each attempt uses its own socket, which closes when the lambda returns, so a successful
    // probe ends its connection at once.
    return wait_until(
        [port] {
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::socket socket(ioc);
            boost::system::error_code ec;
            socket.connect(
                { boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port) }, ec);
            return !ec;
        },
        timeout);
}

int break_listeners(int port)
{
    int broken = 0;
    // Entries are this process's descriptor numbers. The directory's own descriptor also appears;
    // it is not a socket, so getsockopt fails and it is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        // Non-sockets, sockets that do not listen, and sockets whose address cannot be read are
        // skipped.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            continue;
        in_port_t bound = 0;
        // Listeners of either family qualify and their address is ignored; only the port, in
        // network byte order, is compared.
        if (address.ss_family == AF_INET6)
            bound = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
        else if (address.ss_family == AF_INET)
            bound = reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
        // The descriptor stays open for its owner. Only a shutdown that succeeds is counted.
        if (ntohs(bound) == port && ::shutdown(fd, SHUT_RDWR) == 0)
            ++broken;
    }
    return broken;
}

} // namespace test
