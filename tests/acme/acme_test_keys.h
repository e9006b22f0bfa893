// Keys and a probe request shared by the ACME client's tests.
#pragma once

#include "acme/acme_registration.h"

#include <functional>

namespace test {

// RSA-2048 keys made once per test program; 4096 bits would only be slower.
const TStrings& account_key_pem();
const TStrings& domain_key_pem();

// A registration-kind request whose Execute is given by the test and whose
// protected parts are open to it. Its keys are open once it is made, as the
// component opens a request's keys before it starts it.
class TProbeRequest : public TCustomACMRegistrationThread {
public:
    explicit TProbeRequest(TYrnACME* ACME, std::function<void(TProbeRequest&)> body = {})
        : TCustomACMRegistrationThread(ACME)
        , m_body(std::move(body))
    {
        TCustomACMRegistrationThread::OpenKeys();
    }
    void Execute() override
    {
        if (m_body)
            m_body(*this);
    }

    using TCustomACMEThread::DoDone;
    using TCustomACMEThread::DoError;
    using TCustomACMEThread::FAccountKey;
    using TCustomACMEThread::FDirectory;
    using TCustomACMEThread::FDirectoryURL;
    using TCustomACMEThread::FDomainName;
    using TCustomACMEThread::FError;
    using TCustomACMEThread::FReplayNonce;
    using TCustomACMEThread::FSigningKey;
    using TCustomACMEThread::FSubjectAltNames;
    using TCustomACMEThread::Get;
    using TCustomACMEThread::Head;
    using TCustomACMEThread::JOSEBody;
    using TCustomACMEThread::PostJOSE;
    using TCustomACMEThread::PostJWK;
    using TCustomACMEThread::Sign;
    using TCustomACMRegistrationThread::FLocation;
    using TCustomACMRegistrationThread::FThumbprint;
    using TCustomACMRegistrationThread::PostKID;

private:
    std::function<void(TProbeRequest&)> m_body;
};

} // namespace test
