// The concrete requests: registration and finalisation, which run the steps
// of an enrolment, and the revocation.
#include "acme/acme_flow.h"

#include "acme/acme_answer.h"
#include "platform/os/eabort.h"

#include <exception>
#include <string>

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
    const AcmeAnswer answer = PostKID(FOrderURL, "");
    ReadAnswer(answer.body, FOrderInfo);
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
        const AcmeAnswer answer = PostJWK(FDirectory.revokeCert, toJSON(FRequest));
        status = answer.status;
        FError = answer.body;
        if (status != 200) {
            TACMEForbidden forbidden;
            ReadAnswer(answer.body, forbidden);
            if (!forbidden.detail.empty())
                FError = forbidden.detail;
        }
    } catch (const EAbort&) {
        throw; // reported already, by the answer's check
    } catch (const EACMEError&) {
        throw; // the same, without an OnError handler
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
