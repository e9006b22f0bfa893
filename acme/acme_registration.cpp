// The steps of an enrolment. Each does what the order's current state allows
// and ends: no polling, no waiting, no retry. The user drives the next step.
#include "acme/acme_registration.h"

#include "acme/acme_answer.h"
#include "platform/os/eabort.h"

#include <exception>
#include <string>

TCustomACMRegistrationThread::TCustomACMRegistrationThread(TYrnACME* ACME)
    : TCustomACMEThread(ACME)
    , FContactEmail(ACME->ContactEmail())
{
    // The domain key is read first, so its password is asked first.
    FRequest = ACME->CreateCSR(FDomainKey.n, FDomainKey.e);
    FSigningKey = ACME->GetSigningKey(ktAccount, FAccountKey.n, FAccountKey.e);
    FThumbprint = Thumbprint(FAccountKey);
}

TCustomACMRegistrationThread::~TCustomACMRegistrationThread() = default;

AcmeAnswer TCustomACMRegistrationThread::PostKID(const std::string& URL, const std::string& Payload)
{
    const TKIDProtection header { URL, "RS256", FLocation, FReplayNonce };
    return PostJOSE(URL, toJSON(header), Payload);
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
    const AcmeAnswer answer = PostJWK(FDirectory.newAccount, payload);
    FLocation = answer.location;
    TACMEAccountInfo info;
    ReadAnswer(answer.body, info);
    // A refused account (invalidContact for a mistyped address, say) has no
    // URL that later requests could sign with.
    if (const std::string detail = ProblemDetail(answer.body); !detail.empty() || FLocation.empty()) {
        FError = RefusalText(detail, "account URL", answer.status);
        Synchronize([this] { DoError(); });
    }
    // 200: the key has an account already; bring its contacts in line.
    if (answer.status == 200 && toJSON(info.contact) != toJSON(account.contact))
        PostKID(FLocation, payload);
}

void TCustomACMRegistrationThread::NewOrder()
{
    TACMENewOrder order;
    order.identifiers.push_back({ "dns", FDomainName });
    for (const std::string& name : FSubjectAltNames)
        order.identifiers.push_back({ "dns", name });
    const AcmeAnswer answer = PostKID(FDirectory.newOrder, toJSON(order));
    FOrderURL = answer.location;
    // Published at once, so that Finalize continues this order whatever the
    // rest of the request meets: an order still "processing" after its
    // finalisation, above all.
    if (!FOrderURL.empty())
        Synchronize([this] { FOwner->SetOrderURL(FOrderURL); });
    ReadAnswer(answer.body, FOrderInfo);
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
        TACMEAuthorization authorization;
        ReadAnswer(PostKID(url, "").body, authorization);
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
        PostKID(Challenge.url, "{}");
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
    TACMEAuthorization authorization;
    ReadAnswer(PostKID(URL, "").body, authorization);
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
    const AcmeAnswer answer = PostKID(FOrderInfo.finalize, toJSON(finalize));
    ReadAnswer(answer.body, FOrderInfo);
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
    const AcmeAnswer answer = PostKID(FOrderInfo.certificate, "");
    // Anything but a chain (an error document, say) must not reach the
    // results, from which Save would write it over the relay's certificate.
    if (answer.status != 200 || !IsCertificateChain(answer.body)) {
        FError = RefusalText(ProblemDetail(answer.body), "certificate", answer.status);
        Synchronize([this] { DoError(); });
    }
    *FCertificate = TextToLines(answer.body);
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
