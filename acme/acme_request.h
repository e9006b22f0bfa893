// The request objects of the ACME client: the base every operation derives
// from, the worker thread that runs a submitted request, and the signed
// requests (RFC 8555 section 6.2: flattened JWS, RS256) over the HTTPS client.
//
// A request is created on the calling thread by an entry point of TYrnACME,
// then either run there and freed, or submitted: from then on it belongs to
// its TSubmitThread, which runs Execute and frees it. A submitted request
// fires its events through Synchronize on the main thread while its worker
// waits; the main thread touches it only inside such a call.
#pragma once

#include "acme/acme_http_client.h"
#include "acme/acme_keys.h"
#include "acme/acme_messages.h"
#include "acme/yrn_acme.h"
#include "platform/os/thread.h"
#include "platform/ssl/openssl_kit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TSubmitThread;

// Base of every request; a plain object, despite its name.
class TDomainRegistrationThread {
public:
    TDomainRegistrationThread() = default;
    TDomainRegistrationThread(const TDomainRegistrationThread&) = delete;
    TDomainRegistrationThread& operator=(const TDomainRegistrationThread&) = delete;
    virtual ~TDomainRegistrationThread() = default;

    virtual void Execute() = 0;
    // Runs Execute on this thread. A failure that no step has reported is
    // reported through ReportFailure, which ends the request with the silent
    // abort; whatever is raised then leaves Run.
    void Run();
    // Starts a worker thread for the request, which then belongs to it and
    // may be freed before Submit returns.
    void Submit();
    // Runs AMethod on the main thread when the request has a worker thread
    // (waiting for it, its exception raised again here), directly otherwise.
    // An aborted request runs nothing more: the silent abort is raised.
    void Synchronize(const std::function<void()>& AMethod);

protected:
    // Nothing here: the failure leaves Run as it is.
    virtual void ReportFailure(const std::string& Message) { }
    virtual bool Aborted() const { return false; }

    // The worker that runs the request; null while it runs on the calling thread.
    TSubmitThread* FThread = nullptr;
};

// The worker of one submitted request; frees the request, then itself.
class TSubmitThread : public TThread {
public:
    explicit TSubmitThread(TDomainRegistrationThread* Request);
    ~TSubmitThread() override;
    using TThread::Start;

protected:
    void Execute() override;

private:
    TDomainRegistrationThread* FRequest;
};

// Base of the ACME requests: owner, HTTP client, settings, signing key,
// directory, nonce and the signed POSTs.
class TCustomACMEThread : public TDomainRegistrationThread {
public:
    // Sets the owner, creates the HTTP client with its three headers and
    // copies the settings. The concrete request then reads its keys.
    explicit TCustomACMEThread(TYrnACME* ACME);
    ~TCustomACMEThread() override;

    // The JSON Web Key of a public key and its RFC 7638 thumbprint
    // (base64url of the SHA-256 of the key's JSON text).
    static TJSONWebKey JSONWebKey(const TPublicKey& Key);
    static std::string Thumbprint(const TPublicKey& Key);

protected:
    // Through DoError on the main thread, as a step's own failure would be;
    // nothing when OnError has had this request's failure already (its
    // handler raised).
    void ReportFailure(const std::string& Message) override;
    bool Aborted() const override;
    virtual void LoadSettings();
    // Passed to Synchronize. DoError reports FError through the component's
    // RaiseError, so it always raises.
    [[noreturn]] void DoError();
    void DoDone();
    // RS256 over Data with FSigningKey; empty when OpenSSL refuses.
    TBytes Sign(std::string_view Data);
    // Signed POSTs; an empty Payload makes a POST-as-GET. Response is the
    // answer's body; FResponse and FReplayNonce follow the answer. No status
    // is checked and nothing is retried.
    void PostJWK(const std::string& URL, const std::string& Payload, std::string& Response);
    void PostJOSE(const std::string& URL, const std::string& ProtectedHeader, const std::string& Payload,
        std::string& Response);
    // The envelope PostJOSE sends, as its UTF-8 text.
    std::string JOSEBody(const std::string& ProtectedHeader, const std::string& Payload);
    // GET and HEAD with the request's client; both replace FResponse.
    THTTPResponsePtr Get(const std::string& URL);
    THTTPResponsePtr Head(const std::string& URL);
    // The directory document into FDirectory, then the first nonce from its
    // newNonce URL. No status is checked: an empty directory fails later.
    void ReadDirectory();

    TYrnACME* FOwner;
    std::unique_ptr<THTTPClient> FHTTPClient;
    THTTPResponsePtr FResponse;
    std::string FDirectoryURL;
    std::string FDomainName;
    std::vector<std::string> FSubjectAltNames;
    platform::ssl::PkeyPtr FSigningKey;
    TPublicKey FAccountKey;
    std::string FError;
    TACMEDirectory FDirectory;
    std::string FReplayNonce;

private:
    std::shared_ptr<TACMERequestCount> m_count;
    std::uint64_t m_serial = 0;
    // Set once DoError has handed FError to the component.
    bool m_reported = false;
};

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
    void PostKID(const std::string& URL, const std::string& Payload, std::string& Response);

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
