// An authority's answer as the requests read it, and the readings of it that
// they share: its record, the detail of a problem document, the words for a
// refusal, and whether a download is a chain.
#pragma once

#include "acme/acme_messages.h"

#include <string>

// The status, the headers a request reads, and the body.
struct AcmeAnswer {
    long status = 0;
    std::string location;
    std::string replay_nonce;
    std::string retry_after;
    std::string body;
};

// An answer's record, cleared first; an empty answer leaves it cleared.
template <class T> void ReadAnswer(const std::string& Response, T& Record)
{
    Record = T {};
    if (!Response.empty())
        fromJSON(Response, Record);
}

// The detail of the problem document (RFC 7807) an answer holds; empty for
// any other answer.
std::string ProblemDetail(const std::string& Response);

// Never an error without words: a refusal without a detail names what the
// answer lacks and its HTTP status.
std::string RefusalText(const std::string& Detail, const std::string& Missing, long Status);

// What the user is shown for an answer whose status is no success (2xx);
// empty for a success. The problem document's detail with its type, or else
// the HTTP status and the start of the body; then, when the answer says so
// in Retry-After, when to try again. One line, without control characters.
std::string RefusalOf(const AcmeAnswer& Answer);

// "; try again in N seconds" or "; try again after YYYY-MM-DD HH:MM:SS UTC"
// for a Retry-After value (delay in seconds or HTTP-date); empty for no value
// or one that is neither.
std::string RetryAfterText(const std::string& Value);

// One or more PEM certificates that OpenSSL reads, and no other PEM block.
bool IsCertificateChain(const std::string& Text);
