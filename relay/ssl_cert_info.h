// The start-up check of the server certificate: dates and names read from
// "cert.pem" in the service folder.
#pragma once

#include "platform/os/datetime.h"

#include <cstdint>
#include <functional>
#include <string>

struct TSSLCertInfo {
    TDateTime ValidFrom = 0;
    TDateTime ValidTo = 0;
    std::string CommonName;
    std::string Issuer;
};

// UTCTime "YYMMDDHHMMSSZ" (13 characters) takes its century from current_year;
// any other text loses its last character and is read as YYYYMMDDHHMMSS.
// The time stays as written (UTC). Raises EConvertError when it does not convert.
TDateTime ASN1TimeToDateTime(const std::string& text, int current_year);
// Uses the current local year.
TDateTime ASN1TimeToDateTime(const std::string& text);

// Event type the reader logs its failures with.
inline constexpr std::uint32_t k_cert_info_error_event = 1;

// Reads <document_folder>cert.pem (the folder ends with a delimiter) into info,
// in place, without clearing it first. A file without a private key (opened
// with an empty password) or without a certificate logs the library's error
// text through log(text, 1) and leaves info as it was. An EConvertError from a
// time text is not caught: the fields set before it keep their values.
void ReadCertificateInfo(const std::string& document_folder, TSSLCertInfo& info,
    const std::function<void(const std::string&, std::uint32_t)>& log);
