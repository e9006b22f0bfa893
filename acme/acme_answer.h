// An authority's answer as the requests read it, and the readings of it that
// they share: its record, the detail of a problem document, and whether a
// download is a chain.
#pragma once

#include "acme/acme_messages.h"

#include <string>

// The status, the headers a request reads, and the body.
struct AcmeAnswer {
    long status = 0;
    std::string location;
    std::string replay_nonce;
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

// One or more PEM certificates that OpenSSL reads, and no other PEM block.
bool IsCertificateChain(const std::string& Text);
