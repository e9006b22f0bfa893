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
    CheckOrderStatus(NewOrder());
}

TACMEFinalizeDomainThread::TACMEFinalizeDomainThread(TYrnACME* ACME)
    : TCustomACMRegistrationThread(ACME)
    , FOrderURL(ACME->OrderURL())
{
}

void TACMEFinalizeDomainThread::Execute()
{
    GetDirectory();
    CheckOrderStatus(ReadOrder(FOrderURL));
}

TACMEDomainUnRegistrationThread::TACMEDomainUnRegistrationThread(
    TYrnACME* ACME, std::uint8_t Reason, const TBytes& Certificate)
    : TCustomACMEThread(ACME)
{
    FRequest.certificate = Base64URLEncode(Certificate);
    FRequest.reason = Reason;
}

void TACMEDomainUnRegistrationThread::OpenKeys()
{
    FSigningKey = FOwner->GetSigningKey(ktDomain, FAccountKey.n, FAccountKey.e);
}

void TACMEDomainUnRegistrationThread::Execute()
{
    bool failed = false;
    long status = 0;
    std::string error;
    try {
        ReadDirectory();
        const AcmeAnswer answer = PostJWK(FDirectory.revokeCert, toJSON(FRequest));
        status = answer.status;
        error = answer.body;
        if (status != 200) {
            TACMEForbidden forbidden;
            ReadAnswer(answer.body, forbidden);
            if (!forbidden.detail.empty())
                error = forbidden.detail;
        }
    } catch (const EAbort&) {
        throw; // reported already, by the answer's check
    } catch (const EACMEError&) {
        throw; // the same, without an OnError handler
    } catch (const std::exception& e) {
        failed = true;
        error = e.what();
    }
    if (failed || status != 200 || !error.empty()) {
        // Never an error without words: an empty refusal names its status.
        if (error.empty())
            error = failed ? "Revocation failed"
                           : "Revocation refused with HTTP status " + std::to_string(status);
        Fail(error);
    }
    Publish(osRevoked);
    Synchronize([this] { DoDone(); });
}
