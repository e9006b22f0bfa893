// The challenge server: plain HTTP on every local address of one port (80
// unless a test says otherwise), a thread per connection, one answer per
// connection. HEAD, GET and POST reach OnCommandGet on the connection's
// thread; other methods get the server's own answer.
#pragma once

#include "platform/net/web_socket_server.h"

#include <functional>

using TIdHTTPCommandEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)>;

class TIdHTTPServer : public TCustomWebSocketServer {
public:
    explicit TIdHTTPServer(int port = 80);
    ~TIdHTTPServer() override;

    // Set while the server is off.
    TIdHTTPCommandEvent OnCommandGet;

protected:
    void DoHTTPRequest(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) override;
};
