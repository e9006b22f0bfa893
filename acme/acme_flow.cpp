// The enrolment requests: account, order, HTTP-01 challenges, finalisation and
// download; and the revocation. Each does what the order's current state
// allows and ends: no polling, no waiting, no retry. The user drives the next
// step.
#include "acme/acme_flow.h"

#include "acme/acme_json.h"
#include "platform/os/eabort.h"
#include "platform/ssl/openssl_kit.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <exception>
#include <string>

namespace {

// An answer's record, cleared first; an empty answer leaves it cleared.
template <class T> void ReadAnswer(const std::string& Response, T& Record)
{
    Record = T {};
    if (!Response.empty())
        fromJSON(Response, Record);
}

// The detail of the problem document (RFC 7807) an answer holds; empty for
// any other answer.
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

// Never an error without words: a refusal without a detail names what the
// answer lacks and its HTTP status.
std::string RefusalText(const std::string& Detail, const std::string& Missing, long Status)
{
    return !Detail.empty() ? Detail
                           : "No " + Missing + " in the answer, HTTP status " + std::to_string(Status);
}

// One or more PEM certificates that OpenSSL reads, and no other PEM block.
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

} // namespace

void TCustomACMEThread::ReadDirectory()
{
    const THTTPResponsePtr directory = Get(FDirectoryURL);
    ReadAnswer(directory->ContentAsString(), FDirectory);
    FReplayNonce = Head(FDirectory.newNonce)->HeaderValue("Replay-Nonce");
}

void TCustomACMRegistrationThread::GetDirectory()
{
    ReadDirectory();
    NewAccount();
}

void TCustomACMRegistrationThread::NewAccount()
{
    TACMENewAccount account;
    if (!FContactEmail.empty())
        account.contact.emplace_back("mailto:" + FContactEmail);
    account.termsOfServiceAgreed = true;
    const std::string payload = toJSON(account);
    std::string response;
    PostJWK(FDirectory.newAccount, payload, response);
    FLocation = FResponse->HeaderValue("Location");
    TACMEAccountInfo info;
    ReadAnswer(response, info);
    // A refused account (invalidContact for a mistyped address, say) has no
    // URL that later requests could sign with.
    if (const std::string detail = ProblemDetail(response); !detail.empty() || FLocation.empty()) {
        FError = RefusalText(detail, "account URL", FResponse->StatusCode);
        Synchronize([this] { DoError(); });
    }
    // 200: the key has an account already; bring its contacts in line.
    if (FResponse->StatusCode == 200 && toJSON(info.contact) != toJSON(account.contact))
        PostKID(FLocation, payload, response);
}

void TCustomACMRegistrationThread::NewOrder()
{
    TACMENewOrder order;
    order.identifiers.push_back({ "dns", FDomainName });
    for (const std::string& name : FSubjectAltNames)
        order.identifiers.push_back({ "dns", name });
    std::string response;
    PostKID(FDirectory.newOrder, toJSON(order), response);
    FOrderURL = FResponse->HeaderValue("Location");
    // Published at once, so that Finalize continues this order whatever the
    // rest of the request meets: an order still "processing" after its
    // finalisation, above all.
    if (!FOrderURL.empty())
        Synchronize([this] { FOwner->SetOrderURL(FOrderURL); });
    ReadAnswer(response, FOrderInfo);
}

void TCustomACMRegistrationThread::CheckOrderStatus()
{
    const std::string& status = FOrderInfo.status;
    if (status == "pending") {
        FOwner->SetOrderStatus(osPending);
        ProcessAuthorizations();
    } else if (!FOrderInfo.detail.empty()) {
        FError = FOrderInfo.detail;
        Synchronize([this] { DoError(); });
    } else if (status == "ready" && !FOrderInfo.finalize.empty()) {
        FOwner->SetOrderStatus(osReady);
        FinalizeOrder();
    } else if (status == "valid" && !FOrderInfo.certificate.empty()) {
        FOwner->SetOrderStatus(osValid);
        DownloadCertificate();
    } else if (status == "invalid") {
        OrderInvalid();
    } else if (status == "expired") {
        FOwner->SetOrderStatus(osExpired);
        Synchronize([this] { DoDone(); });
    } else {
        FOwner->SetOrderStatus(osUnknown);
        FError = "Unknow status";
        Synchronize([this] { DoError(); });
    }
}

void TCustomACMRegistrationThread::ProcessAuthorizations()
{
    for (const std::string& url : FOrderInfo.authorizations) {
        std::string response;
        PostKID(url, "", response);
        TACMEAuthorization authorization;
        ReadAnswer(response, authorization);
        FChallengeName = authorization.identifier.value;
        int http_challenges = 0;
        for (const TACMEChallenge& challenge : authorization.challenges)
            if (ProcessChallenge(challenge))
                ++http_challenges;
        if (http_challenges == 0) {
            FError = authorization.wildcard ? "HTTP Challenge not supported with wildcard"
                                            : "no HTTP Challenge found for " + FChallengeName;
            Synchronize([this] { DoError(); });
        }
    }
    Synchronize([this] { DoPending(); });
}

bool TCustomACMRegistrationThread::ProcessChallenge(const TACMEChallenge& Challenge)
{
    if (Challenge.type != "http-01")
        return false;
    if (Challenge.status != "pending")
        return true;
    FChallengeToken = Challenge.token;
    Synchronize([this] { DoHttpChallenge(); });
    if (FProcessed) {
        // RFC 8555 section 7.5.1: the answer to a challenge is the empty
        // object. The authority takes the key authorization from the
        // challenge server, and servers that hold to the standard refuse
        // any other member.
        std::string response;
        PostKID(Challenge.url, "{}", response);
    }
    return true;
}

void TCustomACMRegistrationThread::DoHttpChallenge()
{
    if (!FOwner->OnHttpChallenge()) {
        FError = "OnHttpChallenge is not defined";
        DoError();
    }
    FProcessed = false;
    try {
        FOwner->OnHttpChallenge()(FOwner, FChallengeName, FChallengeToken, FThumbprint, FProcessed);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        FError = e.what();
        DoError();
    }
}

void TCustomACMRegistrationThread::DoPending()
{
    FOwner->SetOrderURL(FOrderURL);
    DoDone();
}

void TCustomACMRegistrationThread::OrderInvalid()
{
    FOwner->SetOrderStatus(osInvalid);
    FError.clear();
    for (const std::string& url : FOrderInfo.authorizations)
        AuthorizationErrors(url);
    if (FError.empty())
        FError = "invalid status";
    Synchronize([this] { DoError(); });
}

void TCustomACMRegistrationThread::AuthorizationErrors(const std::string& URL)
{
    std::string response;
    PostKID(URL, "", response);
    TACMEAuthorization authorization;
    ReadAnswer(response, authorization);
    for (const TACMEChallenge& challenge : authorization.challenges)
        AppendChallengeError(authorization.identifier.value, challenge);
}

void TCustomACMRegistrationThread::AppendChallengeError(
    const std::string& Name, const TACMEChallenge& Challenge)
{
    if (Challenge.type != "http-01" || Challenge.status != "invalid")
        return;
    FError += "[" + Name + "] " + Challenge.error.detail + "\r\n";
    if (!Challenge.ValidationRecord.empty())
        FError += " " + Challenge.ValidationRecord.front().url + "\r\n";
}

void TCustomACMRegistrationThread::FinalizeOrder()
{
    TACMEFinalizeOrder finalize;
    finalize.csr = Base64URLEncode(FRequest);
    std::string response;
    PostKID(FOrderInfo.finalize, toJSON(finalize), response);
    ReadAnswer(response, FOrderInfo);
    if (FOrderInfo.status == "ready") {
        FError = "Unexpected \"ready\" state";
        Synchronize([this] { DoError(); });
    }
    CheckOrderStatus();
}

void TCustomACMRegistrationThread::DownloadCertificate()
{
    if (!FCertificate)
        FCertificate = std::make_unique<TStrings>();
    std::string response;
    PostKID(FOrderInfo.certificate, "", response);
    // Anything but a chain (an error document, say) must not reach the
    // results, from which Save would write it over the relay's certificate.
    if (const long status = FResponse->StatusCode; status != 200 || !IsCertificateChain(response)) {
        FError = RefusalText(ProblemDetail(response), "certificate", status);
        Synchronize([this] { DoError(); });
    }
    *FCertificate = TextToLines(response);
    Synchronize([this] { DoCertificate(); });
}

void TCustomACMRegistrationThread::DoCertificate()
{
    if (!FOwner->OnCertificate()) {
        FError = "OnCertificate is not defined";
        DoError();
    }
    try {
        FOwner->OnCertificate()(FOwner, *FCertificate);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        FError = e.what();
        DoError();
    }
}

void TACMEDomainRegistrationThread::Execute()
{
    GetDirectory();
    NewOrder();
    CheckOrderStatus();
}

TACMEFinalizeDomainThread::TACMEFinalizeDomainThread(TYrnACME* ACME)
    : TCustomACMRegistrationThread(ACME)
{
    FOrderURL = ACME->OrderURL();
}

void TACMEFinalizeDomainThread::Execute()
{
    GetDirectory();
    std::string response;
    PostKID(FOrderURL, "", response);
    ReadAnswer(response, FOrderInfo);
    CheckOrderStatus();
}

TACMEDomainUnRegistrationThread::TACMEDomainUnRegistrationThread(
    TYrnACME* ACME, std::uint8_t Reason, const TBytes& Certificate)
    : TCustomACMEThread(ACME)
{
    FRequest.certificate = Base64URLEncode(Certificate);
    FRequest.reason = Reason;
    FSigningKey = ACME->GetSigningKey(ktDomain, FAccountKey.n, FAccountKey.e);
}

void TACMEDomainUnRegistrationThread::Execute()
{
    bool failed = false;
    long status = 0;
    try {
        ReadDirectory();
        std::string response;
        PostJWK(FDirectory.revokeCert, toJSON(FRequest), response);
        status = FResponse->StatusCode;
        FError = response;
        if (status != 200) {
            TACMEForbidden forbidden;
            ReadAnswer(response, forbidden);
            if (!forbidden.detail.empty())
                FError = forbidden.detail;
        }
    } catch (const std::exception& e) {
        failed = true;
        FError = e.what();
    }
    if (failed || status != 200 || !FError.empty()) {
        // Never an error without words: an empty refusal names its status.
        if (FError.empty())
            FError = failed ? "Revocation failed"
                            : "Revocation refused with HTTP status " + std::to_string(status);
        Synchronize([this] { DoError(); });
        return;
    }
    FOwner->SetOrderStatus(osRevoked);
    Synchronize([this] { DoDone(); });
}
