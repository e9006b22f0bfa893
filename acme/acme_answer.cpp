// The shared readings of an authority's answer.
#include "acme/acme_answer.h"

#include "acme/yrn_acme.h"
#include "platform/ssl/openssl_kit.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

std::string ProblemDetail(const std::string& Response)
{
    TACMEForbidden problem;
    try {
        ReadAnswer(Response, problem);
    } catch (const EJSONError&) {
        // A broken document has no detail to give.
    }
    return problem.detail;
}

std::string RefusalText(const std::string& Detail, const std::string& Missing, long Status)
{
    return !Detail.empty() ? Detail
                           : "No " + Missing + " in the answer, HTTP status " + std::to_string(Status);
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
