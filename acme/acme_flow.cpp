// The enrolment requests: account, order, HTTP-01 challenges, finalisation and
// download; and the revocation. Each does what the order's current state
// allows and ends: no polling, no waiting, no retry. The user drives the next
// step.
#include "acme/acme_flow.h"

#include "acme/acme_json.h"
#include "platform/os/eabort.h"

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
    if (!FOwner->OnHttpChallenge())
        FOwner->RaiseError("OnHttpChallenge is not defined");
    FProcessed = false;
    try {
        FOwner->OnHttpChallenge()(FOwner, FChallengeName, FChallengeToken, FThumbprint, FProcessed);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        FOwner->RaiseError(e.what());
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
    *FCertificate = TextToLines(response);
    Synchronize([this] { DoCertificate(); });
}

void TCustomACMRegistrationThread::DoCertificate()
{
    if (!FOwner->OnCertificate())
        FOwner->RaiseError("OnCertificate is not defined");
    try {
        FOwner->OnCertificate()(FOwner, *FCertificate);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        FOwner->RaiseError(e.what());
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
