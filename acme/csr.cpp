// Certificate signing request and certificate reading, over OpenSSL 3.
#include "acme/csr.h"

#include "platform/ansi_codepage.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace acme {

namespace {

// unique_ptr calls its deleter only for a non-null pointer; each deleter forwards to the OpenSSL
// free function of its type.
struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509ReqFree {
    void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
};
struct X509NameFree {
    void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
// Frees the stack and every extension still on it.
struct ExtensionStackFree {
    void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
struct OpensslFree {
    void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// The message goes to the component's handler first, so the user sees the component's own error
// path.
[[noreturn]] void raise(const FailHandler& fail, const std::string& message)
{
    fail(message);
    // RaiseError never returns; a handler that does must not let the caller
    // go on with a half-built object.
    throw std::logic_error(message);
}

// The subjectAltName extension from its configuration text, or none when
// OpenSSL cannot parse it (an empty line gives "DNS:" without a name).
bool add_alt_names(X509_REQ* request, const std::string& alt_names)
{
    // The extension goes in through a one-element stack because X509_REQ_add_extensions takes a
    // stack.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree> extensions(sk_X509_EXTENSION_new_null());
    if (!extensions)
        return false;
    // With no config and no context the text is parsed on its own. So "DNS:a.example,
    // DNS:b.example" becomes one extension holding two names.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt_names.c_str());
    if (!extension)
        return false;
    // Until the push succeeds the extension is owned here; after it, the stack frees it.
    if (!sk_X509_EXTENSION_push(extensions.get(), extension)) {
        X509_EXTENSION_free(extension);
        return false;
    }
    // The extensions are encoded into the request's attributes, so the local stack is freed on
    // return whatever the result.
    return X509_REQ_add_extensions(request, extensions.get()) == 1;
}

template <typename Object, typename Writer>
Bytes to_der(const Object* object, Writer write)
{
    // The first call, with a null out, gives the DER length; the second writes into a buffer of
    // that size. i2d advances the pointer it is given, so a copy is passed.
    const int length = write(object, nullptr);
    // A length of zero or less means the encoding failed, and empty bytes are returned.
    if (length <= 0)
        return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    write(object, &out);
    return der;
}

} // namespace

// For the lines {"a.example", "b.example"} this gives "DNS:a.example, DNS:b.example". An empty
// list gives empty text, which create_csr takes as no extension.
std::string subject_alt_names_text(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += "DNS:";
        text += lines[i];
    }
    return text;
}

Bytes create_csr(EVP_PKEY* domain_key, const std::string& domain_name, const std::string& alt_names,
    const FailHandler& fail)
{
    // Allocation failures raise bad_alloc; refusals of the content go through fail.
    std::unique_ptr<X509_REQ, X509ReqFree> request(X509_REQ_new());
    if (!request)
        throw std::bad_alloc();
    {
        std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
        if (!name)
            throw std::bad_alloc();
        // Used only in the messages.
        const std::string quoted = "\"CN=" + domain_name + "\"";
        // A location of -1 with set 0 appends a new entry at the end. The length is passed, so the
        // name needs no terminator.
        if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(domain_name.data()), static_cast<int>(domain_name.size()),
                -1, 0)
            != 1)
            raise(fail, "Can't set domain name entry " + quoted);
        // The request takes a copy of the name, so the local one is freed when this block ends.
        if (X509_REQ_set_subject_name(request.get(), name.get()) != 1)
            raise(fail, "Can't set domain name subject " + quoted);
    }
    if (!alt_names.empty() && !add_alt_names(request.get(), alt_names))
        raise(fail, "Can't set subject alternative names \"" + alt_names + "\"");
    // A null or non-RSA key is refused here, before X509_REQ_set_pubkey sees it.
    if (!domain_key || EVP_PKEY_get_base_id(domain_key) != EVP_PKEY_RSA)
        raise(fail, "Can't assign RSA key for CSR");
    if (X509_REQ_set_pubkey(request.get(), domain_key) != 1)
        raise(fail, "Can't set CSR public key");
    // X509_REQ_sign returns the signature size on success, so zero or less is a failure.
    if (X509_REQ_sign(request.get(), domain_key, EVP_sha256()) <= 0)
        raise(fail, "Can't sign the Certificat Signing Request");
    return to_der(request.get(), [](const X509_REQ* r, unsigned char** out) { return i2d_X509_REQ(r, out); });
}

CertificateInfo read_certificate(const std::string& pem_text, const FailHandler& fail)
{
    // Converted to the ANSI code page before parsing. An empty result gets no BIO and fails as not
    // loadable.
    const std::string bytes = platform::utf8_to_ansi(pem_text);
    std::unique_ptr<BIO, BioFree> bio;
    if (!bytes.empty())
        bio.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio)
        raise(fail, "Unable to load certificate");
    // Reads the first certificate block; no password callback is involved.
    std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        raise(fail, "Invalid certificate");

    CertificateInfo info;
    // The value converted from whatever string type the certificate uses, so a
    // name beyond ASCII compares equal to the domain name it was issued for.
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    // Only the first common name is read: a lastpos of -1 starts the search at the beginning.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates the buffer. owned frees it even when the length is
        // negative.
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        std::unique_ptr<unsigned char, OpensslFree> owned(utf8);
        if (length > 0)
            info.common_name.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    }
    info.der = to_der(certificate.get(), [](const X509* c, unsigned char** out) { return i2d_X509(c, out); });
    return info;
}

} // namespace acme
