// The webhook server the worker runs: the handshake plus the HMAC-SHA256 signature check of each POST.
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
    void DoHTTPRequest(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) override;

private:
    // The validation error of one POST: empty when its signature is good.
    std::string SignatureError(const TIdHTTPRequestInfo& ARequestInfo, const std::string& text) const;

    std::string FRefreshkey;
    bool FFingerPrint = false;
};

// "sha256=" + 64 lower-case hex digits of HMAC-SHA256(key, data); empty when it cannot be computed.
std::string webhook_signature(const std::string& key, const std::string& data);
