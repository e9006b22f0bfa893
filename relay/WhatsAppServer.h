// The WhatsApp webhook server over the webhook's core (webhook_core.h): the
// request read in, the answer written back, POST bodies handed to OnRawMessage.
#pragma once

#include "platform/net/web_socket_server.h"
#include "relay/webhook_core.h"

#include <functional>
#include <string>

class TCustomWhatsAppServer;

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
    // The request read into the webhook's core, its answer written back once.
    void DoHTTPRequest(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) override;
    virtual void DoRawMessage(const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict);

    // The settings the answer reads: the path and the verify token; here no
    // signature check, and a Redeliver verdict answers 200 all the same.
    virtual WebhookSettings AnswerSettings() const;
    // Status by the URL-decoded path alone: 302 to "/" for an empty path, 200
    // text/html UTF-8 for "/", PathName or "/"+PathName, else 404.
    void SetStatusByPath(const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const;
    // Raises DoRawMessage with ABroadcast true, broadcasts when it stays
    // true, and returns the verdict as the handler left it.
    TWebhookVerdict HandOverMessage(const std::string& AMessage, TWebhookVerdict AVerdict);

private:
    std::string FVerifyToken;
};

class TWhatsAppServer : public TCustomWhatsAppServer {
public:
    explicit TWhatsAppServer(void* AOwner = nullptr);
};
