// The X.509 half of the component: the certificate signing request sent at
// finalisation, and the reading of the certificate that is to be revoked.
#include "acme/yrn_acme.h"

#include "acme/openssl_ptr.h"
#include "platform/os/ansi_codepage.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <new>

namespace {

// Frees the stack together with every extension still in it, so an extension pushed onto the stack
// is released with it.
struct ExtensionStackDeleter {
    void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
// Releases a buffer that OpenSSL allocated for the caller, here the UTF-8 copy made by
// ASN1_STRING_to_UTF8.
struct OpensslBytesDeleter {
    void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// The subjectAltName extension from its configuration text; false when
// OpenSSL cannot build it (an empty line gives "DNS:" without a name).
bool AddSubjectAltNames(X509_REQ* Request, const std::string& Text)
{
    // The stack is freed with its contents whenever the function returns, on success and on every
    // failure path alike.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackDeleter> extensions(sk_X509_EXTENSION_new_null());
    if (!extensions)
        return false;
    // With no configuration database and no context, OpenSSL parses the text directly, so
    // "DNS:a.example, DNS:b.example" becomes one extension listing two names; it returns null when
    // the text does not parse.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, Text.c_str());
    if (!extension)
        return false;
    // A failed push leaves the extension unowned, so it is freed here; after a successful push
    // only the stack's deleter frees it.
    if (!sk_X509_EXTENSION_push(extensions.get(), extension)) {
        X509_EXTENSION_free(extension);
        return false;
    }
    return X509_REQ_add_extensions(Request, extensions.get()) == 1;
}

// The usual two-pass DER encoding: the first call with a null output only measures, and the second
// writes into a buffer of exactly that size. For a 700-byte request the first call returns 700 and
// the second fills all 700 bytes. It advances the local pointer `out`, not the vector. A length of
// zero or less gives empty bytes.
template <typename Object, typename Writer>
TBytes ToDER(const Object* Value, Writer Write)
{
    const int length = Write(Value, nullptr);
    if (length <= 0)
        return {};
    TBytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    Write(Value, &out);
    return der;
}

} // namespace

// Joins the configured names into subjectAltName configuration text, e.g. {"a.example",
// "b.example"} gives "DNS:a.example, DNS:b.example". It returns an empty text when there are no
// names.
std::string TYrnACME::GetSubjectAltNames()
{
    std::string text;
    for (std::size_t i = 0; i < FSubjectAltNames.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += "DNS:";
        text += FSubjectAltNames[i];
    }
    return text;
}

// Loads the domain key and hands back its modulus and exponent in N and E. It then builds a
// request with CN set to FDomainName and adds the alternative names if there are any. Finally it
// sets the public key, signs with SHA-256 and returns the DER encoding. Each OpenSSL failure
// clears the error queue before raising, so later OpenSSL calls on this thread do not find these
// errors.
TBytes TYrnACME::CreateCSR(TBytes& N, TBytes& E)
{
    const acme::EvpPkeyPtr key = LoadPrivateKey(ktDomain);
    GetPublicKey(key.get(), N, E);
    const acme::X509ReqPtr request(X509_REQ_new());
    if (!request)
        throw std::bad_alloc();
    {
        const acme::X509NamePtr name(X509_NAME_new());
        if (!name)
            throw std::bad_alloc();
        const std::string quoted = "\"CN=" + FDomainName + "\"";
        // The explicit length passes the UTF-8 bytes as given; loc -1 appends the entry and set 0
        // starts a new RDN.
        if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(FDomainName.data()), static_cast<int>(FDomainName.size()),
                -1, 0)
            != 1) {
            ERR_clear_error();
            RaiseError("Can't set domain name entry " + quoted);
        }
        if (X509_REQ_set_subject_name(request.get(), name.get()) != 1) {
            ERR_clear_error();
            RaiseError("Can't set domain name subject " + quoted);
        }
    }
    // A request without the names would only be refused at finalisation.
    const std::string alt_names = GetSubjectAltNames();
    // With no names the extension is left out, and the request carries the CN alone.
    if (!alt_names.empty() && !AddSubjectAltNames(request.get(), alt_names)) {
        ERR_clear_error();
        RaiseError("Can't set subject alternative names \"" + alt_names + "\"");
    }
    if (X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
        ERR_clear_error();
        RaiseError("Can't set CSR public key");
    }
    // X509_REQ_sign returns the signature's size, so only a value of zero or less means failure.
    if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        RaiseError("Can't sign the Certificat Signing Request");
    }
    return ToDER(request.get(), [](const X509_REQ* r, unsigned char** out) { return i2d_X509_REQ(r, out); });
}

// Reads the first PEM certificate from the text after converting it to the ANSI code page. It
// returns its common name as UTF-8 and its DER encoding. An empty text raises "Unable to load
// certificate" because no buffer is made.
void TYrnACME::ReadCertificate(const std::string& PEM, std::string& CommonName, TBytes& DER)
{
    const std::string bytes = platform::utf8_to_ansi(PEM);
    acme::BioPtr buffer;
    if (!bytes.empty())
        buffer.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!buffer)
        RaiseError("Unable to load certificate");
    const acme::X509Ptr certificate(PEM_read_bio_X509(buffer.get(), nullptr, nullptr, nullptr));
    // Cleared whether or not the read worked, since a failed read leaves entries in the queue.
    ERR_clear_error();
    if (!certificate)
        RaiseError("Invalid certificate");

    // Converted from whatever string type the certificate uses, so that a name
    // beyond ASCII compares equal to the domain name it was issued for.
    CommonName.clear();
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    // Only the first CN entry is read; without one CommonName stays empty.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        // The length is negative on failure. The buffer is owned at once so it is freed on every
        // path, including when it stays null.
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        const std::unique_ptr<unsigned char, OpensslBytesDeleter> owned(utf8);
        if (length > 0)
            CommonName.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    }
    DER = ToDER(certificate.get(), [](const X509* c, unsigned char** out) { return i2d_X509(c, out); });
}
