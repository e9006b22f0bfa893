// The pair that Save writes: a private key in front of a certificate chain.
// The relay cannot start TLS when the key is not the certificate's.
#pragma once

#include "platform/ssl/openssl_kit.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct TFirstCertificate {
    platform::ssl::X509Ptr Certificate;
    // The subject as one line, RFC 2253 style ("CN=relay.example.com").
    std::string Subject;
};

// The first certificate of a PEM text (UTF-8); nothing when it holds none
// that can be read.
std::optional<TFirstCertificate> FirstCertificate(std::string_view Text);

// The first private key block of a PEM text, headers and bytes, to know the
// same key text again; empty when there is none.
std::string PrivateKeyBlock(std::string_view Text);

// The first private key of a PEM text (UTF-8). AskPassword is called only for
// an encrypted key: the password, or nothing to give up. Nothing when no key
// opens. An exception of AskPassword passes through once OpenSSL has returned.
platform::ssl::PkeyPtr ReadPrivateKey(
    std::string_view Text, const std::function<std::optional<std::string>()>& AskPassword);

// The public half of a key alone.
platform::ssl::PkeyPtr PublicPart(EVP_PKEY* Key);

// Whether the key's public half is the certificate's public key.
bool KeyMatchesCertificate(EVP_PKEY* Key, X509* Certificate);
