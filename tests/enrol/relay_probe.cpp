// chatrelay started on the saved PEM files, and a TLS client that checks what it serves.
#include "relay_probe.h"

#include "support/loopback_connect.h"
#include "support/test_support.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <memory>

namespace test {
namespace {

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)> using Owned = std::unique_ptr<T, Deleter<T, Free>>;

std::string der_of(X509* certificate)
{
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate, &bytes);
    std::string der
        = size > 0 ? std::string(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(size)) : "";
    OPENSSL_free(bytes);
    return der;
}

std::string openssl_error(const std::string& what)
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

} // namespace

namespace {

// The folder is made before the process starts.
const std::filesystem::path& prepared(const std::filesystem::path& folder)
{
    prepare_relay_folder(folder);
    return folder;
}

} // namespace

RelayProgram::RelayProgram(const std::filesystem::path& folder)
    : m_folder(folder)
    , m_process(prepared(folder), folder / "relay.log")
{
}

std::string RelayProgram::log() const
{
    return read_file(m_folder / "relay.log");
}

std::vector<std::string> der_certificates(const std::string& pem)
{
    std::vector<std::string> der;
    Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (Owned<X509, X509_free> certificate { PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) })
        der.push_back(der_of(certificate.get()));
    ERR_clear_error();
    return der;
}

ServedChain served_chain(int port, const std::string& host, const std::string& root_pem)
{
    ServedChain result;
    Owned<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_client_method()));
    Owned<BIO, BIO_free_all> root_bio(BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())));
    Owned<X509, X509_free> root(PEM_read_bio_X509(root_bio.get(), nullptr, nullptr, nullptr));
    if (!context || !root || X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), root.get()) != 1) {
        result.error = openssl_error("the trusted root");
        return result;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    LoopbackConnect bounded;
    bounded.io_timeout = std::chrono::seconds(k_settle_timeout_ms / 1000);
    const int fd = connect_loopback(port, bounded);
    if (fd < 0) {
        result.error = "connect failed";
        return result;
    }
    Owned<SSL, SSL_free> ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
    if (SSL_connect(ssl.get()) != 1) {
        result.error = openssl_error("handshake")
            + " (verify: " + X509_verify_cert_error_string(SSL_get_verify_result(ssl.get())) + ")";
    } else if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
        for (int i = 0; i < sk_X509_num(chain); ++i)
            result.der.push_back(der_of(sk_X509_value(chain, i)));
        SSL_shutdown(ssl.get());
    }
    ssl.reset();
    ::close(fd);
    return result;
}

} // namespace test
