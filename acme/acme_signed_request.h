// The signed requests of the ACME client (RFC 8555 section 6.2: flattened
// JWS, RS256) over the HTTPS client: owner, settings, signing key, directory
// and nonce.
#pragma once

#include "acme/acme_answer.h"
#include "acme/acme_http_client.h"
#include "acme/acme_keys.h"
#include "acme/acme_messages.h"
#include "acme/acme_request.h"
#include "acme/yrn_acme.h"
#include "platform/ssl/openssl_kit.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Base of the ACME requests: owner, HTTP client, settings, signing key,
// directory, nonce and the signed POSTs.
class TCustomACMEThread : public TDomainRegistrationThread {
public:
    // Prepares: sets the owner, creates the HTTP client with its three
    // headers and copies the settings. It asks nothing and writes nothing.
    explicit TCustomACMEThread(TYrnACME* ACME);
    ~TCustomACMEThread() override;

    // Reads the keys the request signs with, on the calling thread as the
    // request starts: OnPassword is asked here, and OnKeyOpened fires here.
    virtual void OpenKeys() = 0;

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
    // RaiseError, so it always raises; the second form, for the main thread's
    // own steps, sets FError first.
    [[noreturn]] void DoError();
    [[noreturn]] void DoError(std::string Message);
    void DoDone();
    // The one way a step on the request's thread ends with an error: Message
    // goes through DoError on the main thread, and nothing after it runs.
    [[noreturn]] void Fail(std::string Message);
    // The one place a request writes its component: the status of the order
    // it read, on the request's thread, before the event that reports it;
    // the order's URL, on the main thread.
    void Publish(TACMEOrderStatus Status);
    void PublishOrderURL(const std::string& URL);
    // RS256 over Data with FSigningKey; empty when OpenSSL refuses.
    TBytes Sign(std::string_view Data);
    // Signed POSTs; an empty Payload makes a POST-as-GET. The answer's body
    // is as received; its nonce becomes FReplayNonce. An answer that is no
    // success ends the request (Checked); nothing is retried.
    AcmeAnswer PostJWK(const std::string& URL, const std::string& Payload);
    AcmeAnswer PostJOSE(
        const std::string& URL, const std::string& ProtectedHeader, const std::string& Payload);
    // The envelope PostJOSE sends, as its UTF-8 text.
    std::string JOSEBody(const std::string& ProtectedHeader, const std::string& Payload);
    // GET and HEAD with the request's client; a GET's body is decoded by the
    // charset of its Content-Type. Neither changes FReplayNonce. Checked as
    // the POSTs are.
    AcmeAnswer Get(const std::string& URL);
    AcmeAnswer Head(const std::string& URL);
    // Every answer passes here: one whose status is no success (2xx) ends
    // the request through DoError with the authority's words (RefusalOf),
    // so no step goes on with a refusal read as an empty record.
    AcmeAnswer Checked(AcmeAnswer Answer);
    // The directory document into FDirectory, then the first nonce from its
    // newNonce URL.
    void ReadDirectory();

    TYrnACME* FOwner;
    std::unique_ptr<THTTPClient> FHTTPClient;
    std::string FDirectoryURL;
    std::string FDomainName;
    std::vector<std::string> FSubjectAltNames;
    platform::ssl::PkeyPtr FSigningKey;
    TPublicKey FAccountKey;
    std::string FError;
    TACMEDirectory FDirectory;
    // The nonce the next signed request carries: the directory's newNonce
    // gives the first, each signed answer the next.
    std::string FReplayNonce;

private:
    // The one place FReplayNonce changes.
    void take_nonce(const AcmeAnswer& answer);

    std::shared_ptr<TACMERequestCount> m_count;
    std::uint64_t m_serial = 0;
    // Set once DoError has handed FError to the component.
    bool m_reported = false;
};
