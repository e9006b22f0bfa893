// The start-up check of the server certificate: dates and names read from
// "cert.pem" in the service folder.
#include "relay/ssl_cert_info.h"

#include "platform/ck/yrnckat.h"
#include "util/text.h"

#include <string_view>

namespace {

// A field of the time text as a decimal integer; a missing or non-digit
// character does not convert.
int time_field(const std::string& text, std::size_t pos, std::size_t length)
{
    const std::string field = pos < text.size() ? text.substr(pos, length) : std::string();
    if (field.empty()) {
        throw EConvertError("'' is not a valid integer value");
    }
    int value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            throw EConvertError("'" + field + "' is not a valid integer value");
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Length in UTF-16 units, as the text's own string type counts it.
std::size_t utf16_length(const std::string& text)
{
    std::size_t units = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        units += (b & 0xC0) == 0x80 ? 0 : (b >= 0xF0 ? 2 : 1);
    }
    return units;
}

// The text without its last character (all bytes of it).
std::string drop_last_character(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end > 0 ? end - 1 : 0);
}

std::string text_of(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

TDateTime ASN1TimeToDateTime(const std::string& text, int current_year)
{
    std::string digits = drop_last_character(text);
    if (utf16_length(text) == 13) {
        // The century comes from today's date, whatever the two year digits say.
        const std::string year = std::to_string(current_year);
        digits = (year.size() >= 2 ? year.substr(0, 2) : year) + digits;
    }
    return EncodeDateTime(time_field(digits, 0, 4), time_field(digits, 4, 2), time_field(digits, 6, 2),
        time_field(digits, 8, 2), time_field(digits, 10, 2), time_field(digits, 12, 2), 0);
}

TDateTime ASN1TimeToDateTime(const std::string& text)
{
    return ASN1TimeToDateTime(text, current_local_year());
}

void ReadCertificateInfo(const std::string& document_folder, TSSLCertInfo& info,
    const std::function<void(const std::string&, std::uint32_t)>& log)
{
    const std::string file = document_folder + "cert.pem";
    const CkPemPtr pem(CkPem_Create());
    // The load's own result says nothing the key and certificate look-ups do not.
    CkPem_LoadPemFile(pem.get(), file.c_str(), "");

    // The enrolment tool writes the domain key before the chain: without a
    // key this is not a file the tool wrote.
    {
        const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 0));
        if (!CkPem_getLastMethodSuccess(pem.get())) {
            log(text_of(CkPem__lastErrorText(pem.get())), k_cert_info_error_event);
            return;
        }
    }

    std::string xml_text;
    {
        const CkCertPtr cert(CkPem_GetCert(pem.get(), 0));
        if (!CkPem_getLastMethodSuccess(pem.get())) {
            log(text_of(CkPem__lastErrorText(pem.get())), k_cert_info_error_event);
            return;
        }
        xml_text = text_of(CkCert__exportCertXml(cert.get()));
    }

    const CkXmlPtr xml(CkXml_Create());
    CkXml_LoadXml(xml.get(), xml_text.c_str());

    const int sequences = CkXml_NumChildrenHavingTag(xml.get(), "sequence");
    for (int i = 0; i < sequences; ++i) {
        CkXml_putI(xml.get(), i);
        const int items = CkXml_NumChildrenHavingTag(xml.get(), "sequence[i]|sequence");
        for (int j = 0; j < items; ++j) {
            CkXml_putJ(xml.get(), j);
            const int sets = CkXml_NumChildrenHavingTag(xml.get(), "sequence[i]|sequence[j]|set");
            for (int k = 0; k < sets; ++k) {
                CkXml_putK(xml.get(), k);
                const std::string oid = text_of(
                    CkXml__getChildContent(xml.get(), "sequence[i]|sequence[j]|set[k]|sequence|oid"));
                const std::string value = text_of(
                    CkXml__getChildContent(xml.get(), "sequence[i]|sequence[j]|set[k]|sequence|printable"));
                const std::string_view type = util::trim_blanks(oid);
                if (type == "2.5.4.3") {
                    if (util::trim_blanks(info.CommonName).empty()) {
                        info.CommonName = value;
                    } else {
                        info.CommonName += " " + value;
                    }
                } else if (type == "2.5.4.10") {
                    info.Issuer = value;
                }
            }
            const int times = CkXml_NumChildrenHavingTag(xml.get(), "sequence[i]|sequence[j]|utctime");
            for (int k = 0; k < times; ++k) {
                CkXml_putK(xml.get(), k);
                const std::string text
                    = text_of(CkXml__getChildContent(xml.get(), "sequence[i]|sequence[j]|utctime[k]"));
                if (k == 0) {
                    info.ValidFrom = ASN1TimeToDateTime(text);
                } else {
                    info.ValidTo = ASN1TimeToDateTime(text);
                }
            }
        }
    }
}
