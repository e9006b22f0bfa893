// The WhatsApp webhook server over the webhook's core (webhook_core.h): the
// request read in, the answer written back, POST bodies handed to OnRawMessage.
#include "relay/WhatsAppServer.h"

TCustomWhatsAppServer::TCustomWhatsAppServer(void* AOwner)
    : TCustomWebSocketServer(AOwner)
{
    SetPort(8888);
    // Every connection of the webhook is a TLS connection.
    SetUseSSL(true);
}

TCustomWhatsAppServer::~TCustomWhatsAppServer()
{
    // The server is stopped here, while FVerifyToken and OnRawMessage still exist, because the
    // request handlers read both.
    StopServer();
}

const std::string& TCustomWhatsAppServer::VerifyToken() const
{
    return FVerifyToken;
}

void TCustomWhatsAppServer::SetVerifyToken(const std::string& value)
{
    FVerifyToken = value;
}

namespace {

void write_answer(const WebhookAnswer& answer, TIdHTTPResponseInfo& response)
{
    // Every response field is taken from the answer. The reason phrase is derived from the status
    // by http_reason_phrase.
    response.ResponseNo = answer.status;
    response.ResponseText = http_reason_phrase(answer.status);
    response.ContentType = answer.content_type;
    response.CharSet = answer.charset;
    response.Location = answer.location;
    response.ContentText = answer.body;
}

} // namespace

WebhookSettings TCustomWhatsAppServer::AnswerSettings() const
{
    WebhookSettings settings;
    settings.path_name = PathName();
    settings.verify_token = FVerifyToken;
    return settings;
}

void TCustomWhatsAppServer::SetStatusByPath(
    const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const
{
    // The route depends only on the request's document and PathName; the method, headers and body
    // play no part.
    write_answer(route_answer(webhook_route(ARequestInfo.Document, PathName())), AResponseInfo);
}

TWebhookVerdict TCustomWhatsAppServer::HandOverMessage(const std::string& AMessage, TWebhookVerdict AVerdict)
{
    // It starts true, so a message is broadcast to the server's clients unless a handler clears
    // it.
    bool broadcast = true;
    DoRawMessage(AMessage, broadcast, AVerdict);
    if (broadcast)
        BroadcastMessage(AMessage);
    return AVerdict;
}

void TCustomWhatsAppServer::DoHTTPRequest(
    TIdContext*, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)
{
    const TIdHTTPRequestInfo& info = *ARequestInfo;
    // The POST stream is passed as a pointer, null when the request has none. The token and
    // challenge start empty.
    WebhookRequest request { info.Command, info.Document, info.RawHeaders,
        info.PostStream ? &*info.PostStream : nullptr, {}, {} };
    // Only a GET carries the subscription check's hub.verify_token and hub.challenge query
    // parameters.
    if (info.Command == "GET") {
        request.verify_token = info.Param("hub.verify_token");
        request.challenge = info.Param("hub.challenge");
    }
    // answer_webhook_request hands message bodies to the lambda, which routes them through
    // HandOverMessage. The answer it returns is written into the response once.
    write_answer(answer_webhook_request(request, AnswerSettings(),
                     [this](const std::string& text, TWebhookVerdict verdict) {
                         return HandOverMessage(text, std::move(verdict));
                     }),
        *AResponseInfo);
}

void TCustomWhatsAppServer::DoRawMessage(
    const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict)
{
    // With no handler set, ABroadcast and AVerdict keep the values the caller passed.
    if (OnRawMessage)
        OnRawMessage(this, AMessage, ABroadcast, AVerdict);
}

TWhatsAppServer::TWhatsAppServer(void* AOwner)
    : TCustomWhatsAppServer(AOwner)
{
}
