// The webhook server the worker runs: the core's answer with the HMAC-SHA256
// signature check of each POST and the 500 that asks for redelivery.
#include "relay/yrnWhatsAppServer.h"

TYRNFMCWhatsAppServer::TYRNFMCWhatsAppServer(void* AOwner)
    : TWhatsAppServer(AOwner)
{
}

TYRNFMCWhatsAppServer::~TYRNFMCWhatsAppServer()
{
    StopServer();
}

const std::string& TYRNFMCWhatsAppServer::RefreshKey() const
{
    return FRefreshkey;
}
void TYRNFMCWhatsAppServer::SetRefreshKey(const std::string& value)
{
    FRefreshkey = value;
}
bool TYRNFMCWhatsAppServer::FingerPrint() const
{
    return FFingerPrint;
}
void TYRNFMCWhatsAppServer::SetFingerPrint(bool value)
{
    FFingerPrint = value;
}

WebhookSettings TYRNFMCWhatsAppServer::AnswerSettings() const
{
    WebhookSettings settings = TWhatsAppServer::AnswerSettings();
    settings.check_signature = FFingerPrint;
    settings.key = FRefreshkey;
    settings.answer_redelivery = true;
    return settings;
}
