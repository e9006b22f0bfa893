// Signing requests checked by OpenSSL's own tool, and the certificate reading
// of revocation: first certificate of a chain, names beyond ASCII, failures.
#include "acme/csr.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Its own exception type lets failure_of catch only failures raised through the handler. Any other
// exception propagates out of the test.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure handler that turns each reported message into a Failed exception carrying that
// message.
const acme::FailHandler k_throw = [](const std::string& message) { throw Failed(message); };

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads an unencrypted PEM private key from the test data. It returns a null pointer if the file
// does not hold one, which is why callers assert on it.
PkeyPtr load_key(const std::string& name)
{
    const std::string pem = test::read_file(test::data_path(name));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Returns the message of the reported failure. "(no failure)" makes an expected-failure check fail
// with readable text when nothing is raised.
std::string failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Failed& e) {
        return e.what();
    }
    return "(no failure)";
}

// `openssl req -verify -text` on the DER request: its output and exit code.
std::pair<int, std::string> openssl_req(const acme::Bytes& der)
{
    test::TempDir dir;
    const auto file = dir.path() / "request.der";
    test::write_file(file, std::string(der.begin(), der.end()));
    // The path is single-quoted for the shell, and stderr is merged into the captured output along
    // with stdout.
    const std::string command = "openssl req -inform DER -in '" + file.string() + "' -noout -verify -text 2>&1";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> chunk {};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
        output.append(chunk.data(), n);
    // pclose gives the command's wait status, which is 0 on success. release keeps the unique_ptr
    // from closing the pipe a second time.
    const int status = pclose(pipe.release());
    return {status, output};
}

struct ReqFree {
    void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
};

// d2i_X509_REQ returns null on malformed DER, and the pointer then stays empty.
std::unique_ptr<X509_REQ, ReqFree> parse(const acme::Bytes& der)
{
    const unsigned char* in = der.data();
    return std::unique_ptr<X509_REQ, ReqFree>(d2i_X509_REQ(nullptr, &in, static_cast<long>(der.size())));
}

// Collects the DNS names of each subjectAltName extension in order. On the way it checks that each
// such extension is non-critical and holds only DNS entries. It returns empty when the request has
// no extensions.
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
            // The length is taken explicitly, because an ASN.1 string is not guaranteed to end at
            // a terminating zero.
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        }
        GENERAL_NAMES_free(general);
    }
    // X509_REQ_get_extensions returns a decoded copy, which the caller must free with its members.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return names;
}

// The length of the signature bit string in bytes equals the RSA modulus size: 256 for 2048 bits,
// 512 for 4096.
int signature_bytes(X509_REQ* request)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_REQ_get0_signature(request, &signature, nullptr);
    return ASN1_STRING_length(signature);
}

TEST(SubjectAltNamesTest, LinesAsTheyAre)
{
    struct Case {
        std::vector<std::string> lines;
        std::string text;
    };
    // Each line gets "DNS:" and the lines are joined by ", ". Leading spaces, duplicates, empty
    // lines and UTF-8 bytes are all kept as they are, and an empty list gives an empty text.
    const Case cases[] = {
        {{}, ""},
        {{"www.example.com"}, "DNS:www.example.com"},
        {{"a.example.com", "b.example.com"}, "DNS:a.example.com, DNS:b.example.com"},
        {{" a.example.com", "a.example.com", ""}, "DNS: a.example.com, DNS:a.example.com, DNS:"},
        {{"b\xC3\xBC.example"}, "DNS:b\xC3\xBC.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acme::subject_alt_names_text(c.lines), c.text);
}

TEST(CreateCsrTest, DomainAsCommonNameAndTheAlternativeNamesInOrder)
{
    const auto key = load_key("tls/key.pem");
    ASSERT_TRUE(key);
    // The names go in as b then a, and the request must keep that order rather than sort it.
    const auto der = acme::create_csr(key.get(), "relay.example.com",
        acme::subject_alt_names_text({"b.example.com", "a.example.com"}), k_throw);

    const auto [status, text] = openssl_req(der);
    EXPECT_EQ(status, 0) << text;
    // "verify OK" means the signature verifies against the public key that the request itself
    // carries.
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = relay.example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:b.example.com, DNS:a.example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;

    const auto request = parse(der);
    ASSERT_TRUE(request);
    // Version value 0 is the only PKCS#10 request version.
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    EXPECT_EQ(dns_names(request.get()), (std::vector<std::string> {"b.example.com", "a.example.com"}));
    EXPECT_EQ(signature_bytes(request.get()), 256);
    // The request carries the domain key's own public half.
    const PkeyPtr public_key(X509_REQ_get_pubkey(request.get()));
    // EVP_PKEY_eq compares the public parts, so this shows the request embeds the signing key.
    EXPECT_EQ(EVP_PKEY_eq(public_key.get(), key.get()), 1);
}

TEST(CreateCsrTest, WithoutAlternativeNamesTheRequestHasNoAttributes)
{
    const auto key = load_key("tls/bench_key.pem");
    ASSERT_TRUE(key);
    const auto der = acme::create_csr(key.get(), "relay.example.com", "", k_throw);
    const auto [status, text] = openssl_req(der);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;

    const auto request = parse(der);
    ASSERT_TRUE(request);
    // With an empty alternative-name text, no extension-request attribute is added at all.
    EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
    EXPECT_TRUE(dns_names(request.get()).empty());
    EXPECT_EQ(signature_bytes(request.get()), 512); // a 4096-bit key
}

TEST(CreateCsrTest, CommonNameInUtf8)
{
    const auto key = load_key("tls/key.pem");
    const auto der = acme::create_csr(key.get(), "Z\xC3\xBCrich", "", k_throw);
    const auto request = parse(der);
    ASSERT_TRUE(request);
    const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    // A non-ASCII common name must be encoded as a UTF8String.
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))), "Z\xC3\xBCrich");
}

TEST(CreateCsrTest, Failures)
{
    const auto key = load_key("tls/key.pem");
    const std::string long_name = std::string(61, 'a') + ".com"; // 65 characters, one past the bound
    EXPECT_EQ(failure_of([&] { acme::create_csr(key.get(), long_name, "", k_throw); }),
        "Can't set domain name entry \"CN=" + long_name + "\"");
    // Sixty characters plus ".com" make 64, the longest name that is accepted.
    EXPECT_NO_THROW(acme::create_csr(key.get(), std::string(60, 'a') + ".com", "", k_throw));

    // An empty line cannot become a name; the request is refused here rather
    // than sent without the names.
    const std::string with_empty = acme::subject_alt_names_text({"a.example.com", ""});
    EXPECT_EQ(failure_of([&] { acme::create_csr(key.get(), "relay.example.com", with_empty, k_throw); }),
        "Can't set subject alternative names \"DNS:a.example.com, DNS:\"");

    // An EC key is refused, so create_csr accepts RSA keys only.
    const PkeyPtr ec_key(EVP_EC_gen("P-256"));
    EXPECT_EQ(failure_of([&] { acme::create_csr(ec_key.get(), "relay.example.com", "", k_throw); }),
        "Can't assign RSA key for CSR");
}

// A self-signed certificate whose subject holds an organisation only.
std::string certificate_without_common_name()
{
    const auto key = load_key("tls/key.pem");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Yrn"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    return std::string(data, static_cast<std::size_t>(length));
}

// Skips anything before the first certificate marker, such as a key, parses that certificate and
// re-encodes it as DER for comparison.
acme::Bytes first_certificate_der(const std::string& pem)
{
    const std::size_t start = pem.find("-----BEGIN CERTIFICATE-----");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data() + start, static_cast<int>(pem.size() - start)), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    acme::Bytes der(out, out + length);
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
        {"certs/tool_chain/cert.pem", "relay.example.com"},
        {"certs/subject_org/cert.pem", "crm.example.com"},
        {"certs/utf8_names/cert.pem", "Z\xC3\xBCrich Relay"},
    };
    for (const auto& c : cases) {
        const std::string pem = test::read_file(test::data_path(c.fixture));
        // Every fixture also holds a private key, so read_certificate has to find the certificate
        // past it.
        ASSERT_NE(pem.find("PRIVATE KEY"), std::string::npos) << c.fixture;
        const auto info = acme::read_certificate(pem, k_throw);
        EXPECT_EQ(info.common_name, c.common_name) << c.fixture;
        EXPECT_EQ(info.der, first_certificate_der(pem)) << c.fixture;
    }
    // A subject without a common name yields an empty name, not a failure.
    EXPECT_EQ(acme::read_certificate(certificate_without_common_name(), k_throw).common_name, "");
}

TEST(ReadCertificateTest, Failures)
{
    // Empty input fails at loading. PEM holding only a key, and text that is not PEM at all, both
    // fail as invalid.
    EXPECT_EQ(failure_of([] { acme::read_certificate("", k_throw); }), "Unable to load certificate");
    const std::string key_only = test::read_file(test::data_path("tls/key.pem"));
    EXPECT_EQ(failure_of([&] { acme::read_certificate(key_only, k_throw); }), "Invalid certificate");
    EXPECT_EQ(failure_of([] { acme::read_certificate("not a certificate", k_throw); }), "Invalid certificate");
}

} // namespace
