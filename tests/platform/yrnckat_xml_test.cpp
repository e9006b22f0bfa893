// Certificate export as XML (the DER walk) and the XML object's path queries.
#include "platform/ck/yrnckat.h"

#include "platform/ck/ck_asn1.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

std::string export_first_cert(const std::string& folder)
{
    const CkPemPtr pem(CkPem_Create());
    CkPem_LoadPemFile(pem.get(), test::data_path("certs/" + folder + "/cert.pem").c_str(), "");
    const CkCertPtr cert(CkPem_GetCert(pem.get(), 0));
    const char* xml = CkCert__exportCertXml(cert.get());
    EXPECT_TRUE(CkCert_getLastMethodSuccess(cert.get())) << folder;
    return xml != nullptr ? xml : "";
}

CkXmlPtr load_xml(const std::string& text)
{
    CkXmlPtr xml(CkXml_Create());
    EXPECT_TRUE(CkXml_LoadXml(xml.get(), text.c_str()));
    return xml;
}

std::string content(const CkXmlPtr& xml, const char* path)
{
    return CkXml__getChildContent(xml.get(), path);
}

std::optional<std::string> der_xml(const std::vector<unsigned char>& der, std::string* error = nullptr)
{
    std::string why;
    std::optional<std::string> xml = ck::der_to_xml(der.data(), der.size(), why);
    EXPECT_EQ(xml.has_value(), why.empty());
    if (error != nullptr) {
        *error = why;
    }
    return xml;
}

TEST(CertXmlTest, CertificateStructureAsTheCheckWalksIt)
{
    const CkXmlPtr xml = load_xml(export_first_cert("tool_chain"));
    // The certificate: to-be-signed part and signature algorithm, then the signature.
    EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "sequence"), 2);
    EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "bits"), 1);
    // Signature algorithm, issuer, validity, subject, public key.
    EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "sequence[0]|sequence"), 5);
    EXPECT_EQ(content(xml, "sequence[0]|int"), "1001");
    EXPECT_EQ(content(xml, "sequence[0]|contextSpecific|int"), "02");
    EXPECT_EQ(content(xml, "sequence[0]|sequence[0]|oid"), "1.2.840.113549.1.1.11");
    EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "sequence[0]|sequence[1]|set"), 3);
    EXPECT_EQ(content(xml, "sequence[0]|sequence[1]|set[1]|sequence|oid"), "2.5.4.10");
    EXPECT_EQ(content(xml, "sequence[0]|sequence[1]|set[1]|sequence|printable"), "Yrn Test CA");
    EXPECT_EQ(content(xml, "sequence[0]|sequence[1]|set[2]|sequence|printable"), "Yrn Test Issuing CA R1");
    EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "sequence[0]|sequence[2]|utctime"), 2);
    EXPECT_EQ(content(xml, "sequence[0]|sequence[2]|utctime[0]"), "250101120000Z");
    EXPECT_EQ(content(xml, "sequence[0]|sequence[2]|utctime[1]"), "491231235959Z");
    EXPECT_EQ(content(xml, "sequence[0]|sequence[3]|set|sequence|printable"), "relay.example.com");
    EXPECT_EQ(content(xml, "sequence[0]|sequence[4]|sequence|oid"), "1.2.840.113549.1.1.1");
    // Extensions stay inside their context tag, out of the walk's way.
    EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "sequence[0]|contextSpecific[1]|sequence|sequence"), 6);
}

TEST(CertXmlTest, OtherTimeAndStringTypes)
{
    const CkXmlPtr generalized = load_xml(export_first_cert("generalized"));
    EXPECT_EQ(CkXml_NumChildrenHavingTag(generalized.get(), "sequence[0]|sequence[2]|utctime"), 1);
    EXPECT_EQ(content(generalized, "sequence[0]|sequence[2]|utctime"), "250101120000Z");
    EXPECT_EQ(content(generalized, "sequence[0]|sequence[2]|generalizedtime"), "20600101120000Z");

    const CkXmlPtr utf8 = load_xml(export_first_cert("utf8_names"));
    EXPECT_EQ(content(utf8, "sequence[0]|sequence[3]|set|sequence|oid"), "2.5.4.3");
    EXPECT_EQ(content(utf8, "sequence[0]|sequence[3]|set|sequence|utf8"), "Z\xC3\xBCrich Relay");
    EXPECT_EQ(content(utf8, "sequence[0]|sequence[3]|set|sequence|printable"), "");
}

TEST(DerXmlTest, ItemTypesAndContents)
{
    // SEQUENCE of one item of each kind the walk names.
    // clang-format off
    const std::vector<unsigned char> items = {
        0x01, 0x01, 0xFF,                                      // BOOLEAN TRUE
        0x02, 0x02, 0x00, 0x80,                                // INTEGER 128
        0x05, 0x00,                                            // NULL
        0x06, 0x03, 0x2A, 0x86, 0x48,                          // OID 1.2.840
        0x06, 0x03, 0x88, 0x37, 0x03,                          // OID 2.999.3
        // OID 2.25.<2^128 - 1>: a UUID-based identifier.
        0x06, 0x14, 0x69, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
        0x13, 0x05, 'a', '<', 'b', '&', 'c',                   // PrintableString
        0x0C, 0x03, 0xC3, 0xBC, 0xFF,                          // UTF8String "ü" + a stray byte
        0x1E, 0x04, 0x03, 0xA9, 0xD8, 0x3D,                    // BMPString "Ω" + a lone surrogate
        0x16, 0x02, 0xE9, 0x01,                                // IA5String, Latin-1 byte and a control
        0x03, 0x03, 0x04, 0xAB, 0xC0,                          // BIT STRING, 4 unused bits
        0x04, 0x02, 0x30, 0x00,                                // OCTET STRING holding DER
        0xA3, 0x03, 0x02, 0x01, 0x05,                          // [3] { INTEGER 5 }
        0x80, 0x01, 0xAB,                                      // [0] primitive
        0x41, 0x00,                                            // [APPLICATION 1]
        0x9F, 0x81, 0x00, 0x01, 0x00,                          // [128] primitive, high tag number
        0x1C, 0x04, 0x00, 0x01, 0xF6, 0x00,                    // UniversalString U+1F600
        0x17, 0x0D, '2', '5', '0', '1', '0', '1', '1', '2', '0', '0', '0', '0', 'Z',
    };
    // clang-format on
    std::vector<unsigned char> der = { 0x30, 0x81, static_cast<unsigned char>(items.size()) };
    der.insert(der.end(), items.begin(), items.end());
    const std::optional<std::string> text = der_xml(der);
    ASSERT_TRUE(text);

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text->c_str()));
    const pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "sequence");
    struct Expected {
        const char* name;
        const char* text;
        const char* attribute;
        const char* attribute_value;
    };
    const Expected expected[] = {
        { "bool", "FF", nullptr, nullptr },
        { "int", "0080", nullptr, nullptr },
        { "null", "", nullptr, nullptr },
        { "oid", "1.2.840", nullptr, nullptr },
        { "oid", "2.999.3", nullptr, nullptr },
        { "oid", "2.25.340282366920938463463374607431768211455", nullptr, nullptr },
        { "printable", "a<b&c", nullptr, nullptr },
        { "utf8", "\xC3\xBC\xEF\xBF\xBD", nullptr, nullptr },
        { "bmp", "\xCE\xA9\xEF\xBF\xBD", nullptr, nullptr },
        { "ia5", "\xC3\xA9\x01", nullptr, nullptr },
        { "bits", "ABC0", "unused", "4" },
        { "octets", "3000", nullptr, nullptr },
        { "contextSpecific", "", "tag", "3" },
        { "contextSpecific", "AB", "tag", "0" },
        { "application", "", "tag", "1" },
        { "contextSpecific", "00", "tag", "128" },
        { "universalstring", "\xF0\x9F\x98\x80", nullptr, nullptr },
        { "utctime", "250101120000Z", nullptr, nullptr },
    };
    pugi::xml_node node = root.first_child();
    for (const Expected& e : expected) {
        ASSERT_TRUE(node) << e.name;
        EXPECT_STREQ(node.name(), e.name);
        EXPECT_STREQ(node.child_value(), e.text) << e.name;
        if (e.attribute != nullptr) {
            EXPECT_STREQ(node.attribute(e.attribute).value(), e.attribute_value) << e.name;
        }
        node = node.next_sibling();
    }
    EXPECT_FALSE(node);
    EXPECT_STREQ(root.child("contextSpecific").child_value("int"), "05");
}

std::vector<unsigned char> nested_sequences(int levels)
{
    std::vector<unsigned char> der;
    for (int n = 0; n < levels; ++n) {
        der.insert(der.begin(), { 0x30, 0x81, static_cast<unsigned char>(der.size()) });
    }
    return der;
}

TEST(DerXmlTest, MalformedDerIsRejected)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> der;
    };
    const Case cases[] = {
        { "empty", {} },
        { "no length", { 0x30 } },
        { "content past the end", { 0x30, 0x05, 0x05, 0x00 } },
        { "inner item past its parent", { 0x30, 0x02, 0x04, 0x05, 0x00, 0x00, 0x00 } },
        { "indefinite length", { 0x30, 0x80, 0x05, 0x00, 0x00, 0x00 } },
        { "length of nine bytes", { 0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0 } },
        { "huge length", { 0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 } },
        { "bytes after the outer item", { 0x30, 0x00, 0x00 } },
        { "unterminated high tag", { 0x1F, 0x81 } },
        { "truncated OID", { 0x06, 0x02, 0x2A, 0x86 } },
        { "OID arc not minimal", { 0x06, 0x03, 0x2A, 0x80, 0x01 } },
        { "empty OID", { 0x06, 0x00 } },
        { "bit string without unused count", { 0x03, 0x00 } },
        { "bit string with 8 unused bits", { 0x03, 0x02, 0x08, 0x00 } },
        { "odd BMPString", { 0x1E, 0x01, 0x41 } },
        { "nested 65 levels", nested_sequences(65) },
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(der_xml(c.der, &error)) << c.what;
        EXPECT_EQ(error.rfind("malformed DER: ", 0), 0U) << c.what << ": " << error;
    }
    EXPECT_TRUE(der_xml(nested_sequences(64)));
}

TEST(XmlTest, PathQueries)
{
    const CkXmlPtr xml = load_xml(R"(<root>
  <a><b>1</b><b>2</b><c>x &lt;&amp;&gt; y</c></a>
  <a><b>3</b><d>  </d><e>line&#13;
end</e></a>
  <f/>
</root>)");
    struct CountCase {
        int i;
        const char* path;
        int expected;
    };
    const CountCase counts[] = {
        { 0, "a", 2 },
        { 0, "f", 1 },
        { 0, "g", 0 },
        { 0, "a|b", 2 },
        { 0, "a[1]|b", 1 },
        { 1, "a[i]|b", 1 },
        { 0, "a[i]|b", 2 },
        { 0, "a[2]|b", 0 },
        { -1, "a[i]|b", 0 },
        { 0, "a|c", 1 },
        { 0, "a|b|x", 0 },
        { 0, "a[x]|b", 0 },
        { 0, "", 0 },
        { 0, "a||b", 0 },
        { 0, "a[", 0 },
    };
    for (const CountCase& c : counts) {
        CkXml_putI(xml.get(), c.i);
        EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), c.path), c.expected) << c.path << " i=" << c.i;
    }
    struct ContentCase {
        int j, k;
        const char* path;
        const char* expected;
    };
    const ContentCase contents[] = {
        { 0, 0, "a|b", "1" },
        { 0, 0, "a[0]|b[1]", "2" },
        { 1, 0, "a[j]|b[k]", "3" },
        { 0, 1, "a[j]|b[k]", "2" },
        { 0, 0, "a|c", "x <&> y" },
        { 0, 0, "a[1]|d", "  " },
        { 0, 0, "a[1]|e", "line\r\nend" },
        { 0, 0, "a[0]|d", "" },
        { 0, 0, "f", "" },
        { 0, 0, "a[5]|b", "" },
        { 0, 0, "", "" },
    };
    for (const ContentCase& c : contents) {
        CkXml_putJ(xml.get(), c.j);
        CkXml_putK(xml.get(), c.k);
        EXPECT_STREQ(CkXml__getChildContent(xml.get(), c.path), c.expected) << c.path;
    }
}

TEST(XmlTest, FailedLoadFindsNothing)
{
    const CkXmlPtr xml = load_xml("<r><a>1</a></r>");
    for (const char* bad : { "", "not xml", "<r><a></r>", "<!-- only a comment -->" }) {
        EXPECT_FALSE(CkXml_LoadXml(xml.get(), bad)) << bad;
        EXPECT_EQ(CkXml_NumChildrenHavingTag(xml.get(), "a"), 0) << bad;
        EXPECT_STREQ(CkXml__getChildContent(xml.get(), "a"), "") << bad;
    }
    EXPECT_FALSE(CkXml_LoadXml(xml.get(), nullptr));
    EXPECT_FALSE(CkXml_LoadXml(nullptr, "<r/>"));
    EXPECT_EQ(CkXml_NumChildrenHavingTag(nullptr, "a"), 0);
    EXPECT_STREQ(CkXml__getChildContent(nullptr, "a"), "");
    CkXml_Dispose(nullptr);
}

} // namespace
