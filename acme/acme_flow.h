// The concrete requests: registration, finalisation and revocation.
#pragma once

#include "acme/acme_registration.h"

#include <cstdint>

class TACMEDomainRegistrationThread : public TCustomACMRegistrationThread {
public:
    using TCustomACMRegistrationThread::TCustomACMRegistrationThread;
    void Execute() override;
};

class TACMEFinalizeDomainThread : public TCustomACMRegistrationThread {
public:
    explicit TACMEFinalizeDomainThread(TYrnACME* ACME);
    void Execute() override;
};

class TACMEDomainUnRegistrationThread : public TCustomACMEThread {
public:
    TACMEDomainUnRegistrationThread(TYrnACME* ACME, std::uint8_t Reason, const TBytes& Certificate);
    void Execute() override;

private:
    TACMERevoke FRequest;
};
