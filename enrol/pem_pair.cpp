// Reading the key and the first certificate of the PEM files, and pairing them.
#include "enrol/pem_pair.h"

#include "acme/yrn_acme.h"
#include "platform/os/ansi_codepage.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <exception>
#include <new>

namespace {

// Carries the caller's password function into the C callback, and any exception it threw, so that
// the exception is kept instead of unwinding through OpenSSL's C frames.
struct TAskContext {
    const std::function<std::optional<std::string>()>* Ask;
    std::exception_ptr Failure;
};

extern "C" int AskPasswordCallback(char* Buffer, int Size, int WriteFlag, void* Context)
{
    auto* context = static_cast<TAskContext*>(Context);
    // No password is given when OpenSSL asks for one to encrypt with (WriteFlag 1), when the
    // buffer has no room, or when no function was given; returning 0 makes the read fail.
    if (WriteFlag == 1 || Size <= 0 || !*context->Ask)
        return 0;
    try {
        const std::optional<std::string> password = (*context->Ask)();
        if (!password)
            return 0;
        // A password longer than the buffer is cut to Size bytes, and no terminating zero is
        // written because the returned count gives the length.
        const std::size_t n = std::min(password->size(), static_cast<std::size_t>(Size));
        std::copy_n(password->data(), n, Buffer);
        return static_cast<int>(n);
    } catch (...) {
        context->Failure = std::current_exception();
        return 0;
    }
}

} // namespace

std::optional<TFirstCertificate> FirstCertificate(std::string_view Text)
{
    // The text becomes ANSI bytes first, the encoding that the files are written in.
    const std::string bytes = platform::utf8_to_ansi(Text);
    const platform::ssl::BioPtr buffer = platform::ssl::memory_bio(bytes);
    platform::ssl::X509Ptr certificate(PEM_read_bio_X509(buffer.get(), nullptr, nullptr, nullptr));
    // Clearing OpenSSL's error queue after each call means a failed read leaves no errors behind
    // for later calls on this thread.
    ERR_clear_error();
    if (!certificate)
        return std::nullopt;
    const platform::ssl::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out)
        throw std::bad_alloc();
    // ESC_MSB is removed from the RFC 2253 flags so that subject bytes above 0x7F are printed as
    // they are instead of being escaped.
    X509_NAME_print_ex(
        out.get(), X509_get_subject_name(certificate.get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    std::string subject(data, static_cast<std::size_t>(std::max(length, 0L)));
    ERR_clear_error();
    return TFirstCertificate { std::move(certificate), std::move(subject) };
}

std::string PrivateKeyBlock(std::string_view Text)
{
    std::string block;
    ForEachPEMBlock(platform::utf8_to_ansi(Text), [&block](const TPEMBlock& Block) {
        // Any label ending in PRIVATE KEY matches, so plain, RSA, EC and ENCRYPTED keys all count;
        // other blocks are passed over by returning true, and the first match is copied as label,
        // header and data before false is returned.
        if (!Block.Label.ends_with("PRIVATE KEY"))
            return true;
        block.assign(Block.Label);
        block += '\n';
        block += Block.Header;
        block += '\n';
        block.append(reinterpret_cast<const char*>(Block.Data), static_cast<std::size_t>(Block.Length));
        return false;
    });
    return block;
}

platform::ssl::PkeyPtr ReadPrivateKey(
    std::string_view Text, const std::function<std::optional<std::string>()>& AskPassword)
{
    const std::string bytes = platform::utf8_to_ansi(Text);
    const platform::ssl::BioPtr buffer = platform::ssl::memory_bio(bytes);
    TAskContext context { &AskPassword, nullptr };
    platform::ssl::PkeyPtr key(PEM_read_bio_PrivateKey(buffer.get(), nullptr, AskPasswordCallback, &context));
    ERR_clear_error();
    if (context.Failure)
        std::rethrow_exception(context.Failure);
    return key;
}

platform::ssl::PkeyPtr PublicPart(EVP_PKEY* Key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(Key, &der);
    // owned frees the DER buffer on every return, including the failure path.
    const platform::ssl::OpensslBytes owned(der);
    if (length <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    // d2i_PUBKEY moves the pointer it is given, so a copy of der is handed in; parsing the DER
    // back yields a key with no private part.
    const unsigned char* at = der;
    platform::ssl::PkeyPtr result(d2i_PUBKEY(nullptr, &at, length));
    ERR_clear_error();
    return result;
}

bool KeyMatchesCertificate(EVP_PKEY* Key, X509* Certificate)
{
    const EVP_PKEY* certified = X509_get0_pubkey(Certificate);
    // The key from X509_get0_pubkey belongs to the certificate and is not freed here; EVP_PKEY_eq
    // returns 1 only for equal keys, so its zero and negative results also count as a mismatch.
    const bool same = Key && certified && EVP_PKEY_eq(Key, certified) == 1;
    ERR_clear_error();
    return same;
}
