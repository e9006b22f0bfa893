// The steps of an enrolment: account, order, HTTP-01 challenges,
// finalisation and download, signed with the account's URL. Each step
// returns what it read; what travels from one request to the next (the
// directory, the nonce, the account's URL) stays with the request.
#pragma once

#include "acme/acme_signed_request.h"

#include <optional>
#include <string>

// The account newAccount answered with: the status (200 for an account the
// key had already), its URL, the "kid" of every later request, and its record.
struct TACMEAccount {
    long Status = 0;
    std::string Location;
    TACMEAccountInfo Info;
};

// An order and the URL it lives at.
struct TACMEOrder {
    std::string URL;
    TACMEOrderInfo Info;
};

// Base of registration and finalisation: signs with the account's URL.
class TCustomACMRegistrationThread : public TCustomACMEThread {
public:
    // Copies the settings, ContactEmail among them.
    explicit TCustomACMRegistrationThread(TYrnACME* ACME);
    ~TCustomACMRegistrationThread() override;

    // Builds the signing request, reads the account key and computes its
    // thumbprint: the domain key's password is asked before the account key's.
    void OpenKeys() override;

    // What a step does with an order, by its status; none for an error
    // document (its detail is the error).
    static std::optional<TACMEOrderStatus> OrderStatusOf(const TACMEOrderInfo& Order);

protected:
    // Like PostJWK, with "kid" = FLocation.
    AcmeAnswer PostKID(const std::string& URL, const std::string& Payload);

    // The steps of an enrolment, on the request's thread unless marked.
    // The directory, the first nonce, then the account, whose URL signs from
    // here on, its contacts brought in line.
    void GetDirectory();
    TACMEAccount NewAccount(const std::string& Payload);
    TACMEOrder NewOrder();
    // The order at URL, as the authority has it now.
    TACMEOrder ReadOrder(const std::string& URL);
    // The next step by the order's status.
    void CheckOrderStatus(const TACMEOrder& Order);
    void ProcessAuthorizations(const TACMEOrder& Order);
    TACMEAuthorization ReadAuthorization(const std::string& URL);
    // True when the challenge is an HTTP-01 one.
    bool ProcessChallenge(const std::string& Name, const TACMEChallenge& Challenge);
    // Main thread; OnHttpChallenge's Processed.
    bool DoHttpChallenge(const std::string& Name, const std::string& Token);
    void DoPending(const std::string& OrderURL); // main thread
    // The words for an invalid order: its failed HTTP-01 challenges, each
    // with its name, or "invalid status" when none failed.
    std::string OrderInvalid(const TACMEOrder& Order);
    std::string AuthorizationErrors(const std::string& URL);
    static std::string ChallengeError(const std::string& Name, const TACMEChallenge& Challenge);
    // The order as the finalisation answered.
    TACMEOrder FinalizeOrder(const TACMEOrder& Order);
    TStrings DownloadCertificate(const TACMEOrder& Order);
    void DoCertificate(const TStrings& Certificate); // main thread

    std::string FContactEmail;
    TBytes FRequest;
    TPublicKey FDomainKey;
    std::string FThumbprint;
    std::string FLocation;
};
