// The HTTPS server's TLS context, read from PEM files.
#include "platform/net/web_server_impl.h"

#include "platform/ssl/openssl_kit.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace web_server {

namespace {

using platform::ssl::memory_bio;
using platform::ssl::PkeyPtr;
using platform::ssl::X509Ptr;

// TLS 1.2 suites: forward secrecy and AEAD only; TLS 1.3 keeps OpenSSL's defaults.
constexpr const char* k_tls12_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Wraps the shared error text of the platform library, with "unknown TLS error" as its fallback.
std::string openssl_errors()
{
    return platform::ssl::error_text("unknown TLS error");
}

// Messages read "what cause", for example "Could not load certificate. cert.pem: no certificate in
// the file".
[[noreturn]] void fail(const char* what, const std::string& cause)
{
    throw std::runtime_error(std::string(what) + " " + cause);
}

std::string read_whole_file(const std::string& path, const char* what)
{
    // An empty path is rejected before any read is attempted.
    if (path.empty())
        fail(what, "No file name given.");
    std::string bytes;
    std::string error;
    if (!platform::ssl::read_file(path, bytes, error))
        fail(what, path + ": " + error);
    return bytes;
}

// Returning a password length of 0 keeps the certificate reader from asking for a password.
int no_password(char*, int, int, void*)
{
    return 0;
}

// Every certificate of a PEM text in order; other blocks (a private key
// ahead of the chain) are passed over by the PEM reader.
std::vector<X509Ptr> read_certificates(const std::string& pem, const std::string& path, const char* what)
{
    // Clears the queue so that the check after the loop sees only the errors from this read.
    ERR_clear_error();
    auto bio = memory_bio(pem);
    std::vector<X509Ptr> certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr))
        certs.emplace_back(cert);
    // The reader ends every file with "no start line"; anything else is a broken block.
    unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        fail(what, path + ": " + openssl_errors());
    ERR_clear_error();
    if (certs.empty())
        fail(what, path + ": no certificate in the file");
    return certs;
}

// Forwards the request to OnGetSSLPassword; an exception from the handler is stored in
// request->failure, and -1 ends the key read so that make_tls_context can rethrow it.
int ask_password(char* buffer, int size, int, void* user)
{
    auto* request = static_cast<PasswordRequest*>(user);
    std::string password;
    try {
        if (*request->event)
            (*request->event)(request->server, password);
    } catch (...) {
        request->failure = std::current_exception();
        return -1;
    }
    // A password longer than OpenSSL's buffer is refused, and the load then fails with the "check
    // password" message.
    if (password.size() > static_cast<std::size_t>(size))
        return -1;
    // OpenSSL takes the length returned; the buffer needs no terminator.
    std::copy_n(password.data(), password.size(), buffer);
    // Wipes the local copy once it has been handed over.
    OPENSSL_cleanse(password.data(), password.size());
    return static_cast<int>(password.size());
}

} // namespace

// Builds the context in a fixed order: protocol settings, then roots, then the certificate chain,
// then the key. Each failure throws with the file's path, so a partly built context is never
// returned.
std::shared_ptr<ssl::context> make_tls_context(const TlsFiles& files, PasswordRequest& password)
{
    static constexpr const char* k_root = "Could not load root certificate.";
    static constexpr const char* k_cert = "Could not load certificate.";
    static constexpr const char* k_key = "Could not load key, check password.";

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, k_tls12_ciphers) != 1)
        throw std::runtime_error("Could not set the TLS cipher list. " + openssl_errors());
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

    if (!files.root.empty()) {
        auto roots = read_certificates(read_whole_file(files.root, k_root), files.root, k_root);
        X509_STORE* store = SSL_CTX_get_cert_store(native);
        for (auto& cert : roots)
            if (X509_STORE_add_cert(store, cert.get()) != 1)
                fail(k_root, files.root + ": " + openssl_errors());
    }

    auto chain = read_certificates(read_whole_file(files.certificate, k_cert), files.certificate, k_cert);
    // front() is safe because read_certificates throws on a file without certificates; the first
    // certificate serves as the server's own and the rest are added as its chain.
    if (SSL_CTX_use_certificate(native, chain.front().get()) != 1)
        fail(k_cert, files.certificate + ": " + openssl_errors());
    for (auto it = std::next(chain.begin()); it != chain.end(); ++it)
        if (SSL_CTX_add1_chain_cert(native, it->get()) != 1)
            fail(k_cert, files.certificate + ": " + openssl_errors());

    const std::string key_pem = read_whole_file(files.key, k_key);
    // Clears the queue so that a key failure reports only this read's errors.
    ERR_clear_error();
    auto bio = memory_bio(key_pem);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, ask_password, &password));
    // Checked before the null key, so a handler's own exception is rethrown as it is and not
    // reported as a wrong password.
    if (password.failure)
        std::rethrow_exception(password.failure);
    if (!key)
        fail(k_key, files.key + ": " + openssl_errors());
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1)
        fail(k_key, files.key + ": " + openssl_errors());
    // Confirms that the key matches the certificate loaded above; this is why the certificate has
    // to be loaded first.
    if (SSL_CTX_check_private_key(native) != 1)
        fail(k_key, files.key + ": the key does not belong to the certificate (" + openssl_errors() + ")");
    return context;
}

} // namespace web_server
