// HTTPS server under the webhook: TLS listener on all addresses of a port,
// one thread per connection and one response per connection.
//
// Threads: Active/SetActive, the setters and OnGetSSLPassword run on the
// caller's thread (the relay's worker). One accept thread owns the listening
// sockets, applies the connection caps and raises OnListenerLog; every
// accepted connection runs on a thread of its own, which calls DoHTTPRequest
// (or OnConnectionWarning) and sends the answer. Settings are written before activation
// and only read while the server listens. Classes that override DoHTTPRequest
// stop the server in their own destructor, so that no connection thread calls
// into a half-destroyed object.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One connection; opaque for request handlers.
struct TIdContext;

class TIdHTTPRequestInfo {
public:
    std::string Command; // the method as sent
    std::string Document; // URL-decoded path
    std::string URI; // the request target up to its first "?", as sent
    std::string RawHeaders; // "Name: value\r\n" per header line, in the order received
    std::optional<std::string> PostStream; // body bytes: present with a Content-Length (also 0) or a chunked
                                           // body, absent otherwise and for form-urlencoded bodies
    // URL-decoded name/value pairs of the query and of a form-urlencoded body, in order.
    std::vector<std::pair<std::string, std::string>> Params;

    // The value of the first parameter of that name, ignoring case; "" when absent.
    std::string Param(const std::string& name) const;
    bool HasParam(const std::string& name) const;
};

class TIdHTTPResponseInfo {
public:
    int ResponseNo = 200;
    std::string ResponseText; // reason phrase; empty: the standard phrase of ResponseNo
    std::string ContentType;
    std::string CharSet;
    std::string Location;
    std::string ContentText; // UTF-8; sent in CharSet
};

// The standard reason phrase of a status ("OK", "Moved Temporarily", "Not Found", ...).
std::string http_reason_phrase(int status);

// Bytes as UTF-8 text: every sequence that is not UTF-8 becomes U+FFFD.
std::string utf8_sanitize(const std::string& bytes);

class TCustomWebSocketServer;
using TWebSocketServerGetSSLPasswordEvent
    = std::function<void(TCustomWebSocketServer* Sender, std::string& APassword)>;
using TWebSocketServerWarningEvent
    = std::function<void(TCustomWebSocketServer* Sender, const std::string& AText)>;
enum class TListenerLogLevel { Information, Warning, Error };
using TWebSocketServerListenerEvent
    = std::function<void(TCustomWebSocketServer* Sender, TListenerLogLevel ALevel, const std::string& AText)>;

// Limits against slow or hostile clients, with their defaults:
//
// | limit                       | default | breach                                   |
// |-----------------------------|---------|------------------------------------------|
// | header_limit                | 16 KiB  | 431, closed                              |
// | body_limit                  | 8 MiB   | 413, closed                              |
// | handshake_timeout           | 10 s    | closed, one warning                      |
// | header_timeout              | 10 s    | closed without an answer, one warning    |
// | request_timeout             | 10 s    | closed without an answer, one warning    |
// | body_time_per_64k           | 1 s     | (extends request_timeout as data comes)  |
// | max_connections             | 2048    | closed at once, silently                 |
// | max_connections_per_address | 32      | closed at once, silently                 |
//
// Deadlines are fixed points in time, not timers between reads: a client
// that trickles a byte now and then cannot stretch them. The headers must be
// complete header_timeout after the handshake; the whole request
// request_timeout after the handshake, plus body_time_per_64k for each 64 KiB
// of body that has arrived and for one more, up to the declared length. A
// body sent at 64 KiB/s or faster always finishes; a trickle is cut after
// request_timeout + body_time_per_64k whatever length it declares. The cap
// per address keeps one address from taking the slots that everyone else's
// requests need; IPv6 clients count per /64, the block one subscriber is given.
//
// Each connection holds a thread and four descriptors (its socket and its own
// event loop's epoll, eventfd and timerfd); the server raises the soft limit
// of open files to fit max_connections, within the hard limit. 2,048 idle
// TLS connections measured 266 MiB resident (130 KiB each) and 20 GiB
// virtual, nearly all of it the 8 MiB stack reservation of each thread
// (bench/results/2026-12-16-slow-clients.md).
struct WebServerLimits {
    std::size_t header_limit = 16 * 1024; // request line and headers
    std::size_t body_limit = 8 * 1024 * 1024;
    std::chrono::milliseconds handshake_timeout { 10000 }; // from the accept; also bounds writing the answer
    std::chrono::milliseconds header_timeout { 10000 }; // from the handshake
    std::chrono::milliseconds request_timeout { 10000 }; // from the handshake, plus body time
    std::chrono::milliseconds body_time_per_64k { 1000 };
    std::size_t max_connections = 2048;
    std::size_t max_connections_per_address = 32;
};

class TCustomWebSocketServer {
public:
    explicit TCustomWebSocketServer(void* AOwner = nullptr);
    virtual ~TCustomWebSocketServer();
    TCustomWebSocketServer(const TCustomWebSocketServer&) = delete;
    TCustomWebSocketServer& operator=(const TCustomWebSocketServer&) = delete;

    int Port() const;
    void SetPort(int value);
    const std::string& PathName() const;
    void SetPathName(const std::string& value);
    bool UseSSL() const;
    void SetUseSSL(bool value);
    const std::string& CertificateFile() const;
    void SetCertificateFile(const std::string& value);
    const std::string& CertificateKeyfile() const;
    void SetCertificateKeyfile(const std::string& value);
    const std::string& RootCertificateFile() const;
    void SetRootCertificateFile(const std::string& value);

    // True while listening. A listener that ends without being stopped (its
    // socket broken) raises OnListenerLog with an error and reads false here,
    // so that the next SetActive(true) starts it again on the same port.
    bool Active() const;
    // true: when not listening, one complete start attempt that reads the PEM
    // files anew; throws std::runtime_error and stays not listening on failure.
    // false: stops listening, closes the open connections and waits for their threads.
    void SetActive(bool value);

    const WebServerLimits& Limits() const;
    void SetLimits(const WebServerLimits& value);
    // The port actually bound while listening (differs from Port when Port is 0); 0 when not listening.
    int BoundPort() const;

    // Raised on the thread calling SetActive(true) when the key file needs a password.
    TWebSocketServerGetSSLPasswordEvent OnGetSSLPassword;
    // Raised once, on the connection's thread, when a connection is closed
    // for missing one of its deadlines. Assigned before activation.
    TWebSocketServerWarningEvent OnConnectionWarning;
    // Raised on the accept thread. Accepting never stops for want of
    // descriptors, memory or threads: the connection waiting is closed or
    // left in the queue, accepting pauses (100 ms, growing to 1 s) and tries
    // again. Such an episode raises one warning naming its cause, and one
    // information once accepting has worked for 2 s after the last failure.
    // The end of the listener without a stop raises an error. Assigned
    // before activation.
    TWebSocketServerListenerEvent OnListenerLog;

    // Sends text to every WebSocket client; this server takes no WebSocket
    // clients, so there is never anyone to send to.
    void BroadcastMessage(const std::string& text);

protected:
    // Handles one GET, POST or HEAD request that passed the path filter, on
    // the connection's thread. The default answers 200 with no body.
    virtual void DoHTTPRequest(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);

    // Idempotent stop for destructors of derived classes.
    void StopServer() noexcept;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};
