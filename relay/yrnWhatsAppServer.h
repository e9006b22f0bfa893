// The webhook server the worker runs: the core's answer with the HMAC-SHA256
// signature check of each POST and the 500 that asks for redelivery.
#pragma once

#include "relay/WhatsAppServer.h"

#include <string>

class TYRNFMCWhatsAppServer : public TWhatsAppServer {
public:
    explicit TYRNFMCWhatsAppServer(void* AOwner = nullptr);
    ~TYRNFMCWhatsAppServer() override;

    const std::string& RefreshKey() const;
    void SetRefreshKey(const std::string& value);
    bool FingerPrint() const;
    void SetFingerPrint(bool value);

protected:
    // The body goes to OnRawMessage with the signature verdict in
    // TWebhookVerdict::LastError; a Redeliver set there answers 500.
    WebhookSettings AnswerSettings() const override;

private:
    std::string FRefreshkey;
    bool FFingerPrint = false;
};
