// The one OpenSSL kit of both programs: owning pointers for OpenSSL objects,
// the error queue as text, and files read whole for the PEM readers.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ssl {

struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct X509ReqFree {
    void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
};
struct X509NameFree {
    void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
struct X509ExtensionFree {
    void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
struct BignumFree {
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
};
// Memory OpenSSL hands out (i2d_* output, BN_bn2hex text).
struct OpensslFree {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, X509ExtensionFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;
using OpensslText = std::unique_ptr<char, OpensslFree>;

// Drains this thread's OpenSSL error queue into one line ("a; b; c");
// `fallback` when the queue is empty.
std::string error_text(std::string_view fallback = "unknown OpenSSL error");

// A read-only memory BIO over bytes the caller keeps alive; throws std::bad_alloc.
BioPtr memory_bio(std::string_view bytes);

// Key and chain files are a few kilobytes; anything near this size is no PEM set.
inline constexpr std::size_t k_max_file_size = 16 * 1024 * 1024;

// Reads a whole file. On failure returns false and sets `error` to "cannot open
// the file: <cause>", "cannot read the file: <cause>" or "the file is too large".
bool read_file(
    const std::string& path, std::string& bytes, std::string& error, std::size_t max_size = k_max_file_size);

// The same into a memory BIO that owns its copy; nullptr, with `error` set, on failure.
BioPtr read_file_bio(const std::string& path, std::string& error, std::size_t max_size = k_max_file_size);

} // namespace platform::ssl
