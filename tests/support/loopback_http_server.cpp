// The tests' loopback HTTP(S) server: Beast over one io_context thread.
#include "support/loopback_http_server.h"

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <thread>

namespace test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct LoopbackHttpServer::Impl {
    Handler handler;
    net::io_context ioc;
    net::ssl::context ssl { net::ssl::context::tls_server };
    tcp::acceptor acceptor { ioc };
    bool tls;
    int bound_port = 0;
    std::thread thread;

    Impl(Handler h, bool use_tls, int port)
        : handler(std::move(h))
        , tls(use_tls)
    {
        if (tls) {
            ssl.use_certificate_chain_file(data_path("tls/cert.pem").string());
            ssl.use_private_key_file(data_path("tls/key.pem").string(), net::ssl::context::pem);
        }
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        bound_port = acceptor.local_endpoint().port();
        net::co_spawn(ioc, accept_loop(), net::detached);
        thread = std::thread([this] { ioc.run(); });
    }

    ~Impl()
    {
        ioc.stop();
        thread.join();
    }

    net::awaitable<void> accept_loop()
    {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
            if (ec)
                co_return;
            net::co_spawn(ioc, session(std::move(socket)), net::detached);
        }
    }

    net::awaitable<void> session(tcp::socket socket)
    {
        if (!tls) {
            beast::tcp_stream stream(std::move(socket));
            co_await exchange(stream);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ssl);
        boost::system::error_code ec;
        co_await stream.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
        if (!ec)
            co_await exchange(stream);
    }

    template <class Stream>
    net::awaitable<void> exchange(Stream& stream)
    {
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, net::redirect_error(net::use_awaitable, ec));
            if (ec)
                co_return;
            HttpRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            for (const auto& field : req) {
                std::string name(field.name_string());
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                request.headers[name] = std::string(field.value());
            }
            request.body = req.body();

            HttpReply reply;
            try {
                reply = handler(request);
            } catch (const std::exception& e) {
                reply = {500, {{"Content-Type", "text/plain"}}, e.what()};
            }
            http::response<http::string_body> res(static_cast<http::status>(reply.status), req.version());
            for (const auto& [name, value] : reply.headers)
                res.insert(name, value);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
            if (ec || !req.keep_alive())
                co_return;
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
    return m_impl->bound_port;
}

} // namespace test
