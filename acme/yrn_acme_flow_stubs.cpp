// Stand-ins for the signing request, the certificate reader and the three
// concrete requests until the enrolment flow lands; the flow replaces this file.
#include "acme/acme_flow.h"

TBytes TYrnACME::CreateCSR(TBytes& N, TBytes& E)
{
    const platform::ssl::PkeyPtr key = LoadPrivateKey(ktDomain);
    GetPublicKey(key.get(), N, E);
    return {};
}

std::string TYrnACME::GetSubjectAltNames()
{
    return {};
}

void TYrnACME::ReadCertificate(const std::string& PEM, std::string& CommonName, TBytes& DER)
{
    RaiseError("Invalid certificate");
}

void TACMEDomainRegistrationThread::Execute()
{
    Synchronize([this] { DoDone(); });
}

TACMEFinalizeDomainThread::TACMEFinalizeDomainThread(TYrnACME* ACME)
    : TCustomACMRegistrationThread(ACME)
{
    FOrderURL = ACME->OrderURL();
}

void TACMEFinalizeDomainThread::Execute()
{
    Synchronize([this] { DoDone(); });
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
    Synchronize([this] { DoDone(); });
}
