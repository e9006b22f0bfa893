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

    // The validation error of the request the calling thread handles: empty
    // when the check passed or is off (and on threads handling no request).
    std::string LastError() const;

    // Called by the OnRawMessage handler on the request's thread: the payload
    // could not be stored for a passing reason, so the answer is 500 and the
    // platform delivers it again.
    void RequestRedelivery();

protected:
    void DoHTTPRequest(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) override;

private:
    std::string FRefreshkey;
    bool FFingerPrint = false;
};

// "sha256=" + 64 lower-case hex digits of HMAC-SHA256(key, data); empty when it cannot be computed.
std::string webhook_signature(const std::string& key, const std::string& data);
