// The webhook's answer as a value, without a server: route, signature
// verdict, the hand-over's verdict and the one status they give.
#include "relay/webhook_core.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The key that every signed case uses; the wrong headers are signed with "other", so their digest
// differs from the one expected for this key.
constexpr const char* k_key = "core-hmac-key";

// What one hand-over call received: the body text and the LastError its incoming verdict carried.
// An empty LastError means the signature check passed before the hand-over.
struct HandOverCall {
    std::string text;
    std::string last_error;
};

TEST(WebhookCore, AnswerOfEachRequest)
{
    // The body sent by every case that has one; the hand-over's text is compared with it.
    const std::string body = "{\"a\":1}";
    const std::string signed_headers = "X-Hub-Signature-256: " + webhook_signature(k_key, body) + "\r\n";
    const std::string wrong_headers = "X-Hub-Signature-256: " + webhook_signature("other", body) + "\r\n";
    // No headers at all, so there is no signature header to find.
    const std::string no_headers;

    // One request and the answer expected for it. The headers field points at one of the three
    // strings above. The fields from status to answer_body describe the answer, and the last two
    // describe the hand-over call.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const std::string* headers;
        bool with_body;
        bool redeliver; // what the hand-over returns
        bool checked; // the signature check and the 500 on
        std::string token;
        int status;
        const char* content_type;
        const char* location;
        const char* answer_body;
        // Whether answer_webhook_request called the hand-over, and whether the verdict it passed
        // carried a non-empty LastError.
        bool handed_over;
        bool validation_failed;
    };
    // Traced row: "redelivery wins over a failed check" has an empty path, which alone gives 302
    // to "/", and a wrong signature, which alone gives 404. The hand-over asks for redelivery, so
    // the status becomes 500, yet the location "/" stays. The lower-case "post" is not handed over
    // and still gets 200.
    const std::vector<Case> cases = {
        { "empty path", "GET", "", &no_headers, false, false, true, "", 302, "", "/", "", false, false },
        { "root", "HEAD", "/", &no_headers, false, false, true, "", 200, "text/html", "", "", false, false },
        { "path name", "GET", "webhook", &no_headers, false, false, true, "", 200, "text/html", "", "", false,
            false },
        { "other case", "GET", "/WEBHOOK", &no_headers, false, false, true, "", 404, "", "", "", false,
            false },
        { "handshake", "GET", "/webhook", &no_headers, false, false, true, "verify", 200, "text/html", "",
            "challenge", false, false },
        { "handshake, another token", "GET", "/webhook", &no_headers, false, false, true, "Verify", 200,
            "text/html", "", "", false, false },
        { "signed POST", "POST", "/webhook", &signed_headers, true, false, true, "", 200, "text/html", "", "",
            true, false },
        { "POST without a body", "POST", "/webhook", &signed_headers, false, false, true, "", 200,
            "text/html", "", "", false, false },
        { "wrong signature keeps the route's headers", "POST", "/webhook", &wrong_headers, true, false, true,
            "", 404, "text/html", "", "", true, true },
        { "redelivery", "POST", "/webhook", &signed_headers, true, true, true, "", 500, "", "", "", true,
            false },
        { "redelivery wins over a failed check", "POST", "", &wrong_headers, true, true, true, "", 500, "",
            "/", "", true, true },
        { "unchecked: no 404, no 500", "POST", "/webhook", &wrong_headers, true, true, false, "", 200,
            "text/html", "", "", true, false },
        { "lower-case method", "post", "/webhook", &signed_headers, true, false, true, "", 200, "text/html",
            "", "", false, false },
    };
    // Each row builds its own request and settings, so nothing carries over from one row to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebhookRequest request;
        request.method = c.method;
        request.path = c.path;
        request.raw_headers = *c.headers;
        // A null body pointer stands for a request without a body; the POST without one is not
        // handed over.
        request.body = c.with_body ? &body : nullptr;
        request.verify_token = c.token;
        // The challenge is fixed. Only a verify_token equal to "verify", with the same letter
        // case, gets it back in the body.
        request.challenge = "challenge";
        WebhookSettings settings;
        settings.path_name = "webhook";
        settings.verify_token = "verify";
        settings.check_signature = c.checked;
        settings.key = k_key;
        // Answering redelivery is tied to the signature check. So the unchecked row gets neither
        // the 404 of a bad signature nor the 500 of a redelivery.
        settings.answer_redelivery = c.checked;

        std::vector<HandOverCall> calls;
        // The hand-over records what it got and returns the verdict with Redeliver taken from the
        // row. The answer's 500 depends on that returned verdict.
        const WebhookAnswer answer = answer_webhook_request(
            request, settings, [&](const std::string& text, TWebhookVerdict verdict) {
                calls.push_back({ text, verdict.LastError });
                verdict.Redeliver = c.redeliver;
                return verdict;
            });
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.content_type, c.content_type);
        // A charset is set exactly when a content type is: "UTF-8" with text/html, and empty for
        // the 302, the 404 without headers and the 500.
        EXPECT_EQ(answer.charset, *c.content_type ? "UTF-8" : "");
        EXPECT_EQ(answer.location, c.location);
        EXPECT_EQ(answer.body, c.answer_body);
        // ASSERT rather than EXPECT, so calls[0] is never read when no call was expected.
        ASSERT_EQ(calls.size(), c.handed_over ? 1u : 0u);
        if (c.handed_over) {
            EXPECT_EQ(calls[0].text, body);
            EXPECT_EQ(calls[0].last_error.empty(), !c.validation_failed) << calls[0].last_error;
        }
    }
}

TEST(WebhookCore, SignatureErrorNamesHeadersAndBodyButNotTheDigest)
{
    const std::string body = "{\"b\":2}";
    const std::string good = webhook_signature(k_key, body);
    // A matching signature gives an empty error text.
    EXPECT_EQ(webhook_signature_error(k_key, "X-Hub-Signature-256: " + good + "\r\n", body, body), "");
    // An empty key never validates, not even with its own digest.
    EXPECT_NE(webhook_signature_error("", "X: " + webhook_signature("", body) + "\r\n", body, body), "");

    // With no signature header, the text names the headers and the payload as given, separated by
    // carriage returns.
    const std::string error = webhook_signature_error(k_key, "X-Other: 1\r\n", body, body);
    EXPECT_EQ(error,
        "Failed to calcualte sha256 finger print (POS=0)/\rHeaders: X-Other: 1\r\n\rPay load: " + body);
    // The digest that would have passed must not appear anywhere in the error text.
    EXPECT_EQ(error.find(good), std::string::npos);
}

} // namespace
