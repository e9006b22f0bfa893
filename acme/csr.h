// The X.509 half of the ACME client: the certificate signing request sent at
// finalisation, and the reading of the certificate that is to be revoked.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace acme {

using Bytes = std::vector<std::uint8_t>;

// Reports a failure with the component's message and does not return
// (the component's RaiseError).
using FailHandler = std::function<void(const std::string& message)>;

// "DNS:" + each line, joined by ", ", in list order; the lines are taken as
// they are (UTF-8), the domain name is not added.
std::string subject_alt_names_text(const std::vector<std::string>& lines);

// The DER form of a PKCS#10 request: the domain name as the only common name,
// the alternative name text as a subjectAltName extension request when it is
// not empty, signed with SHA-256 by the RSA domain key.
Bytes create_csr(EVP_PKEY* domain_key, const std::string& domain_name, const std::string& alt_names,
    const FailHandler& fail);

struct CertificateInfo {
    std::string common_name; // UTF-8; empty when the subject has none
    Bytes der;
};

// The first certificate of a PEM text (other PEM blocks before it, such as a
// private key, are passed over).
CertificateInfo read_certificate(const std::string& pem_text, const FailHandler& fail);

} // namespace acme
