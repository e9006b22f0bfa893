// The webhook's answer to one request, as a value: the route by path, the
// signature verdict, the payload's outcome, then status, headers and body.
// No server types here: TCustomWhatsAppServer reads its request into a
// WebhookRequest and writes the WebhookAnswer back, and the load kit signs
// its requests with webhook_signature without the rest of the relay.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The verdicts of one POST, handed along with its body: the signature
// check's to the OnRawMessage handler, the handler's back to the answer.
struct TWebhookVerdict {
    // The validation error: empty when the signature check passed or is off.
    std::string LastError;
    // Set by the handler: the payload could not be stored for a reason that
    // may pass, so the answer is 500 and the platform delivers it again.
    bool Redeliver = false;
};

// What the answer reads of one request.
struct WebhookRequest {
    std::string_view method; // as sent, compared case-sensitively
    std::string_view path; // URL-decoded
    std::string_view raw_headers; // "Name: value\r\n" per line, as received
    const std::string* body = nullptr; // the bytes received; nullptr when the request carried none
    // Read for a GET alone.
    std::string verify_token; // the query parameter "hub.verify_token"; "" when absent
    std::string challenge; // the query parameter "hub.challenge"; "" when absent
};

// The server's settings, read while it listens.
struct WebhookSettings {
    std::string_view path_name;
    std::string_view verify_token;
    // The signature check (FingerPrint) with its HMAC key (RefreshKey).
    bool check_signature = false;
    std::string_view key;
    // Whether a Redeliver verdict answers 500.
    bool answer_redelivery = false;
};

// Status, headers and body; the reason phrase is the status' standard one.
struct WebhookAnswer {
    int status = 200;
    std::string content_type;
    std::string charset;
    std::string location;
    std::string body;
};

// The route of a URL-decoded path, compared case-sensitively.
enum class WebhookRoute {
    Redirect, // the empty path: 302 to "/"
    Page, // "/", PathName or "/"+PathName: 200 text/html UTF-8
    Unknown, // any other path: 404
};

WebhookRoute webhook_route(std::string_view path, std::string_view path_name);
// The answer of the route alone: what a HEAD, a GET with another token and a
// POST without a body get.
WebhookAnswer route_answer(WebhookRoute route);

// Hands the body text on with the signature check's verdict and returns the
// verdict with the handler's part filled in.
using WebhookHandOver = std::function<TWebhookVerdict(const std::string& text, TWebhookVerdict verdict)>;

// The whole answer to one request: the route; for a POST with a body the
// signature verdict (404 when it fails) and the hand-over's Redeliver (500);
// for a GET the handshake. `hand_over` runs once for each POST with a body.
WebhookAnswer answer_webhook_request(
    const WebhookRequest& request, const WebhookSettings& settings, const WebhookHandOver& hand_over);

// The validation error of a body: empty when `raw_headers` carry its
// signature under `key`, else the failure text, with headers and text cut.
std::string webhook_signature_error(
    std::string_view key, std::string_view raw_headers, std::string_view body, const std::string& text);

// "sha256=" + 64 lower-case hex digits of HMAC-SHA256(key, data); empty when it cannot be computed.
std::string webhook_signature(std::string_view key, std::string_view data);
