// The webhook server the worker runs: the handshake plus the HMAC-SHA256 signature check of each POST.
#include "relay/yrnWhatsAppServer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Looks at every offset and never stops early, so the time taken does not
// tell how much of the digest an attacker got right.
bool contains_in_constant_time(const std::string& haystack, const std::string& needle)
{
    if (needle.empty() || haystack.size() < needle.size())
        return false;
    int found = 0;
    for (std::size_t offset = 0; offset + needle.size() <= haystack.size(); ++offset)
        found |= CRYPTO_memcmp(haystack.data() + offset, needle.data(), needle.size()) == 0;
    return found != 0;
}

// Anyone can send a request that fails the check, so its log entry must not
// grow with it: headers and body are cut, and the cut names the full length.
constexpr std::size_t k_logged_bytes = 2048;

std::string log_excerpt(const std::string& text, std::size_t full_length)
{
    if (text.size() <= k_logged_bytes)
        return text;
    std::size_t end = k_logged_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end; // never inside a UTF-8 sequence
    return text.substr(0, end) + "... (" + std::to_string(full_length) + " bytes)";
}

} // namespace

std::string webhook_signature(const std::string& key, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char k_empty = 0;
    const auto* key_bytes = key.empty() ? &k_empty : reinterpret_cast<const unsigned char*>(key.data());
    const auto* data_bytes = data.empty() ? &k_empty : reinterpret_cast<const unsigned char*>(data.data());
    if (!HMAC(
            EVP_sha256(), key_bytes, static_cast<int>(key.size()), data_bytes, data.size(), digest, &length))
        return {};
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        text += k_hex[digest[i] >> 4];
        text += k_hex[digest[i] & 0x0F];
    }
    return text;
}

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

std::string TYRNFMCWhatsAppServer::SignatureError(
    const TIdHTTPRequestInfo& ARequestInfo, const std::string& text) const
{
    const std::string& body = *ARequestInfo.PostStream;
    const std::string& headers = ARequestInfo.RawHeaders;
    // The platform signs the bytes it sends. Anyone can compute the digest
    // for an empty key, so an empty key never validates.
    if (!FRefreshkey.empty() && contains_in_constant_time(headers, webhook_signature(FRefreshkey, body)))
        return {};
    return "Failed to calcualte sha256 finger print (POS=0)/\rHeaders: "
        + log_excerpt(headers, headers.size()) + "\rPay load: " + log_excerpt(text, body.size());
}

void TYRNFMCWhatsAppServer::DoHTTPRequest(
    TIdContext*, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)
{
    SetStatusByPath(*ARequestInfo, *AResponseInfo);

    if (ARequestInfo->Command == "POST") {
        if (!ARequestInfo->PostStream)
            return;
        const std::string text = utf8_sanitize(*ARequestInfo->PostStream);
        TWebhookVerdict verdict;
        if (FFingerPrint)
            verdict.LastError = SignatureError(*ARequestInfo, text);
        if (!verdict.LastError.empty()) {
            AResponseInfo->ResponseNo = 404;
            AResponseInfo->ResponseText = "Not Found";
        }
        HandOverMessage(text, verdict);
        if (verdict.Redeliver) {
            AResponseInfo->ResponseNo = 500;
            AResponseInfo->ResponseText = "Internal Server Error";
            AResponseInfo->ContentType.clear();
            AResponseInfo->CharSet.clear();
        }
    } else if (ARequestInfo->Command == "GET") {
        AnswerHandshake(*ARequestInfo, *AResponseInfo);
    }
}
