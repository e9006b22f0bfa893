// The words for an answer that is no success: what the user reads when the
// authority refuses, whichever request it was.
#include "acme/acme_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

AcmeAnswer answer(long status, const std::string& body, const std::string& retry_after = {})
{
    // Builds an answer from a status, body and Retry-After value, leaving the two members between
    // the status and the Retry-After empty.
    return AcmeAnswer { status, {}, {}, retry_after, body };
}

TEST(AcmeRefusal, ProblemDocumentOrStatusAndTheStartOfTheBody)
{
    // With 300 filler bytes, the page runs past the 200-byte limit of the quoted body.
    const std::string long_page = "<html>" + std::string(300, 'x') + "</html>";
    // 199 bytes, then a two-byte character across the limit.
    const std::string cut_in_a_character = std::string(199, 'a') + "\xc3\xa9" + "tail";
    const struct {
        const char* name;
        AcmeAnswer answer;
        std::string text;
    } cases[] = {
        { "200", answer(200, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"x"})"), "" },
        { "201", answer(201, "{}"), "" },
        { "204", answer(204, ""), "" },
        { "problem document",
            answer(429,
                R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many new orders recently","status":429})"),
            "too many new orders recently (urn:ietf:params:acme:error:rateLimited)" },
        { "detail without type", answer(400, R"({"detail":"no such account"})"), "no such account" },
        { "detail over lines", answer(500, "{\"detail\":\"line one\\r\\nline two\\t.\"}"),
            "line one line two ." },
        { "type without detail", answer(403, R"({"type":"urn:ietf:params:acme:error:unauthorized"})"),
            R"(HTTP status 403: {"type":"urn:ietf:params:acme:error:unauthorized"})" },
        { "HTML page",
            answer(503,
                "<html>\r\n<head><title>503 Service Temporarily Unavailable</title></head>\r\n</html>\r\n"),
            "HTTP status 503: <html> <head><title>503 Service Temporarily Unavailable</title></head> "
            "</html>" },
        { "long page", answer(502, long_page), "HTTP status 502: " + long_page.substr(0, 200) + "..." },
        { "cut before a character", answer(502, cut_in_a_character),
            "HTTP status 502: " + std::string(199, 'a') + "..." },
        { "control characters",
            answer(500,
                "\x1b[31mred\x7f\x01 \xc2\x85"
                "end\x1f"),
            "HTTP status 500: [31mred end" },
        { "empty body", answer(502, ""), "HTTP status 502" },
        { "blanks only", answer(502, "\r\n \t"), "HTTP status 502" },
        { "broken JSON", answer(400, R"({"detail":)"), R"(HTTP status 400: {"detail":)" },
        { "a redirect", answer(301, ""), "HTTP status 301" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole text, so any stray space or cut in the wrong place fails the case.
        EXPECT_EQ(RefusalOf(c.answer), c.text);
    }
}

TEST(AcmeRefusal, RetryAfterSaysWhenToTryAgain)
{
    const struct {
        std::string value;
        std::string text;
    } cases[] = {
        { "120", "; try again in 120 seconds" },
        { "1", "; try again in 1 second" },
        { "0", "; try again in 0 seconds" },
        { "0030", "; try again in 30 seconds" },
        { " 45\r", "; try again in 45 seconds" },
        { "Wed, 21 Oct 2015 07:28:00 GMT", "; try again after 2015-10-21 07:28:00 UTC" },
        // The two older forms an HTTP-date may take.
        { "Wednesday, 21-Oct-15 07:28:00 GMT", "; try again after 2015-10-21 07:28:00 UTC" },
        { "Wed Oct 21 07:28:00 2015", "; try again after 2015-10-21 07:28:00 UTC" },
        { "", "" },
        { "soon", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(RetryAfterText(c.value), c.text);
    }
    // Behind the reason, whichever it is; a success says nothing.
    EXPECT_EQ(RefusalOf(answer(
                  503, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})", "60")),
        "down (urn:ietf:params:acme:error:serverInternal); try again in 60 seconds");
    EXPECT_EQ(RefusalOf(answer(503, "", "Wed, 21 Oct 2015 07:28:00 GMT")),
        "HTTP status 503; try again after 2015-10-21 07:28:00 UTC");
    // Even with a Retry-After, a 200 answer gives no text at all.
    EXPECT_EQ(RefusalOf(answer(200, "", "60")), "");
}

} // namespace
