// Signing requests checked by OpenSSL's own tool, and the certificate reading
// of revocation: first certificate of a chain, names beyond ASCII, failures.
#include "acme/yrn_acme.h"

#include "support/expect_throw.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Deleter for PkeyPtr, so every key loaded or taken from a request is released with EVP_PKEY_free
// when the pointer goes out of scope.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a PEM fixture and parses its private key with no passphrase callback; the result is a null
// PkeyPtr if the text holds no readable key.
PkeyPtr load_key(const std::string& name)
{
    const std::string pem = test::read_file(test::data_path(name));
    // The BIO reads straight from pem's buffer, so pem has to outlive bio; both are locals here
    // and are destroyed in reverse order.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Runs the action and returns the EACMEError message it threw, or "(no failure)", so a call that
// does not throw shows up as an unequal string rather than a crash.
std::string failure_of(const std::function<void()>& action)
{
    const auto e = test::thrown<EACMEError>(action);
    return e ? e->what() : "(no failure)";
}

// `openssl req -verify -text` on the DER request: its output and exit code.
std::pair<int, std::string> openssl_req(const TBytes& der)
{
    // The temporary directory lives until the function returns, so the file still exists while
    // openssl reads it.
    test::TempDir dir;
    const auto file = dir.path() / "request.der";
    test::write_file(file, std::string(der.begin(), der.end()));
    const std::string command
        = "openssl req -inform DER -in '" + file.string() + "' -noout -verify -text 2>&1";
    // The command merges stderr into stdout, so every message openssl prints is captured; the loop
    // reads until fread returns 0 at end of output.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> chunk {};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
        output.append(chunk.data(), n);
    // release() hands the stream to this pclose so the unique_ptr does not close it a second time;
    // the wait status is 0 only when openssl exits with 0.
    const int status = pclose(pipe.release());
    return { status, output };
}

struct ReqFree {
    void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
};

// d2i_X509_REQ advances the local pointer rather than der itself, and gives null on malformed DER,
// which the tests check with ASSERT_TRUE.
std::unique_ptr<X509_REQ, ReqFree> parse(const TBytes& der)
{
    const unsigned char* in = der.data();
    return std::unique_ptr<X509_REQ, ReqFree>(d2i_X509_REQ(nullptr, &in, static_cast<long>(der.size())));
}

// Gathers the DNS names of every subjectAltName extension in encoded order, checking along the way
// that each extension is non-critical and each entry is a DNS name; it is empty when the request
// carries no extensions.
std::vector<std::string> dns_names(X509_REQ* request)
{
    std::vector<std::string> names;
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    if (!extensions)
        return names;
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name)
            continue;
        EXPECT_FALSE(X509_EXTENSION_get_critical(extension));
        auto* general = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
        for (int j = 0; j < sk_GENERAL_NAME_num(general); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, j);
            EXPECT_EQ(name->type, GEN_DNS);
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        }
        GENERAL_NAMES_free(general);
    }
    // The extension stack returned by X509_REQ_get_extensions belongs to the caller and is freed
    // together with its elements.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return names;
}

// Length in bytes of the request's signature; for RSA it equals the modulus size, e.g. 2048 bits
// gives 256.
int signature_bytes(X509_REQ* request)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_REQ_get0_signature(request, &signature, nullptr);
    return ASN1_STRING_length(signature);
}

// A component holding a domain key of the fixtures and the names.
struct Csr {
    // Setters run in the constructor, so make() can be called straight away; make() throws away
    // the N and E that CreateCSR fills.
    TYrnACME acme;
    Csr(const std::string& key, const std::string& domain, const TStrings& alt_names = {})
    {
        acme.SetDomainKey(TextToLines(test::read_file(test::data_path(key))));
        acme.SetDomainName(domain);
        acme.SetSubjectAltNames(alt_names);
    }
    TBytes make()
    {
        TBytes n, e;
        return acme.CreateCSR(n, e);
    }
};

// SetSubjectAltNames prefixes each line with "DNS:" and joins with ", ", without trimming or
// dropping lines: " a.example.com" keeps its space and "" becomes a bare "DNS:".
TEST(SubjectAltNamesTest, LinesAsTheyAre)
{
    struct Case {
        TStrings lines;
        std::string text;
    };
    const Case cases[] = {
        { {}, "" },
        { { "www.example.com" }, "DNS:www.example.com" },
        { { "a.example.com", "b.example.com" }, "DNS:a.example.com, DNS:b.example.com" },
        { { " a.example.com", "a.example.com", "" }, "DNS: a.example.com, DNS:a.example.com, DNS:" },
        { { "b\xC3\xBC.example" }, "DNS:b\xC3\xBC.example" },
    };
    for (const auto& c : cases) {
        TYrnACME acme;
        acme.SetSubjectAltNames(c.lines);
        EXPECT_EQ(acme.GetSubjectAltNames(), c.text);
    }
}

TEST(CreateCsrTest, DomainAsCommonNameAndTheAlternativeNamesInOrder)
{
    Csr csr("tls/key.pem", "relay.example.com", { "b.example.com", "a.example.com" });
    TBytes n, e;
    const TBytes der = csr.acme.CreateCSR(n, e);

    const auto [status, text] = openssl_req(der);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = relay.example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:b.example.com, DNS:a.example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;

    const auto request = parse(der);
    ASSERT_TRUE(request);
    // Version value 0 is the only version defined for PKCS#10 requests.
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    // The domain name is the common name only, not among the alternative names.
    EXPECT_EQ(dns_names(request.get()), (std::vector<std::string> { "b.example.com", "a.example.com" }));
    EXPECT_EQ(signature_bytes(request.get()), 256);
    // The request carries the domain key's public half, which N and E hold too.
    const PkeyPtr key = load_key("tls/key.pem");
    const PkeyPtr public_key(X509_REQ_get_pubkey(request.get()));
    EXPECT_EQ(EVP_PKEY_eq(public_key.get(), key.get()), 1);
    // A 2048-bit modulus is 256 bytes, and E is the exponent 65537, which is 0x01 0x00 0x01.
    EXPECT_EQ(n.size(), 256u);
    EXPECT_EQ(e, (TBytes { 0x01, 0x00, 0x01 }));
}

TEST(CreateCsrTest, WithoutAlternativeNamesTheRequestHasNoAttributes)
{
    const TBytes der = Csr("tls/bench_key.pem", "relay.example.com").make();
    const auto [status, text] = openssl_req(der);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;

    const auto request = parse(der);
    ASSERT_TRUE(request);
    // Without alternative names there is no extension-request attribute at all, not an empty one.
    EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
    EXPECT_TRUE(dns_names(request.get()).empty());
    EXPECT_EQ(signature_bytes(request.get()), 512); // a 4096-bit key
}

TEST(CreateCsrTest, CommonNameInUtf8)
{
    const auto request = parse(Csr("tls/key.pem", "Z\xC3\xBCrich").make());
    ASSERT_TRUE(request);
    const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    // A common name with non-ASCII bytes must be stored as UTF8String for the bytes to come back
    // unchanged.
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))), "Z\xC3\xBCrich");
}

TEST(CreateCsrTest, Failures)
{
    const std::string long_name = std::string(61, 'a') + ".com"; // 65 characters, one past the bound
    EXPECT_EQ(failure_of([&] { Csr("tls/key.pem", long_name).make(); }),
        "Can't set domain name entry \"CN=" + long_name + "\"");
    // 60 + ".com" is 64 characters, the largest common name accepted, which pins the bound
    // exactly.
    EXPECT_NO_THROW(Csr("tls/key.pem", std::string(60, 'a') + ".com").make());

    // An empty line cannot become a name; the request is refused here rather
    // than sent without the names.
    EXPECT_EQ(failure_of([] {
        Csr("tls/key.pem", "relay.example.com", { "a.example.com", "" }).make();
    }),
        "Can't set subject alternative names \"DNS:a.example.com, DNS:\"");

    // A fixture that loads but is not a usable domain key gives a different message from having no
    // key set, as the next case shows.
    EXPECT_EQ(
        failure_of([] { Csr("tls/root_ca.pem", "relay.example.com").make(); }), "Invalid Domain private key");
    EXPECT_EQ(failure_of([] {
        TYrnACME acme;
        acme.SetDomainName("relay.example.com");
        TBytes n, e;
        acme.CreateCSR(n, e);
    }),
        "Unabled to load Domain private key");
}

// A self-signed certificate whose subject holds an organisation only.
std::string certificate_without_common_name()
{
    // The certificate is self-signed because its issuer is set to its own subject; it is valid for
    // one hour from now.
    const auto key = load_key("tls/key.pem");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 makes OpenSSL measure "Yrn" up to its terminator.
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Yrn"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The pointer refers into the BIO's own buffer, so the bytes are copied into the string before
    // the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Builds the expected value for ReadCertificate: it skips whatever precedes the first certificate
// block (the private key in the fixtures) and re-encodes only that first certificate as DER.
TBytes first_certificate_der(const std::string& pem)
{
    const std::size_t start = pem.find("-----BEGIN CERTIFICATE-----");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data() + start, static_cast<int>(pem.size() - start)), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    unsigned char* out = nullptr;
    // With out set to null, i2d_X509 allocates the buffer itself, which must then be released with
    // OPENSSL_free.
    const int length = i2d_X509(cert.get(), &out);
    TBytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

TEST(ReadCertificateTest, FirstCertificateAfterTheKey)
{
    struct Case {
        std::string fixture;
        std::string common_name;
    };
    const Case cases[] = {
        { "certs/tool_chain/cert.pem", "relay.example.com" },
        { "certs/subject_org/cert.pem", "crm.example.com" },
        { "certs/utf8_names/cert.pem", "Z\xC3\xBCrich Relay" },
    };
    for (const auto& c : cases) {
        const std::string pem = test::read_file(test::data_path(c.fixture));
        // Each fixture starts with a private key, so the case proves that ReadCertificate skips it
        // and takes the certificate after it.
        ASSERT_NE(pem.find("PRIVATE KEY"), std::string::npos) << c.fixture;
        TYrnACME acme;
        // Preset to "stale" so the test proves ReadCertificate overwrites the output rather than
        // leaving it as it was.
        std::string common_name = "stale";
        TBytes der;
        acme.ReadCertificate(pem, common_name, der);
        EXPECT_EQ(common_name, c.common_name) << c.fixture;
        EXPECT_EQ(der, first_certificate_der(pem)) << c.fixture;
    }
    TYrnACME acme;
    std::string common_name = "stale";
    TBytes der;
    // A subject with no CN gives an empty common name, yet the certificate's DER is still
    // returned.
    acme.ReadCertificate(certificate_without_common_name(), common_name, der);
    EXPECT_EQ(common_name, "");
    EXPECT_FALSE(der.empty());
}

TEST(ReadCertificateTest, Failures)
{
    const auto read = [](const std::string& pem) {
        return failure_of([&] {
            TYrnACME acme;
            std::string common_name;
            TBytes der;
            acme.ReadCertificate(pem, common_name, der);
        });
    };
    // Empty input fails at loading, while text that is not a certificate, including a valid key,
    // fails as an invalid certificate.
    EXPECT_EQ(read(""), "Unable to load certificate");
    EXPECT_EQ(read(test::read_file(test::data_path("tls/key.pem"))), "Invalid certificate");
    EXPECT_EQ(read("not a certificate"), "Invalid certificate");
}

} // namespace
