// The WhatsApp webhook server: subscription handshake and hand-over of POST bodies.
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

void TCustomWhatsAppServer::SetStatusByPath(
    const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const
{
    const std::string& path = ARequestInfo.Document;
    if (path.empty()) {
        AResponseInfo.ResponseNo = 302;
        AResponseInfo.ResponseText = http_reason_phrase(302);
        AResponseInfo.Location = "/";
    } else if (path == "/" || path == PathName() || path == "/" + PathName()) {
        AResponseInfo.ResponseNo = 200;
        AResponseInfo.ResponseText = http_reason_phrase(200);
        AResponseInfo.ContentType = "text/html";
        AResponseInfo.CharSet = "UTF-8";
    } else {
        AResponseInfo.ResponseNo = 404;
        AResponseInfo.ResponseText = http_reason_phrase(404);
    }
}

void TCustomWhatsAppServer::AnswerHandshake(
    const TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) const
{
    if (ARequestInfo.Param("hub.verify_token") == FVerifyToken)
        AResponseInfo.ContentText = ARequestInfo.Param("hub.challenge");
}

void TCustomWhatsAppServer::HandOverMessage(const std::string& AMessage, TWebhookVerdict& AVerdict)
{
    bool broadcast = true;
    DoRawMessage(AMessage, broadcast, AVerdict);
    if (broadcast)
        BroadcastMessage(AMessage);
}

void TCustomWhatsAppServer::DoHTTPRequest(
    TIdContext*, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)
{
    SetStatusByPath(*ARequestInfo, *AResponseInfo);
    if (ARequestInfo->Command == "POST") {
        if (ARequestInfo->PostStream) {
            // No signature check here, and no redelivery answer.
            TWebhookVerdict verdict;
            HandOverMessage(utf8_sanitize(*ARequestInfo->PostStream), verdict);
        }
    } else if (ARequestInfo->Command == "GET") {
        AnswerHandshake(*ARequestInfo, *AResponseInfo);
    }
}

void TCustomWhatsAppServer::DoRawMessage(
    const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict)
{
    if (OnRawMessage)
        OnRawMessage(this, AMessage, ABroadcast, AVerdict);
}

TWhatsAppServer::TWhatsAppServer(void* AOwner)
    : TCustomWhatsAppServer(AOwner)
{
}
