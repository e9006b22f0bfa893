// The webhook's answer to one request: route, signature verdict, the
// payload's outcome, then the answer, each step a value.
#include "relay/webhook_core.h"

#include "platform/net/web_socket_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Looks at every offset and never stops early, so the time taken does not
// tell how much of the digest an attacker got right.
bool contains_in_constant_time(std::string_view haystack, const std::string& needle)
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

std::string log_excerpt(std::string_view text, std::size_t full_length)
{
    if (text.size() <= k_logged_bytes)
        return std::string(text);
    std::size_t end = k_logged_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end; // never inside a UTF-8 sequence
    return std::string(text.substr(0, end)) + "... (" + std::to_string(full_length) + " bytes)";
}

} // namespace

std::string webhook_signature(std::string_view key, std::string_view data)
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

std::string webhook_signature_error(
    std::string_view key, std::string_view raw_headers, std::string_view body, const std::string& text)
{
    // The platform signs the bytes it sends. Anyone can compute the digest
    // for an empty key, so an empty key never validates.
    if (!key.empty() && contains_in_constant_time(raw_headers, webhook_signature(key, body)))
        return {};
    return "Failed to calcualte sha256 finger print (POS=0)/\rHeaders: "
        + log_excerpt(raw_headers, raw_headers.size()) + "\rPay load: " + log_excerpt(text, body.size());
}

WebhookRoute webhook_route(std::string_view path, std::string_view path_name)
{
    if (path.empty())
        return WebhookRoute::Redirect;
    if (path == "/" || path == path_name
        || (path.size() == path_name.size() + 1 && path.front() == '/' && path.substr(1) == path_name))
        return WebhookRoute::Page;
    return WebhookRoute::Unknown;
}

namespace {

int route_status(WebhookRoute route)
{
    switch (route) {
    case WebhookRoute::Redirect:
        return 302;
    case WebhookRoute::Page:
        return 200;
    case WebhookRoute::Unknown:
        break;
    }
    return 404;
}

// The one place that sets the status. A failed check answers 404 with the
// route's headers; a payload to be delivered again answers 500 without a
// content type, since the platform retries any delivery not answered 200.
WebhookAnswer make_answer(WebhookRoute route, bool signature_failed, bool redeliver, std::string body)
{
    WebhookAnswer answer;
    answer.status = redeliver ? 500 : signature_failed ? 404 : route_status(route);
    if (route == WebhookRoute::Redirect)
        answer.location = "/";
    if (route == WebhookRoute::Page && !redeliver) {
        answer.content_type = "text/html";
        answer.charset = "UTF-8";
    }
    answer.body = std::move(body);
    return answer;
}

} // namespace

WebhookAnswer route_answer(WebhookRoute route)
{
    return make_answer(route, false, false, {});
}

WebhookAnswer answer_webhook_request(
    const WebhookRequest& request, const WebhookSettings& settings, const WebhookHandOver& hand_over)
{
    const WebhookRoute route = webhook_route(request.path, settings.path_name);
    bool signature_failed = false;
    bool redeliver = false;
    std::string body;
    if (request.method == "POST") {
        if (request.body) {
            const std::string text = utf8_sanitize(*request.body);
            TWebhookVerdict verdict;
            if (settings.check_signature)
                verdict.LastError
                    = webhook_signature_error(settings.key, request.raw_headers, *request.body, text);
            signature_failed = !verdict.LastError.empty();
            const TWebhookVerdict handled = hand_over(text, std::move(verdict));
            redeliver = settings.answer_redelivery && handled.Redeliver;
        }
    } else if (request.method == "GET") {
        if (request.verify_token == settings.verify_token)
            body = request.challenge;
    }
    return make_answer(route, signature_failed, redeliver, std::move(body));
}
