// TYrnACME, the ACME (RFC 8555) client of the enrolment tool: the settings of
// one enrolment, three operations (register, finalize, revoke), each on a
// worker thread of its own or on the calling thread, and five events.
//
// Threads: the entry points, the creation of every request, the opening of
// its keys and so every OnPassword call run on the calling thread (the main
// thread in the tool). A submitted request runs its exchange on its worker and fires OnHttpChallenge,
// OnCertificate, OnError and OnDone on the main thread through
// platform::Synchronize, waiting for each. A request run by a ...Now entry
// point fires them on the calling thread. OrderStatus is written by the thread
// that runs the request; OrderURL on the main thread only.
//
// Lifetime: the component waits in its destructor until every request it has
// started has been freed, running the main thread's synchronized calls while
// it waits, so a request never outlives its component.
#pragma once

#include "acme/acme_keys.h"
#include "platform/ssl/openssl_kit.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class TCustomACMEThread;
class TDomainRegistrationThread;
class TYrnACME;

enum class TEnvironment : std::uint8_t { StagingV2, ProductionV2, Custom };
enum TKeyType : std::uint8_t { ktAccount, ktDomain };
enum TACMEOrderStatus : std::uint8_t {
    osNone,
    osPending,
    osReady,
    osValid,
    osInvalid,
    osExpired,
    osRevoked,
    osUnknown
};

// A list of text lines, as the component's list properties hold them.
using TStrings = std::vector<std::string>;

// Whether the linked OpenSSL gives what the client needs (version 3, SHA-256, RSA keys).
bool OpenSSLWorks();
// Lines of a text split at CR LF, LF or CR; a final break adds no empty line.
TStrings TextToLines(std::string_view Text);
// Each line followed by LF.
std::string LinesToText(const TStrings& Lines);
// Whether the lines hold a private key that can be read, its password aside:
// a key that opens without one, or an encrypted key whose PEM block is whole.
// An empty or cut-short file holds none.
bool HoldsPrivateKey(const TStrings& Lines);

// One PEM block of a text, valid during the call it is handed to.
struct TPEMBlock {
    std::string_view Label; // "CERTIFICATE", "RSA PRIVATE KEY", ...
    std::string_view Header; // Proc-Type, DEK-Info, ...; empty when none
    const unsigned char* Data; // the decoded bytes
    long Length;
};
// Hands each PEM block of the text, in order, to Visit until it returns
// false. True when the walk ended at that word or at the end of the text,
// false at a block OpenSSL cannot read. Leaves OpenSSL's error queue empty.
bool ForEachPEMBlock(std::string_view Text, const std::function<bool(const TPEMBlock&)>& Visit);

using TPasswordEvent = std::function<bool(TYrnACME* Sender, TKeyType KeyType, std::string& Password)>;
using THttpChallengeEvent = std::function<void(TYrnACME* Sender, const std::string& Domain,
    const std::string& Token, const std::string& Thumbprint, bool& Processed)>;
using TCertificateEvent = std::function<void(TYrnACME* Sender, const TStrings& Certificate)>;
using TErrorEvent = std::function<void(TYrnACME* Sender, const std::string& Error)>;
using TNotifyEvent = std::function<void(TYrnACME* Sender)>;
// An encrypted key has been opened with the password OnPassword gave.
using TKeyOpenedEvent = std::function<void(TYrnACME* Sender, TKeyType KeyType, const std::string& Password)>;

// The exception RaiseError raises when no OnError handler is assigned.
class EACMEError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The built-in directories, indexed by TEnvironment (Custom has none).
inline constexpr std::array<const char*, 2> k_acme_directories {
    "https://acme-staging-v02.api.letsencrypt.org/directory",
    "https://acme-v02.api.letsencrypt.org/directory",
};

// The requests of one component: how many are alive, and which of them are
// to stop.
class TACMERequestCount {
public:
    // A request is born; its serial tells Aborted which one it is.
    std::uint64_t Add();
    void Remove();
    bool Idle();
    // Waits up to timeout for the count to reach 0; true when it has.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Every request alive now is to stop; later ones are not.
    void Abort();
    bool Aborted(std::uint64_t Serial) const { return Serial <= m_aborted_through.load(); }

private:
    // Guards m_count and m_serial.
    std::mutex m_lock;
    std::condition_variable m_idle;
    int m_count = 0;
    std::uint64_t m_serial = 0;
    // The requests up to this serial are aborted.
    std::atomic<std::uint64_t> m_aborted_through { 0 };
};

class TYrnACME {
public:
    TYrnACME();
    ~TYrnACME();
    TYrnACME(const TYrnACME&) = delete;
    TYrnACME& operator=(const TYrnACME&) = delete;

    // Published properties, in this order, with their stored predicates.
    TEnvironment Environment() const { return FEnvironment; }
    void SetEnvironment(TEnvironment Value);
    bool IsEnvironmentStored() const { return FEnvironment != TEnvironment::StagingV2; }
    const std::string& Directory() const { return FDirectory; }
    void SetDirectory(const std::string& Value);
    bool IsDirectoryStored() const { return FEnvironment == TEnvironment::Custom; }
    const std::string& DomainName() const { return FDomainName; }
    void SetDomainName(const std::string& Value) { FDomainName = Value; }
    const TStrings& SubjectAltNames() const { return GetStrings(2); }
    void SetSubjectAltNames(const TStrings& Value) { SetStrings(2, Value); }
    const std::string& ContactEmail() const { return FContactEMail; }
    void SetContactEmail(const std::string& Value) { FContactEMail = Value; }
    const TStrings& AccountKey() const { return GetStrings(0); }
    void SetAccountKey(const TStrings& Value) { SetStrings(0, Value); }
    const TStrings& DomainKey() const { return GetStrings(1); }
    void SetDomainKey(const TStrings& Value) { SetStrings(1, Value); }
    const TPasswordEvent& OnPassword() const { return FOnPassword; }
    void SetOnPassword(TPasswordEvent Value) { FOnPassword = std::move(Value); }
    const THttpChallengeEvent& OnHttpChallenge() const { return FOnHttpChallenge; }
    void SetOnHttpChallenge(THttpChallengeEvent Value) { FOnHttpChallenge = std::move(Value); }
    const TCertificateEvent& OnCertificate() const { return FOnCertificate; }
    void SetOnCertificate(TCertificateEvent Value) { FOnCertificate = std::move(Value); }
    const TErrorEvent& OnError() const { return FOnError; }
    void SetOnError(TErrorEvent Value) { FOnError = std::move(Value); }
    const TNotifyEvent& OnDone() const { return FOnDone; }
    void SetOnDone(TNotifyEvent Value) { FOnDone = std::move(Value); }
    // Not published. Fired on the thread that loads the key, after the read,
    // so that a password is kept only once it has worked.
    const TKeyOpenedEvent& OnKeyOpened() const { return FOnKeyOpened; }
    void SetOnKeyOpened(TKeyOpenedEvent Value) { FOnKeyOpened = std::move(Value); }

    bool AlwaysStored() const { return true; }

    struct TPublishedProperty {
        const char* Name;
        bool (TYrnACME::*Stored)() const;
    };
    // The published properties in their order; Stored says whether a form
    // holding the component would store the property.
    static std::span<const TPublishedProperty> PublishedProperties();

    // Public, not stored.
    const std::string& OrderURL() const { return FOrderURL; }
    void SetOrderURL(const std::string& Value) { FOrderURL = Value; }
    TACMEOrderStatus OrderStatus() const { return FOrderStatus.load(); }

    // The indexed pair behind the list properties: 0 AccountKey, 1 DomainKey,
    // 2 SubjectAltNames. SetStrings copies the lines.
    const TStrings& GetStrings(int Index) const;
    void SetStrings(int Index, const TStrings& Value);

    // Entry points. The submitted forms return the request, which belongs to
    // its worker thread and may be gone already: the caller must not use it.
    TDomainRegistrationThread* RegisterDomain();
    void RegisterDomainNow();
    TDomainRegistrationThread* FinalizeDomain();
    void FinalizeDomainNow();
    TDomainRegistrationThread* UnregisterDomain(const std::string& CertificatePEM, std::uint8_t Reason);
    void UnregisterDomainNow(const std::string& CertificatePEM, std::uint8_t Reason);
    TDomainRegistrationThread* DoRegisterDomain(bool Submit);
    TDomainRegistrationThread* DoFinalizeDomain(bool Submit);
    TDomainRegistrationThread* DoUnregisterDomain(
        const std::string& CertificatePEM, std::uint8_t Reason, bool Submit);

    // A new RSA key as PKCS#1 PEM text into Strings, encrypted with
    // DES-EDE3-CBC under the password's UTF-8 bytes unless it is empty.
    // Raises EACMEError; Strings keeps its lines on failure.
    static void GeneraRSAKey(TStrings& Strings, const std::string& Password, int KeyLength);

    // Used by the requests and the entry points.

    // Calls OnError with Msg and raises EAbort; without a handler raises
    // EACMEError with Msg.
    [[noreturn]] void RaiseError(const std::string& Msg);
    void CheckDirectory();
    void CheckDomain();
    // The key of AccountKey or DomainKey; asks OnPassword when it is encrypted,
    // and fires OnKeyOpened when the password OnPassword gave has opened it.
    platform::ssl::PkeyPtr LoadPrivateKey(TKeyType KeyType);
    static void GetPublicKey(EVP_PKEY* Key, TBytes& N, TBytes& E);
    platform::ssl::PkeyPtr GetSigningKey(TKeyType KeyType, TBytes& N, TBytes& E);
    // The signing request of DomainName and SubjectAltNames, as DER.
    TBytes CreateCSR(TBytes& N, TBytes& E);
    std::string GetSubjectAltNames();
    void ReadCertificate(const std::string& PEM, std::string& CommonName, TBytes& DER);

    // Written by the thread that runs a request.
    void SetOrderStatus(TACMEOrderStatus Value) { FOrderStatus = Value; }

    // Shared with every request it creates, so that the destructor can wait
    // for them.
    const std::shared_ptr<TACMERequestCount>& RequestCount() const { return m_requests; }
    // Ends the requests under way: a transfer stops at libcurl's next
    // progress call, and no further event of theirs fires. For an owner that
    // is closing; requests started later run as usual.
    void AbortRequests() { m_requests->Abort(); }

private:
    TStrings& Strings(int Index);
    // Starts a request whose keys are open: on its worker, or here.
    TDomainRegistrationThread* Run(std::unique_ptr<TCustomACMEThread> request, bool Submit);

    TEnvironment FEnvironment = TEnvironment::Custom;
    std::string FDirectory;
    std::string FDomainName;
    TStrings FSubjectAltNames;
    std::string FContactEMail;
    TStrings FAccountKey;
    TStrings FDomainKey;
    std::string FOrderURL;
    std::atomic<TACMEOrderStatus> FOrderStatus { osNone };
    TPasswordEvent FOnPassword;
    THttpChallengeEvent FOnHttpChallenge;
    TCertificateEvent FOnCertificate;
    TErrorEvent FOnError;
    TNotifyEvent FOnDone;
    TKeyOpenedEvent FOnKeyOpened;

    std::shared_ptr<TACMERequestCount> m_requests;
};
