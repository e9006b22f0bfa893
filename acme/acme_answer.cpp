// The shared readings of an authority's answer.
#include "acme/acme_answer.h"

#include "acme/yrn_acme.h"
#include "platform/ssl/openssl_kit.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <ctime>

namespace {

// The members of a problem document (RFC 7807) a refusal shows.
struct TProblemDocument {
    std::string type;
    std::string detail;
};
constexpr auto describe_members(const TProblemDocument*)
{
    return std::tuple { member("type", &TProblemDocument::type),
        member("detail", &TProblemDocument::detail) };
}

// As much of a body as a message box shows well; a detail is the
// authority's own words and is cut only when it runs on and on.
constexpr std::size_t k_body_start = 200;
constexpr std::size_t k_detail_limit = 1000;

// The record of a problem document; empty for a broken document, or none.
template <class TRecord> TRecord ProblemOf(const std::string& Response)
{
    TRecord problem;
    try {
        ReadAnswer(Response, problem);
    } catch (const EJSONError&) {
        problem = {};
    }
    return problem;
}

// The text on one line: each run of control characters (C0, DEL, and C1 in
// UTF-8) and blanks becomes one blank; none at either end.
std::string OneLine(const std::string& Text)
{
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const auto c = static_cast<unsigned char>(Text[i]);
        bool control = c < 0x20 || c == 0x7f || c == ' ';
        if (c == 0xc2 && i + 1 < Text.size()) {
            const auto next = static_cast<unsigned char>(Text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                control = true;
                ++i;
            }
        }
        if (control) {
            gap = true;
            continue;
        }
        if (gap && !out.empty())
            out += ' ';
        gap = false;
        out += static_cast<char>(c);
    }
    return out;
}

// The first bytes of a text, cut before a character rather than inside one.
std::string StartOf(const std::string& Text, std::size_t Limit)
{
    if (Text.size() <= Limit)
        return Text;
    std::size_t end = Limit;
    while (end > 0 && (static_cast<unsigned char>(Text[end]) & 0xc0) == 0x80)
        --end;
    return Text.substr(0, end) + "...";
}

bool AllDigits(const std::string& Text)
{
    return !Text.empty()
        && std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string ProblemDetail(const std::string& Response)
{
    return ProblemOf<TACMEForbidden>(Response).detail;
}

std::string RefusalText(const std::string& Detail, const std::string& Missing, long Status)
{
    return !Detail.empty() ? Detail
                           : "No " + Missing + " in the answer, HTTP status " + std::to_string(Status);
}

std::string RetryAfterText(const std::string& Value)
{
    const std::string value = OneLine(Value);
    if (AllDigits(value)) {
        // A delay: as many digits as were sent, leading zeros aside.
        const std::size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
        const std::string seconds = value.substr(first);
        return "; try again in " + seconds + (seconds == "1" ? " second" : " seconds");
    }
    const std::time_t when = value.empty() ? -1 : curl_getdate(value.c_str(), nullptr);
    std::tm parts {};
    char text[32] = {};
    if (when == -1 || gmtime_r(&when, &parts) == nullptr
        || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return {};
    return std::string("; try again after ") + text;
}

std::string RefusalOf(const AcmeAnswer& Answer)
{
    if (Answer.status >= 200 && Answer.status <= 299)
        return {};
    const auto problem = ProblemOf<TProblemDocument>(Answer.body);
    std::string text;
    if (const std::string detail = OneLine(problem.detail); !detail.empty()) {
        text = StartOf(detail, k_detail_limit);
        if (const std::string type = OneLine(problem.type); !type.empty())
            text += " (" + StartOf(type, k_body_start) + ")";
    } else {
        text = "HTTP status " + std::to_string(Answer.status);
        if (const std::string body = OneLine(Answer.body); !body.empty())
            text += ": " + StartOf(body, k_body_start);
    }
    return text + RetryAfterText(Answer.retry_after);
}

bool IsCertificateChain(const std::string& Text)
{
    int certificates = 0;
    bool only_certificates = true;
    const bool whole = ForEachPEMBlock(Text, [&](const TPEMBlock& Block) {
        const unsigned char* next = Block.Data;
        const platform::ssl::X509Ptr certificate(d2i_X509(nullptr, &next, Block.Length));
        only_certificates
            = Block.Label == PEM_STRING_X509 && certificate && next == Block.Data + Block.Length;
        certificates += only_certificates ? 1 : 0;
        return only_certificates;
    });
    return whole && only_certificates && certificates > 0;
}
