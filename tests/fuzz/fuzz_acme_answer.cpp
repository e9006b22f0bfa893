// Fuzzes the reading of what an ACME authority sends: the JSON reader into
// every record an answer fills, the detail of a problem document, the words
// of a refusal, and the check that a download is a certificate chain.
#include "acme/acme_answer.h"
#include "acme/acme_json.h"
#include "acme/acme_messages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The writer escapes only TAB, LF and CR among the control characters, so
// only a record without the others reads back as JSON.
bool writes_as_json(const std::string& text)
{
    for (const unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

// A record read from the answer, written and read again, writes the same
// text: the reader keeps nothing the writer cannot give back.
template <class T> void read_as(const std::string& body)
{
    T record;
    try {
        ReadAnswer(body, record);
    } catch (const EJSONError&) {
        return; // the request reports it as its failure
    }
    const std::string written = toJSON(record);
    if (!writes_as_json(written))
        return;
    T again;
    try {
        ReadAnswer(written, again);
    } catch (const EJSONError&) {
        std::abort();
    }
    if (toJSON(again) != written)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // As in the running tool from its first signed request on.
    acme_json::SetEmptyTextToString();
    const std::string body(reinterpret_cast<const char*>(data), size);

    read_as<TACMEDirectory>(body);
    read_as<TACMEAccountInfo>(body);
    read_as<TACMEOrderInfo>(body);
    read_as<TACMEAuthorization>(body);
    read_as<TACMEForbidden>(body);

    // Never raises: a broken document has no detail.
    const std::string detail = ProblemDetail(body);
    if (RefusalText(detail, "certificate", 500).empty())
        std::abort();

    // A refusal always has words, on one line, and a success has none.
    const std::string retry_after(body, 0, std::min<std::size_t>(body.size(), 40));
    const std::string refusal = RefusalOf(AcmeAnswer { 503, {}, {}, retry_after, body });
    if (refusal.empty() || !RefusalOf(AcmeAnswer { 200, {}, {}, retry_after, body }).empty())
        std::abort();
    for (const unsigned char c : refusal)
        if (c < 0x20 || c == 0x7f)
            std::abort();

    (void)IsCertificateChain(body);

    try {
        (void)acme_json::StartsWithObject(body);
        (void)acme_json::Parse(body);
    } catch (const EJSONError&) {
    }
    return 0;
}
