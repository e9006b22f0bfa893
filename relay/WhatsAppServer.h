// The WhatsApp webhook server: subscription handshake and hand-over of POST bodies.
#pragma once

#include "platform/net/web_socket_server.h"

#include <functional>
#include <string>

class TCustomWhatsAppServer;

// The verdicts of one POST, handed along with its body: the signature
// check's to the OnRawMessage handler, the handler's back to the answer.
struct TWebhookVerdict {
    // The validation error: empty when the signature check passed or is off.
    std::string LastError;
    // Set by the handler: the payload could not be stored for a reason that
    // may pass, so the answer is 500 and the platform delivers it again.
    bool Redeliver = false;
};

using TWhatsAppServerMessageEvent = std::function<void(
    TCustomWhatsAppServer* Sender, const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict)>;

class TCustomWhatsAppServer : public TCustomWebSocketServer {
public:
    // Port 8888, TLS on, not listening.
    explicit TCustomWhatsAppServer(void* AOwner = nullptr);
    ~TCustomWhatsAppServer() override;

    const std::string& VerifyToken() const;
    void SetVerifyToken(const std::string& value);

    // Raised once for each POST with a body, on the request's connection thread.
    TWhatsAppServerMessageEvent OnRawMessage;

protected:
    void DoHTTPRequest(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) override;
    virtual void DoRawMessage(const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict);

    // The steps shared with the descendants that replace DoHTTPRequest.
    // Status by the URL-decoded path: 302 to "/" for an empty path, 200 text/html
    // UTF-8 for "/", PathName or "/"+PathName, else 404.
    void SetStatusByPath(const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const;
    // GET handshake: the challenge as the body when the token matches VerifyToken.
    void AnswerHandshake(const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const;
    // Raises DoRawMessage with ABroadcast true and broadcasts when it stays true.
    void HandOverMessage(const std::string& AMessage, TWebhookVerdict& AVerdict);

private:
    std::string FVerifyToken;
};

class TWhatsAppServer : public TCustomWhatsAppServer {
public:
    explicit TWhatsAppServer(void* AOwner = nullptr);
};
