// The tests' loopback HTTP(S) server: synchronous Beast, a thread per
// connection. Built without coroutines or composed async operations, which
// made this the slowest unit of the build to compile.
#include "support/loopback_http_server.h"

#include "support/test_support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace test {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// One connection's byte stream, plain or TLS.
class Wire {
public:
    Wire(tcp::socket& socket, net::ssl::stream<tcp::socket&>* tls)
        : m_socket(socket)
        , m_tls(tls)
    {
    }

    std::size_t read_some(net::mutable_buffer buffer, error_code& ec)
    {
        return m_tls ? m_tls->read_some(buffer, ec) : m_socket.read_some(buffer, ec);
    }

    bool write_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            error_code ec;
            const auto n = m_tls ? m_tls->write_some(net::buffer(bytes), ec)
                                 : m_socket.write_some(net::buffer(bytes), ec);
            if (ec)
                return false;
            bytes.remove_prefix(n);
        }
        return true;
    }

private:
    tcp::socket& m_socket;
    net::ssl::stream<tcp::socket&>* m_tls;
};

// What http::read does, without its composed operation: bytes past the end
// of the request stay in `pending` for the next one on the connection.
bool read_request(Wire& wire, std::string& pending, http::request_parser<http::string_body>& parser)
{
    for (;;) {
        error_code ec;
        if (!pending.empty()) {
            const auto used = parser.put(net::buffer(pending), ec);
            pending.erase(0, used);
            if (parser.is_done())
                return true;
            if (ec && ec != http::error::need_more)
                return false;
            if (!ec && used != 0)
                continue;
        }
        char chunk[16384];
        const auto n = wire.read_some(net::buffer(chunk), ec);
        if (ec)
            return false;
        pending.append(chunk, n);
    }
}

// The bytes Beast's serializer writes for a string body.
std::string serialise(const http::response<http::string_body>& res)
{
    std::string text
        = "HTTP/" + std::to_string(res.version() / 10) + "." + std::to_string(res.version() % 10) + " ";
    const unsigned status = res.result_int();
    text += static_cast<char>('0' + status / 100 % 10);
    text += static_cast<char>('0' + status / 10 % 10);
    text += static_cast<char>('0' + status % 10);
    text += ' ';
    text += res.reason();
    text += "\r\n";
    for (const auto& field : res) {
        text += field.name_string();
        text += ": ";
        text += field.value();
        text += "\r\n";
    }
    text += "\r\n";
    text += res.body();
    return text;
}

std::string lower(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Threads: the accept thread starts one thread per connection; the
// destructor shuts the sockets down (which wakes a blocked accept, read or
// write, where closing from another thread would not be safe) and joins
// them all. A reply that a handler has begun is written out first, so a
// test that has seen its handler run also gets the answer. Handlers run one
// at a time, under m_handler_mutex.
struct LoopbackHttpServer::Impl {
    struct Session {
        int fd = -1; // -1 once the session has closed its socket
        bool replying = false; // from the handler's call to the reply's last byte
        bool done = false;
        std::thread thread;
    };

    Handler m_handler;
    std::mutex m_handler_mutex; // serialises calls of m_handler
    bool m_tls;
    net::io_context m_ioc; // only gives the sockets an executor; never run
    net::ssl::context m_ssl { net::ssl::context::tls_server };
    tcp::acceptor m_acceptor { m_ioc };
    int m_port = 0;
    std::thread m_accept_thread;

    std::mutex m_mutex; // guards m_sessions (fd, replying, done) and m_stopping
    std::condition_variable m_replied; // a session's reply has ended
    std::list<Session> m_sessions;
    bool m_stopping = false;

    Impl(Handler handler, bool tls, int port)
        : m_handler(std::move(handler))
        , m_tls(tls)
    {
        if (m_tls) {
            m_ssl.use_certificate_chain_file(data_path("tls/cert.pem").string());
            m_ssl.use_private_key_file(data_path("tls/key.pem").string(), net::ssl::context::pem);
        }
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
        m_accept_thread = std::thread([this] { accept_loop(); });
    }

    ~Impl()
    {
        {
            std::unique_lock lock(m_mutex);
            m_stopping = true;
            ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
            shut_down_sessions(false);
            // A client that does not read could hold a write for ever.
            m_replied.wait_for(lock, k_settle_timeout, [this] {
                return std::none_of(m_sessions.begin(), m_sessions.end(),
                    [](const Session& session) { return session.replying; });
            });
            shut_down_sessions(true);
        }
        m_accept_thread.join();
        // No session is added any more, and the sessions touch only fd, replying and done.
        for (auto& session : m_sessions)
            session.thread.join();
    }

    // Under m_mutex.
    void shut_down_sessions(bool replying_too)
    {
        for (const auto& session : m_sessions)
            if (session.fd >= 0 && (replying_too || !session.replying))
                ::shutdown(session.fd, SHUT_RDWR);
    }

    void accept_loop()
    {
        for (;;) {
            tcp::socket socket(m_ioc);
            error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec == net::error::connection_aborted)
                continue;
            std::list<Session> finished;
            {
                std::lock_guard lock(m_mutex);
                if (ec || m_stopping)
                    return;
                for (auto it = m_sessions.begin(); it != m_sessions.end();) {
                    auto next = std::next(it);
                    if (it->done)
                        finished.splice(finished.end(), m_sessions, it);
                    it = next;
                }
                Session& session = m_sessions.emplace_back();
                session.fd = socket.native_handle();
                session.thread = std::thread(
                    [this, &session, socket = std::move(socket)]() mutable { run_session(session, socket); });
            }
            for (auto& session : finished)
                session.thread.join();
        }
    }

    void run_session(Session& session, tcp::socket& socket)
    {
        try {
            if (!m_tls) {
                Wire wire(socket, nullptr);
                exchange(session, wire);
            } else {
                net::ssl::stream<tcp::socket&> stream(socket, m_ssl);
                error_code ec;
                stream.handshake(net::ssl::stream_base::server, ec);
                if (!ec) {
                    Wire wire(socket, &stream);
                    exchange(session, wire);
                }
            }
        } catch (const std::exception&) {
            // A reply Beast cannot serialise ends the connection, not the test run.
        }
        // Closed under the lock, so that the destructor never shuts down a
        // descriptor number that has been reused.
        std::lock_guard lock(m_mutex);
        session.fd = -1;
        error_code ignored;
        socket.close(ignored);
        session.replying = false;
        session.done = true;
        m_replied.notify_all();
    }

    // False when the server is stopping: the request is left unanswered.
    bool begin_reply(Session& session)
    {
        std::lock_guard lock(m_mutex);
        session.replying = !m_stopping;
        return session.replying;
    }

    // False when the server is stopping.
    bool end_reply(Session& session)
    {
        std::lock_guard lock(m_mutex);
        session.replying = false;
        m_replied.notify_all();
        return !m_stopping;
    }

    void exchange(Session& session, Wire& wire)
    {
        std::string pending;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.eager(true);
            if (!read_request(wire, pending, parser) || !begin_reply(session))
                return;
            const auto req = parser.release();
            HttpRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            for (const auto& field : req)
                request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
            request.body = req.body();

            HttpReply reply;
            try {
                std::lock_guard lock(m_handler_mutex);
                reply = m_handler(request);
            } catch (const std::exception& e) {
                reply = { 500, { { "Content-Type", "text/plain" } }, e.what() };
            }
            http::response<http::string_body> res(static_cast<http::status>(reply.status), req.version());
            for (const auto& [name, value] : reply.headers)
                res.insert(name, value);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            const bool written = wire.write_all(serialise(res));
            if (!end_reply(session) || !written || !req.keep_alive())
                return;
        }
    }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, bool tls, int port)
    : m_impl(std::make_unique<Impl>(std::move(handler), tls, port))
{
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

int LoopbackHttpServer::port() const
{
    return m_impl->m_port;
}

} // namespace test
