// The signed POSTs, GET and HEAD of a request, and the directory it starts from.
#include "acme/acme_signed_request.h"

#include "acme/acme_answer.h"
#include "acme/acme_json.h"
#include "platform/os/eabort.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>

namespace {

// Packs the status and the three headers the client reads into an AcmeAnswer. The body is passed
// in because the POSTs and the HEAD take the raw Body, while the GET takes ContentAsString.
AcmeAnswer answer_of(const THTTPResponse& response, std::string body)
{
    return AcmeAnswer { response.StatusCode, response.HeaderValue("Location"),
        response.HeaderValue("Replay-Nonce"), response.HeaderValue("Retry-After"), std::move(body) };
}

} // namespace

TCustomACMEThread::TCustomACMEThread(TYrnACME* ACME)
    : FOwner(ACME)
    , m_count(ACME->RequestCount())
{
    FHTTPClient = std::make_unique<THTTPClient>();
    FHTTPClient->CustomHeaders = {
        { "User-Agent", "Yrn.ACME.2" },
        { "Accept-Encoding", "identity" },
        { "Content-Type", "application/jose+json" },
    };
    // The HTTP client asks this while it works, so an abort stops the transfer in progress. It
    // captures this, and the request owns the client through FHTTPClient.
    FHTTPClient->Aborted = [this] { return Aborted(); };
    // Qualified so that the base's own LoadSettings runs; a virtual call made from a constructor
    // reaches no override anyway.
    TCustomACMEThread::LoadSettings();
    // Last, so that a failed construction leaves no count behind.
    m_serial = m_count->Add();
}

TCustomACMEThread::~TCustomACMEThread()
{
    // The last touch of the owner: from here on it may be destroyed.
    m_count->Remove();
}

void TCustomACMEThread::LoadSettings()
{
    FDirectoryURL = FOwner->Directory();
    FDomainName = FOwner->DomainName();
    FSubjectAltNames = FOwner->SubjectAltNames();
}

void TCustomACMEThread::ReportFailure(const std::string& Message)
{
    // DoError sets m_reported before RaiseError throws. So a failure that OnError's handler has
    // already seen is not reported a second time when it leaves Run.
    if (m_reported)
        return;
    Fail(Message);
}

bool TCustomACMEThread::Aborted() const
{
    // Decided by the count shared with the component, from the serial this request took in its
    // constructor.
    return m_count->Aborted(m_serial);
}

void TCustomACMEThread::DoError()
{
    // Set before RaiseError, which always throws, so that ReportFailure can still see it when the
    // exception leaves Run.
    m_reported = true;
    FOwner->RaiseError(FError);
}

void TCustomACMEThread::DoError(std::string Message)
{
    FError = std::move(Message);
    DoError();
}

void TCustomACMEThread::Fail(std::string Message)
{
    FError = std::move(Message);
    Synchronize([this] { DoError(); });
    // Not reached: DoError raises, and Synchronize raises it again here.
    throw EAbort();
}

void TCustomACMEThread::Publish(TACMEOrderStatus Status)
{
    FOwner->SetOrderStatus(Status);
}

void TCustomACMEThread::PublishOrderURL(const std::string& URL)
{
    FOwner->SetOrderURL(URL);
}

void TCustomACMEThread::DoDone()
{
    if (FOwner->OnDone())
        FOwner->OnDone()(FOwner);
}

TJSONWebKey TCustomACMEThread::JSONWebKey(const TPublicKey& Key)
{
    return TJSONWebKey { Base64URLEncode(Key.e), "RSA", Base64URLEncode(Key.n) };
}

std::string TCustomACMEThread::Thumbprint(const TPublicKey& Key)
{
    const std::string text = toJSON(JSONWebKey(Key));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On a digest failure the thumbprint is empty rather than an exception. Clearing the
    // per-thread error queue keeps a later check that peeks at it, such as ForEachPEMBlock's, from
    // reading this error.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return Base64URLEncode(digest, length);
}

TBytes TCustomACMEThread::Sign(std::string_view Data)
{
    TBytes signature;
    const platform::ssl::MdCtxPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // Two passes: the first DigestSignFinal, with a null buffer, gives the maximum signature
    // length (256 bytes for a 2048-bit RSA key). The second writes the signature and may lower
    // length, hence the second resize.
    if (!context || !FSigningKey
        || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, FSigningKey.get()) != 1
        || EVP_DigestUpdate(context.get(), Data.data(), Data.size()) != 1
        || EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        ERR_clear_error();
        return {};
    }
    signature.resize(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) {
        ERR_clear_error();
        return {};
    }
    signature.resize(length);
    return signature;
}

std::string TCustomACMEThread::JOSEBody(const std::string& ProtectedHeader, const std::string& Payload)
{
    TJOSERequest envelope;
    envelope.protected_ = ProtectedHeader.empty() ? std::string() : Base64URLEncode(ProtectedHeader);
    // An empty Payload gives an empty payload field. So a POST-as-GET signs the encoded protected
    // header followed by a dot, with nothing after it.
    envelope.payload = Payload.empty() ? std::string() : Base64URLEncode(Payload);
    envelope.signature = Base64URLEncode(Sign(envelope.protected_ + "." + envelope.payload));
    // From the first envelope on, every empty text is written as "".
    acme_json::SetEmptyTextToString();
    return toJSON(envelope);
}

AcmeAnswer TCustomACMEThread::PostJOSE(
    const std::string& URL, const std::string& ProtectedHeader, const std::string& Payload)
{
    const std::string body = JOSEBody(ProtectedHeader, Payload);
    TPointerStream stream(body.data(), body.size());
    const THTTPResponsePtr response = FHTTPClient->Post(URL, stream);
    // take_nonce runs before Checked, so FReplayNonce holds this answer's nonce even when Checked
    // then ends the request.
    AcmeAnswer answer = answer_of(*response, response->Body);
    take_nonce(answer);
    return Checked(std::move(answer));
}

AcmeAnswer TCustomACMEThread::PostJWK(const std::string& URL, const std::string& Payload)
{
    // The protected header carries the URL, the algorithm, the full account key and the current
    // nonce.
    const TJKSProtection header { URL, "RS256", JSONWebKey(FAccountKey), FReplayNonce };
    return PostJOSE(URL, toJSON(header), Payload);
}

AcmeAnswer TCustomACMEThread::Get(const std::string& URL)
{
    const THTTPResponsePtr response = FHTTPClient->Get(URL);
    return Checked(answer_of(*response, response->ContentAsString()));
}

AcmeAnswer TCustomACMEThread::Head(const std::string& URL)
{
    const THTTPResponsePtr response = FHTTPClient->Head(URL);
    return Checked(answer_of(*response, response->Body));
}

AcmeAnswer TCustomACMEThread::Checked(AcmeAnswer Answer)
{
    // RefusalOf gives empty text for an answer it accepts; any other text goes to Fail, which
    // never returns.
    if (std::string refusal = RefusalOf(Answer); !refusal.empty())
        Fail(std::move(refusal));
    return Answer;
}

void TCustomACMEThread::take_nonce(const AcmeAnswer& answer)
{
    // Called only by PostJOSE and by ReadDirectory, and ReadDirectory feeds it the HEAD answer
    // from newNonce.
    FReplayNonce = answer.replay_nonce;
}

void TCustomACMEThread::ReadDirectory()
{
    const AcmeAnswer answer = Get(FDirectoryURL);
    try {
        // A body that is not JSON leaves FDirectory empty instead of raising EJSONError. The
        // newNonce check below then reports it with the HTTP status.
        ReadAnswer(answer.body, FDirectory);
    } catch (const EJSONError&) {
        FDirectory = {};
    }
    // A page that is no directory (a portal's, say) has no URL to go on with.
    if (FDirectory.newNonce.empty())
        Fail(RefusalText({}, "directory", answer.status));
    // The HEAD answer's Replay-Nonce becomes the first nonce that PostJWK signs with.
    take_nonce(Head(FDirectory.newNonce));
}
