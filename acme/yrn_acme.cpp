// The component: settings, checks, entry points, error reporting and the keys.
#include "acme/yrn_acme.h"

#include "acme/acme_flow.h"
#include "common/helpers.h"
#include "platform/os/ansi_codepage.h"
#include "platform/os/eabort.h"
#include "platform/os/synchronize.h"
#include "util/text.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

namespace {

// Indexed by TKeyType in LoadPrivateKey, so its order has to follow that enum's values; the names
// are used only in messages.
const char* const k_key_names[] = { "Account", "Domain" };

// One is built per key read and passed to PasswordCallback through OpenSSL's void* argument.
struct TPasswordContext {
    TYrnACME* Sender;
    TKeyType KeyType;
    TPasswordEvent OnPassword;
    // A failure of the handler, carried past OpenSSL and raised after the read.
    std::exception_ptr Failure;
    // The password the handler gave last.
    std::optional<std::string> Given;
};

// Used as OpenSSL's password callback: it returns the number of password bytes written, and 0 for
// none.
extern "C" int PasswordCallback(char* Buffer, int Size, int WriteFlag, void* Context)
{
    auto* context = static_cast<TPasswordContext*>(Context);
    // A WriteFlag of 1 asks for a password to encrypt with, and only reading is served. With no
    // handler or no room, the read gets no password, and an encrypted key fails to open.
    if (WriteFlag == 1 || !context->OnPassword || Size <= 0)
        return 0;
    try {
        std::string password;
        // A handler that returns false gives no password, so the read fails and LoadPrivateKey
        // reports an invalid key.
        if (!context->OnPassword(context->Sender, context->KeyType, password))
            return 0;
        context->Given = password;
        // A password longer than Size is cut to Size bytes. With Size 1024 and a 1500-byte
        // password, 1024 bytes are copied.
        const std::size_t n = std::min(password.size(), static_cast<std::size_t>(Size));
        // OpenSSL takes the length returned; the buffer needs no terminator.
        std::copy_n(password.data(), n, Buffer);
        return static_cast<int>(n);
    } catch (...) {
        // No exception may cross this C callback into OpenSSL, so it is stored here and rethrown
        // by LoadPrivateKey after the read.
        context->Failure = std::current_exception();
        return 0;
    }
}

// Asks for nothing: a key that needs a password does not open.
extern "C" int NoPassword(char* /*Buffer*/, int /*Size*/, int /*WriteFlag*/, void* /*Context*/)
{
    return 0;
}

// PEM text is ASCII; the code page only matters for stray characters.
std::string KeyText(const TStrings& Lines)
{
    return platform::utf8_to_ansi(LinesToText(Lines));
}

} // namespace

// Asks at run time for what the client needs of the linked library: version 3
// or later, SHA-256 that hashes right, and RSA keys.
bool OpenSSLWorks()
{
    // Computed once per process; a function-local static is initialised in a thread-safe way.
    static const bool works = [] {
        if (OpenSSL_version_num() < 0x30000000L)
            return false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        static const unsigned char k_abc_sha256[] = { 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41,
            0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4,
            0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad };
        // The digest of a fixed input is compared byte for byte with the stored table. A failed
        // digest, a different length or any differing byte rejects the library.
        if (EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr) != 1 || length != sizeof k_abc_sha256
            || std::memcmp(digest, k_abc_sha256, length) != 0)
            return false;
        // Only a context is created and initialised, and no key is generated. The error queue is
        // cleared whatever the outcome.
        const platform::ssl::PkeyCtxPtr rsa(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        const bool ok = rsa && EVP_PKEY_keygen_init(rsa.get()) == 1;
        ERR_clear_error();
        return ok;
    }();
    return works;
}

// Each request takes the next serial, starting at 1, so the 0 a request holds before Add is never
// handed out.
std::uint64_t TACMERequestCount::Add()
{
    std::lock_guard guard(m_lock);
    ++m_count;
    return ++m_serial;
}

void TACMERequestCount::Remove()
{
    std::lock_guard guard(m_lock);
    // Wakes WaitIdle when the last request leaves.
    if (--m_count == 0)
        m_idle.notify_all();
}

bool TACMERequestCount::Idle()
{
    std::lock_guard guard(m_lock);
    return m_count == 0;
}

bool TACMERequestCount::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(m_lock);
    // Returns false on timeout with requests still running; the predicate also guards against
    // spurious wake-ups.
    return m_idle.wait_for(guard, timeout, [this] { return m_count == 0; });
}

void TACMERequestCount::Abort()
{
    std::lock_guard guard(m_lock);
    // Records the last serial handed out; requests added later take larger serials.
    m_aborted_through = m_serial;
}

TStrings TextToLines(std::string_view Text)
{
    return util::split_lines(Text);
}

std::string LinesToText(const TStrings& Lines)
{
    // Every line ends with '\n', the last one included; an empty list gives empty text.
    std::string text;
    for (const std::string& line : Lines) {
        text += line;
        text += '\n';
    }
    return text;
}

TYrnACME::TYrnACME()
    : m_requests(std::make_shared<TACMERequestCount>())
{
    SetEnvironment(TEnvironment::StagingV2);
}

TYrnACME::~TYrnACME()
{
    // Requests fire their events on the main thread, so a wait there keeps
    // running them; elsewhere the main thread does.
    while (!m_requests->Idle()) {
        // On the main thread, CheckSynchronize runs queued Synchronize calls for up to 20 ms. The
        // waiting workers need those calls to finish and call Remove.
        if (platform::IsMainThread())
            platform::CheckSynchronize(std::chrono::milliseconds(20));
        else
            m_requests->WaitIdle(std::chrono::milliseconds(100));
    }
}

void TYrnACME::SetEnvironment(TEnvironment Value)
{
    // Setting the current value does nothing, so FDirectory is kept.
    if (Value == FEnvironment)
        return;
    FEnvironment = Value;
    // Custom leaves FDirectory as it was; any other value indexes k_acme_directories by its
    // numeric value.
    if (Value != TEnvironment::Custom)
        FDirectory = k_acme_directories[static_cast<std::size_t>(Value)];
}

void TYrnACME::SetDirectory(const std::string& Value)
{
    FEnvironment = TEnvironment::Custom;
    // A URL equal to a known directory selects that environment; any other URL leaves it Custom.
    for (std::size_t i = 0; i < k_acme_directories.size(); ++i) {
        if (Value == k_acme_directories[i]) {
            FEnvironment = static_cast<TEnvironment>(i);
            break;
        }
    }
    FDirectory = Value;
}

std::span<const TYrnACME::TPublishedProperty> TYrnACME::PublishedProperties()
{
    static const TPublishedProperty k_properties[] = {
        { "Environment", &TYrnACME::IsEnvironmentStored },
        { "Directory", &TYrnACME::IsDirectoryStored },
        { "DomainName", &TYrnACME::AlwaysStored },
        { "SubjectAltNames", &TYrnACME::AlwaysStored },
        { "ContactEmail", &TYrnACME::AlwaysStored },
        { "AccountKey", &TYrnACME::AlwaysStored },
        { "DomainKey", &TYrnACME::AlwaysStored },
        { "OnPassword", &TYrnACME::AlwaysStored },
        { "OnHttpChallenge", &TYrnACME::AlwaysStored },
        { "OnCertificate", &TYrnACME::AlwaysStored },
        { "OnError", &TYrnACME::AlwaysStored },
        { "OnDone", &TYrnACME::AlwaysStored },
    };
    return k_properties;
}

TStrings& TYrnACME::Strings(int Index)
{
    // 0 and 1 are the two keys; any other index gives SubjectAltNames.
    switch (Index) {
    case 0:
        return FAccountKey;
    case 1:
        return FDomainKey;
    default:
        return FSubjectAltNames;
    }
}

const TStrings& TYrnACME::GetStrings(int Index) const
{
    // The const_cast only shares the switch; the reference goes back out as const.
    return const_cast<TYrnACME*>(this)->Strings(Index);
}

void TYrnACME::SetStrings(int Index, const TStrings& Value)
{
    Strings(Index) = Value;
}

TDomainRegistrationThread* TYrnACME::RegisterDomain()
{
    return DoRegisterDomain(true);
}

void TYrnACME::RegisterDomainNow()
{
    DoRegisterDomain(false);
}

TDomainRegistrationThread* TYrnACME::FinalizeDomain()
{
    return DoFinalizeDomain(true);
}

void TYrnACME::FinalizeDomainNow()
{
    DoFinalizeDomain(false);
}

TDomainRegistrationThread* TYrnACME::UnregisterDomain(const std::string& CertificatePEM, std::uint8_t Reason)
{
    return DoUnregisterDomain(CertificatePEM, Reason, true);
}

void TYrnACME::UnregisterDomainNow(const std::string& CertificatePEM, std::uint8_t Reason)
{
    DoUnregisterDomain(CertificatePEM, Reason, false);
}

TDomainRegistrationThread* TYrnACME::Run(std::unique_ptr<TCustomACMEThread> request, bool Submit)
{
    if (Submit) {
        // Once started, the worker frees the request; until then it is ours.
        request->Submit();
        // Released only after Submit returns, so if Submit throws, the unique_ptr still frees the
        // request.
        return request.release();
    }
    // Runs on the calling thread; the unique_ptr frees the request when Run returns or throws.
    request->Run();
    return nullptr;
}

TDomainRegistrationThread* TYrnACME::DoRegisterDomain(bool Submit)
{
    CheckDirectory();
    CheckDomain();
    // Cleared before the request exists, so a failure in OpenKeys also leaves the status at none.
    FOrderStatus = osNone;
    auto request = std::make_unique<TACMEDomainRegistrationThread>(this);
    request->OpenKeys();
    // One order at a time: from its first request on, Finalize can continue
    // only the order this registration makes, not an earlier one.
    FOrderURL.clear();
    return Run(std::move(request), Submit);
}

TDomainRegistrationThread* TYrnACME::DoFinalizeDomain(bool Submit)
{
    CheckDirectory();
    CheckDomain();
    if (FOrderURL.empty())
        RaiseError("No OrderURL, call RegisterDomain first");
    auto request = std::make_unique<TACMEFinalizeDomainThread>(this);
    request->OpenKeys();
    return Run(std::move(request), Submit);
}

TDomainRegistrationThread* TYrnACME::DoUnregisterDomain(
    const std::string& CertificatePEM, std::uint8_t Reason, bool Submit)
{
    CheckDirectory();
    std::string common_name;
    TBytes der;
    ReadCertificate(CertificatePEM, common_name, der);
    // An empty DomainName takes the certificate's common name; a name already set must match it
    // exactly.
    if (!FDomainName.empty() && FDomainName != common_name)
        RaiseError("Domaine mistach : " + FDomainName + " <> " + common_name);
    FDomainName = common_name;
    auto request = std::make_unique<TACMEDomainUnRegistrationThread>(this, Reason, der);
    request->OpenKeys();
    return Run(std::move(request), Submit);
}

void TYrnACME::RaiseError(const std::string& Msg)
{
    // With a handler, the message goes to it and the silent EAbort follows; without one,
    // EACMEError carries it. Either way the call never returns.
    if (FOnError) {
        FOnError(this, Msg);
        throw EAbort();
    }
    throw EACMEError(Msg);
}

void TYrnACME::CheckDirectory()
{
    if (!OpenSSLWorks())
        RaiseError("Can not initialize OpenSSL");
    // Trim makes a directory made only of spaces count as empty.
    if (Trim(FDirectory).empty())
        RaiseError("Specify a Directory URL or an Environment");
}

void TYrnACME::CheckDomain()
{
    if (Trim(FDomainName).empty())
        RaiseError("DomainName is not defined");
    if (!FOnHttpChallenge)
        RaiseError("OnHttpChallenge is not defined");
    if (!FOnCertificate)
        RaiseError("OnCertificate is not defined");
}

void TYrnACME::GeneraRSAKey(TStrings& Strings, const std::string& Password, int KeyLength)
{
    if (!OpenSSLWorks())
        throw EACMEError("Can not initialize OpenSSL !");
    const platform::ssl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1) {
        ERR_clear_error();
        throw EACMEError("Can not initialize RSA");
    }
    SeedRandom();
    const platform::ssl::BignumPtr exponent(BN_new());
    // RSA_F4 is the public exponent 65537.
    if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1)
        throw EACMEError("Can not initialize BIGNUM");
    EVP_PKEY* generated = nullptr;
    // KeyLength is passed as given; a size OpenSSL refuses ends in the same generation error.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), KeyLength) != 1
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1
        || EVP_PKEY_keygen(context.get(), &generated) != 1) {
        ERR_clear_error();
        throw EACMEError("Can not generate RSA Key");
    }
    const platform::ssl::PkeyPtr key(generated);
    const platform::ssl::BioPtr buffer(BIO_new(BIO_s_mem()));
    if (!buffer)
        throw EACMEError("Can not initialize BIO");
    // The traditional form is PKCS#1 "RSA PRIVATE KEY", with the Proc-Type and
    // DEK-Info headers when encrypted; the password's UTF-8 bytes are the key.
    const bool encrypt = !Password.empty();
    if (PEM_write_bio_PrivateKey_traditional(buffer.get(), key.get(), encrypt ? EVP_des_ede3_cbc() : nullptr,
            encrypt ? reinterpret_cast<const unsigned char*>(Password.data()) : nullptr,
            encrypt ? static_cast<int>(Password.size()) : 0, nullptr, nullptr)
        != 1) {
        ERR_clear_error();
        throw EACMEError("Can not write RSA Key");
    }
    char* data = nullptr;
    // The data points into the BIO, so the text is split into lines before buffer is freed.
    const long length = BIO_get_mem_data(buffer.get(), &data);
    Strings = TextToLines(std::string_view(data, static_cast<std::size_t>(length)));
}

platform::ssl::PkeyPtr TYrnACME::LoadPrivateKey(TKeyType KeyType)
{
    const std::string name = k_key_names[KeyType];
    const std::string text = KeyText(KeyType == ktAccount ? FAccountKey : FDomainKey);
    platform::ssl::BioPtr buffer;
    // Empty key text gets no BIO and ends in the load error.
    if (!text.empty())
        buffer.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!buffer)
        RaiseError("Unabled to load " + name + " private key");
    TPasswordContext context { this, KeyType, FOnPassword, nullptr, std::nullopt };
    // Reads the first private-key PEM block; OpenSSL calls PasswordCallback when the block is
    // encrypted.
    platform::ssl::PkeyPtr key(PEM_read_bio_PrivateKey(buffer.get(), nullptr, PasswordCallback, &context));
    // Cleared right after the read, before any raise, so a failed read leaves nothing in the
    // thread's error queue.
    ERR_clear_error();
    buffer.reset();
    // The handler's own exception takes precedence over the read's result.
    if (context.Failure)
        std::rethrow_exception(context.Failure);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
        RaiseError("Invalid " + name + " private key");
    // OnKeyOpened fires only when the handler gave a password and the key opened as RSA.
    if (context.Given && FOnKeyOpened)
        FOnKeyOpened(this, KeyType, *context.Given);
    return key;
}

bool HoldsPrivateKey(const TStrings& Lines)
{
    const std::string text = KeyText(Lines);
    if (text.empty())
        return false;
    {
        const platform::ssl::BioPtr buffer = platform::ssl::memory_bio(text);
        // NoPassword makes an encrypted key fail here; the PEM blocks then decide below.
        const platform::ssl::PkeyPtr key(PEM_read_bio_PrivateKey(buffer.get(), nullptr, NoPassword, nullptr));
        ERR_clear_error();
        if (key)
            return true;
    }
    // Encrypted: PKCS#8 by its label, the traditional form by its header.
    bool encrypted = false;
    ForEachPEMBlock(text, [&encrypted](const TPEMBlock& Block) {
        // A block counts only when it has data. The traditional form has a plain label with
        // "ENCRYPTED" in its header. Returning false stops the walk at the first encrypted block.
        encrypted = Block.Length > 0
            && (Block.Label == "ENCRYPTED PRIVATE KEY"
                || (Block.Label.ends_with("PRIVATE KEY")
                    && Block.Header.find("ENCRYPTED") != std::string_view::npos));
        return !encrypted;
    });
    return encrypted;
}

bool ForEachPEMBlock(std::string_view Text, const std::function<bool(const TPEMBlock&)>& Visit)
{
    const platform::ssl::BioPtr buffer = platform::ssl::memory_bio(Text);
    for (;;) {
        char* label = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // PEM_read_bio allocates label, header and data; the owners below free them on each pass.
        if (PEM_read_bio(buffer.get(), &label, &header, &data, &length) != 1)
            break;
        const platform::ssl::OpensslText owned_label(label), owned_header(header);
        const platform::ssl::OpensslBytes owned_data(data);
        // The block's fields point into the owned buffers and are valid only during Visit.
        if (!Visit(TPEMBlock { label, header, data, length })) {
            ERR_clear_error();
            return true;
        }
    }
    // Past the last block the reader finds no start line.
    const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return at_end;
}

void TYrnACME::GetPublicKey(EVP_PKEY* Key, TBytes& N, TBytes& E)
{
    // BN_bn2bin writes big-endian bytes without leading zeros: an exponent of 65537 gives the
    // three bytes 01 00 01.
    const auto bytes_of = [Key](const char* parameter, TBytes& out) {
        BIGNUM* number = nullptr;
        // A parameter that cannot be read leaves its output empty, which GetSigningKey reports.
        if (EVP_PKEY_get_bn_param(Key, parameter, &number) != 1) {
            ERR_clear_error();
            out.clear();
            return false;
        }
        const platform::ssl::BignumPtr owned(number);
        out.resize(static_cast<std::size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, out.data());
        return true;
    };
    bytes_of(OSSL_PKEY_PARAM_RSA_N, N);
    bytes_of(OSSL_PKEY_PARAM_RSA_E, E);
}

platform::ssl::PkeyPtr TYrnACME::GetSigningKey(TKeyType KeyType, TBytes& N, TBytes& E)
{
    platform::ssl::PkeyPtr key = LoadPrivateKey(KeyType);
    GetPublicKey(key.get(), N, E);
    if (N.empty() || E.empty())
        RaiseError("Can't get signing key");
    return key;
}
