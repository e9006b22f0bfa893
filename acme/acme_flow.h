// The concrete requests: registration, finalisation and revocation.
#pragma once

#include "acme/acme_registration.h"

#include <cstdint>
#include <string>

class TACMEDomainRegistrationThread : public TCustomACMRegistrationThread {
public:
    using TCustomACMRegistrationThread::TCustomACMRegistrationThread;
    void Execute() override;
};

class TACMEFinalizeDomainThread : public TCustomACMRegistrationThread {
public:
    // Copies the component's OrderURL too.
    explicit TACMEFinalizeDomainThread(TYrnACME* ACME);
    void Execute() override;

private:
    std::string FOrderURL;
};

class TACMEDomainUnRegistrationThread : public TCustomACMEThread {
public:
    TACMEDomainUnRegistrationThread(TYrnACME* ACME, std::uint8_t Reason, const TBytes& Certificate);
    // Signs with the domain key: OnPassword is asked for it alone.
    void OpenKeys() override;
    void Execute() override;

private:
    TACMERevoke FRequest;
};
