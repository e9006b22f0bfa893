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
}

TCustomACMRegistrationThread::~TCustomACMRegistrationThread() = default;

void TCustomACMRegistrationThread::OpenKeys()
{
    // The domain key is read first, so its password is asked first.
    FRequest = FOwner->CreateCSR(FDomainKey.n, FDomainKey.e);
    FSigningKey = FOwner->GetSigningKey(ktAccount, FAccountKey.n, FAccountKey.e);
    FThumbprint = Thumbprint(FAccountKey);
}

AcmeAnswer TCustomACMRegistrationThread::PostKID(const std::string& URL, const std::string& Payload)
{
    const TKIDProtection header { URL, "RS256", FLocation, FReplayNonce };
    return PostJOSE(URL, toJSON(header), Payload);
}

void TCustomACMRegistrationThread::GetDirectory()
{
    ReadDirectory();
    TACMENewAccount request;
    if (!FContactEmail.empty())
        request.contact.emplace_back("mailto:" + FContactEmail);
    request.termsOfServiceAgreed = true;
    const std::string payload = toJSON(request);
    const TACMEAccount account = NewAccount(payload);
    FLocation = account.Location;
    // 200: the key has an account already; bring its contacts in line.
    if (account.Status == 200 && toJSON(account.Info.contact) != toJSON(request.contact))
        PostKID(FLocation, payload);
}

TACMEAccount TCustomACMRegistrationThread::NewAccount(const std::string& Payload)
{
    const AcmeAnswer answer = PostJWK(FDirectory.newAccount, Payload);
    TACMEAccount account { answer.status, answer.location, {} };
    ReadAnswer(answer.body, account.Info);
    // A refused account (invalidContact for a mistyped address, say) has no
    // URL that later requests could sign with.
    if (const std::string detail = ProblemDetail(answer.body); !detail.empty() || account.Location.empty())
        Fail(RefusalText(detail, "account URL", answer.status));
    return account;
}

TACMEOrder TCustomACMRegistrationThread::NewOrder()
{
    TACMENewOrder request;
    request.identifiers.push_back({ "dns", FDomainName });
    for (const std::string& name : FSubjectAltNames)
        request.identifiers.push_back({ "dns", name });
    const AcmeAnswer answer = PostKID(FDirectory.newOrder, toJSON(request));
    TACMEOrder order { answer.location, {} };
    // Published at once, before the body is read, so that Finalize continues
    // this order whatever the rest of the request meets: an order still
    // "processing" after its finalisation, above all.
    if (!order.URL.empty())
        Synchronize([this, &order] { PublishOrderURL(order.URL); });
    ReadAnswer(answer.body, order.Info);
    return order;
}

TACMEOrder TCustomACMRegistrationThread::ReadOrder(const std::string& URL)
{
    TACMEOrder order { URL, {} };
    ReadAnswer(PostKID(URL, "").body, order.Info);
    return order;
}

std::optional<TACMEOrderStatus> TCustomACMRegistrationThread::OrderStatusOf(const TACMEOrderInfo& Order)
{
    // In this order, texts compared exactly: a pending order goes on even
    // with a detail.
    const std::string& status = Order.status;
    if (status == "pending")
        return osPending;
    if (!Order.detail.empty())
        return std::nullopt;
    if (status == "ready" && !Order.finalize.empty())
        return osReady;
    if (status == "valid" && !Order.certificate.empty())
        return osValid;
    if (status == "invalid")
        return osInvalid;
    if (status == "expired")
        return osExpired;
    return osUnknown;
}

void TCustomACMRegistrationThread::CheckOrderStatus(const TACMEOrder& Order)
{
    const std::optional<TACMEOrderStatus> status = OrderStatusOf(Order.Info);
    // An error document leaves OrderStatus as it was.
    if (!status)
        Fail(Order.Info.detail);
    Publish(*status);
    switch (*status) {
    case osPending:
        ProcessAuthorizations(Order);
        break;
    case osReady:
        CheckOrderStatus(FinalizeOrder(Order));
        break;
    case osValid: {
        const TStrings certificate = DownloadCertificate(Order);
        Synchronize([this, &certificate] { DoCertificate(certificate); });
        break;
    }
    case osInvalid:
        Fail(OrderInvalid(Order));
    case osExpired:
        Synchronize([this] { DoDone(); });
        break;
    default:
        Fail("Unknow status");
    }
}

void TCustomACMRegistrationThread::ProcessAuthorizations(const TACMEOrder& Order)
{
    for (const std::string& url : Order.Info.authorizations) {
        const TACMEAuthorization authorization = ReadAuthorization(url);
        const std::string& name = authorization.identifier.value;
        int http_challenges = 0;
        for (const TACMEChallenge& challenge : authorization.challenges)
            if (ProcessChallenge(name, challenge))
                ++http_challenges;
        if (http_challenges == 0)
            Fail(authorization.wildcard ? "HTTP Challenge not supported with wildcard"
                                        : "no HTTP Challenge found for " + name);
    }
    Synchronize([this, &Order] { DoPending(Order.URL); });
}

TACMEAuthorization TCustomACMRegistrationThread::ReadAuthorization(const std::string& URL)
{
    TACMEAuthorization authorization;
    ReadAnswer(PostKID(URL, "").body, authorization);
    return authorization;
}

bool TCustomACMRegistrationThread::ProcessChallenge(const std::string& Name, const TACMEChallenge& Challenge)
{
    if (Challenge.type != "http-01")
        return false;
    if (Challenge.status != "pending")
        return true;
    bool processed = false;
    Synchronize([&] { processed = DoHttpChallenge(Name, Challenge.token); });
    if (processed) {
        // RFC 8555 section 7.5.1: the answer to a challenge is the empty
        // object. The authority takes the key authorization from the
        // challenge server, and servers that hold to the standard refuse
        // any other member.
        PostKID(Challenge.url, "{}");
    }
    return true;
}

bool TCustomACMRegistrationThread::DoHttpChallenge(const std::string& Name, const std::string& Token)
{
    if (!FOwner->OnHttpChallenge())
        DoError("OnHttpChallenge is not defined");
    bool processed = false;
    try {
        FOwner->OnHttpChallenge()(FOwner, Name, Token, FThumbprint, processed);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        DoError(e.what());
    }
    return processed;
}

void TCustomACMRegistrationThread::DoPending(const std::string& OrderURL)
{
    PublishOrderURL(OrderURL);
    DoDone();
}

std::string TCustomACMRegistrationThread::OrderInvalid(const TACMEOrder& Order)
{
    std::string errors;
    for (const std::string& url : Order.Info.authorizations)
        errors += AuthorizationErrors(url);
    return errors.empty() ? "invalid status" : errors;
}

std::string TCustomACMRegistrationThread::AuthorizationErrors(const std::string& URL)
{
    const TACMEAuthorization authorization = ReadAuthorization(URL);
    std::string errors;
    for (const TACMEChallenge& challenge : authorization.challenges)
        errors += ChallengeError(authorization.identifier.value, challenge);
    return errors;
}

std::string TCustomACMRegistrationThread::ChallengeError(
    const std::string& Name, const TACMEChallenge& Challenge)
{
    if (Challenge.type != "http-01" || Challenge.status != "invalid")
        return {};
    std::string error = "[" + Name + "] " + Challenge.error.detail + "\r\n";
    if (!Challenge.ValidationRecord.empty())
        error += " " + Challenge.ValidationRecord.front().url + "\r\n";
    return error;
}

TACMEOrder TCustomACMRegistrationThread::FinalizeOrder(const TACMEOrder& Order)
{
    TACMEFinalizeOrder request;
    request.csr = Base64URLEncode(FRequest);
    const AcmeAnswer answer = PostKID(Order.Info.finalize, toJSON(request));
    TACMEOrder finalized { Order.URL, {} };
    ReadAnswer(answer.body, finalized.Info);
    if (finalized.Info.status == "ready")
        Fail("Unexpected \"ready\" state");
    return finalized;
}

TStrings TCustomACMRegistrationThread::DownloadCertificate(const TACMEOrder& Order)
{
    const AcmeAnswer answer = PostKID(Order.Info.certificate, "");
    // Anything but a chain (an error document, say) must not reach the
    // results, from which Save would write it over the relay's certificate.
    if (answer.status != 200 || !IsCertificateChain(answer.body))
        Fail(RefusalText(ProblemDetail(answer.body), "certificate", answer.status));
    return TextToLines(answer.body);
}

void TCustomACMRegistrationThread::DoCertificate(const TStrings& Certificate)
{
    if (!FOwner->OnCertificate())
        DoError("OnCertificate is not defined");
    try {
        FOwner->OnCertificate()(FOwner, Certificate);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        DoError(e.what());
    }
}
