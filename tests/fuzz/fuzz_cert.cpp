// Fuzzes the certificate reader: the bytes as "cert.pem" read at start-up,
// as DER wrapped in a PEM block, and as DER straight into the XML export.
#include "platform/ck/ck_asn1.h"
#include "platform/ck/yrnckat.h"
#include "platform/os/datetime.h"
#include "relay/ssl_cert_info.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// A folder of its own per process, removed at exit.
struct ScratchFolder {
    std::string path;
    ScratchFolder()
    {
        char name[] = "/tmp/fuzz_cert_XXXXXX";
        if (!::mkdtemp(name))
            std::abort();
        path = std::string(name) + "/";
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::string& folder()
{
    static const ScratchFolder scratch;
    return scratch.path;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64_lines(const std::string& der)
{
    std::string out;
    for (std::size_t at = 0; at < der.size(); at += 48) {
        unsigned char line[80];
        const std::size_t n = std::min<std::size_t>(48, der.size() - at);
        int written = EVP_EncodeBlock(
            line, reinterpret_cast<const unsigned char*>(der.data() + at), static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written));
        out += '\n';
    }
    return out;
}

// A small key so that the reader gets past its private-key test to the certificate.
constexpr const char* k_key_block = "-----BEGIN PRIVATE KEY-----\n"
                                    "MC4CAQAwBQYDK2VwBCIEIHFIiwH3/EIMe5BCKzUhMYbiD8Ne9ZAfo0La7Tuk3gwR\n"
                                    "-----END PRIVATE KEY-----\n";

void read_certificate_file(const std::string& text)
{
    write_file(folder() + "cert.pem", text);
    TSSLCertInfo info;
    try {
        ReadCertificateInfo(folder(), info, [](const std::string&, std::uint32_t) {});
    } catch (const EConvertError&) {
        // A time text that does not convert reaches the worker by design.
    }
}

// The reader's walk over an export, with the same paths and index variables.
void walk_xml(const std::string& xml_text)
{
    CkXmlPtr xml(CkXml_Create());
    CkXml_LoadXml(xml.get(), xml_text.c_str());
    int outer = CkXml_NumChildrenHavingTag(xml.get(), "sequence");
    for (int i = 0; i < outer && i < 64; ++i) {
        CkXml_putI(xml.get(), i);
        int inner = CkXml_NumChildrenHavingTag(xml.get(), "sequence[i]|sequence");
        for (int j = 0; j < inner && j < 64; ++j) {
            CkXml_putJ(xml.get(), j);
            int sets = CkXml_NumChildrenHavingTag(xml.get(), "sequence[i]|sequence[j]|set");
            for (int k = 0; k < sets && k < 64; ++k) {
                CkXml_putK(xml.get(), k);
                (void)CkXml__getChildContent(xml.get(), "sequence[i]|sequence[j]|set[k]|sequence|oid");
                (void)CkXml__getChildContent(xml.get(), "sequence[i]|sequence[j]|set[k]|sequence|printable");
            }
            int times = CkXml_NumChildrenHavingTag(xml.get(), "sequence[i]|sequence[j]|utctime");
            for (int k = 0; k < times && k < 64; ++k) {
                CkXml_putK(xml.get(), k);
                try {
                    (void)ASN1TimeToDateTime(
                        CkXml__getChildContent(xml.get(), "sequence[i]|sequence[j]|utctime[k]"), 2026);
                } catch (const EConvertError&) {
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        read_certificate_file(bytes);
        break;
    case 1:
        read_certificate_file(std::string(k_key_block) + "-----BEGIN CERTIFICATE-----\n" + base64_lines(bytes)
            + "-----END CERTIFICATE-----\n");
        break;
    default: {
        std::string error;
        auto xml = ck::der_to_xml(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error);
        if (xml)
            walk_xml(*xml);
        else if (error.empty())
            std::abort();
        walk_xml(bytes);
        break;
    }
    }
    return 0;
}
