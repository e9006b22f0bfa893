// The steps of an enrolment: account, order, HTTP-01 challenges,
// finalisation and download, signed with the account's URL.
#pragma once

#include "acme/acme_signed_request.h"

#include <memory>
#include <string>

// Base of registration and finalisation: signs with the account's URL.
class TCustomACMRegistrationThread : public TCustomACMEThread {
public:
    // Builds the signing request, reads the account key and computes its
    // thumbprint, then the base part (the domain key's password is asked
    // before the account key's).
    explicit TCustomACMRegistrationThread(TYrnACME* ACME);
    ~TCustomACMRegistrationThread() override;

protected:
    // Like PostJWK, with "kid" = FLocation.
    AcmeAnswer PostKID(const std::string& URL, const std::string& Payload);

    // The steps of an enrolment, on the request's thread unless marked.
    void GetDirectory();
    void NewAccount();
    void NewOrder();
    // The next step by the order's status in FOrderInfo.
    void CheckOrderStatus();
    void ProcessAuthorizations();
    // True when the challenge is an HTTP-01 one.
    bool ProcessChallenge(const TACMEChallenge& Challenge);
    void DoHttpChallenge(); // main thread
    void DoPending(); // main thread
    void OrderInvalid();
    void AuthorizationErrors(const std::string& URL);
    void AppendChallengeError(const std::string& Name, const TACMEChallenge& Challenge);
    void FinalizeOrder();
    void DownloadCertificate();
    void DoCertificate(); // main thread

    std::string FContactEmail;
    TBytes FRequest;
    TPublicKey FDomainKey;
    std::string FChallengeName;
    std::string FChallengeToken;
    std::string FThumbprint;
    bool FProcessed = false;
    std::string FOrderURL;
    TACMEOrderInfo FOrderInfo;
    std::string FLocation;
    std::unique_ptr<TStrings> FCertificate;
};
