// The certificate check: time conversion and the reading of "cert.pem".
#include "relay/ssl_cert_info.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Builds the expected TDateTime from calendar fields, with zero milliseconds.
TDateTime at(int y, int mo, int d, int h, int mi, int s)
{
    return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

// Each case gives the ASN.1 time text, the year used to pick the century of a two-digit year, and
// the expected TDateTime; for example "25" read in 2026 or 2000 gives 2025, but read in 1999 gives
// 1925.
TEST(ASN1TimeToDateTimeTest, ConvertsTimes)
{
    struct Case {
        const char* text;
        int current_year;
        TDateTime expected;
    };
    const Case cases[] = {
        { "250101120000Z", 2026, at(2025, 1, 1, 12, 0, 0) },
        { "250101120000Z", 2000, at(2025, 1, 1, 12, 0, 0) },
        // The century comes from the current year, not from RFC 5280's split.
        { "990101000000Z", 2026, at(2099, 1, 1, 0, 0, 0) },
        { "250101120000Z", 1999, at(1925, 1, 1, 12, 0, 0) },
        { "491231235959Z", 2026, at(2049, 12, 31, 23, 59, 59) },
        { "240229061530Z", 2026, at(2024, 2, 29, 6, 15, 30) },
        // GeneralizedTime keeps its own year; only the last character is dropped.
        { "20600101120000Z", 2026, at(2060, 1, 1, 12, 0, 0) },
        { "19991231235959Z", 2026, at(1999, 12, 31, 23, 59, 59) },
        { "20250101120000.5Z", 2026, at(2025, 1, 1, 12, 0, 0) },
        // Before 1899-12-30 the time counts away from zero.
        { "18991229060000Z", 2026, -1.25 },
        // Lengths count characters, not bytes.
        { "250101120000\xC3\xA9", 2026, at(2025, 1, 1, 12, 0, 0) },
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ASN1TimeToDateTime(c.text, c.current_year), c.expected) << c.text;
    }
    // With the current year left to the default, the same text still gives 2025.
    EXPECT_DOUBLE_EQ(ASN1TimeToDateTime("250101120000Z"), at(2025, 1, 1, 12, 0, 0));
}

// Each text must throw EConvertError. The list covers an empty text, a missing or misplaced Z,
// wrong lengths, a non-digit, a leading minus, a space, month 13, 30 February, hour 24, minute 60,
// second 60 and year 0000.
TEST(ASN1TimeToDateTimeTest, TextsThatDoNotConvert)
{
    for (const char* text : { "", "Z", "250101120000", "2501011200Z", "25a101120000Z", "2501011200 0Z",
             "2501011200\xC3\xA9Z", "-50101120000Z", "251301120000Z", "250230120000Z", "250101240000Z",
             "250101236000Z", "250101235960Z", "00000101000000Z", "2025010112000Z0" }) {
        EXPECT_THROW(ASN1TimeToDateTime(text, 2026), EConvertError) << text;
    }
}

// Records one logger call: the message and its event type.
struct LogEntry {
    std::string text;
    std::uint32_t type;
};

class ReadCertificateInfoTest : public ::testing::Test {
protected:
    // Reads into a default TSSLCertInfo and sends every log message to the test's log.
    TSSLCertInfo read(const std::string& folder)
    {
        TSSLCertInfo info;
        ReadCertificateInfo(folder, info, logger());
        return info;
    }
    std::function<void(const std::string&, std::uint32_t)> logger()
    {
        // The logger captures this, so each entry lands in the fixture's log for the checks that
        // follow.
        return [this](const std::string& text, std::uint32_t type) { log.push_back({ text, type }); };
    }
    static std::string fixture(const std::string& name)
    {
        // The folder is passed with a trailing slash, because the reader appends "cert.pem" to it
        // directly, as the logged paths show.
        return test::data_path("certs/" + name).string() + "/";
    }

    std::vector<LogEntry> log;
};

// Each fixture's cert.pem holds a usable key and certificate; the dates and names must come out as
// listed, with nothing logged.
TEST_F(ReadCertificateInfoTest, FilesThatHoldKeyAndCertificate)
{
    struct Case {
        const char* folder;
        TDateTime from;
        TDateTime to;
        const char* common_name;
        const char* issuer;
    };
    const Case cases[] = {
        { "tool_chain", at(2025, 1, 1, 12, 0, 0), at(2049, 12, 31, 23, 59, 59),
            "Yrn Test Issuing CA R1 relay.example.com", "Yrn Test CA" },
        { "subject_org", at(2025, 6, 1, 8, 0, 0), at(2026, 6, 1, 8, 0, 0),
            "Yrn Test Issuing CA R1 crm.example.com", "Yrn Customer Ltd" },
        { "expired", at(2024, 1, 1, 0, 0, 0), at(2024, 3, 31, 12, 0, 0),
            "Yrn Test Issuing CA R1 expired.example.com", "Yrn Test CA" },
        { "pkcs8_key", at(2025, 1, 1, 12, 0, 0), at(2049, 12, 31, 23, 59, 59),
            "Yrn Test Issuing CA R1 relay.example.com", "Yrn Test CA" },
        // The end as GeneralizedTime is not read.
        { "generalized", at(2025, 1, 1, 12, 0, 0), 0, "Yrn Test Issuing CA R1 long.example.com",
            "Yrn Test CA" },
        // A UTF8String name contributes an empty value after a blank.
        { "utf8_names", at(2025, 1, 1, 12, 0, 0), at(2049, 12, 31, 23, 59, 59), "Yrn Test Issuing CA R1 ",
            "Yrn Test CA" },
    };
    for (const Case& c : cases) {
        log.clear();
        const TSSLCertInfo info = read(fixture(c.folder));
        EXPECT_DOUBLE_EQ(info.ValidFrom, c.from) << c.folder;
        EXPECT_DOUBLE_EQ(info.ValidTo, c.to) << c.folder;
        EXPECT_EQ(info.CommonName, c.common_name) << c.folder;
        EXPECT_EQ(info.Issuer, c.issuer) << c.folder;
        EXPECT_TRUE(log.empty()) << c.folder << ": " << (log.empty() ? "" : log.front().text);
    }
}

// Each folder lacks a usable key or certificate: the record stays zero and empty, and exactly one
// error event is logged, its text starting with the listed prefix.
TEST_F(ReadCertificateInfoTest, FilesWithoutUsableKeyOrCertificate)
{
    const test::TempDir missing;
    const test::TempDir key_only;
    const std::string tool_file = test::read_file(fixture("tool_chain") + "cert.pem");
    // The tool_chain file is cut before its first certificate block, so the copy holds only the
    // key.
    test::write_file(
        key_only.folder() + "cert.pem", tool_file.substr(0, tool_file.find("-----BEGIN CERTIFICATE")));
    struct Case {
        std::string folder;
        std::string log_start;
    };
    const Case cases[] = {
        { fixture("no_key"), "No private key at index 0 in " + fixture("no_key") + "cert.pem: " },
        { fixture("encrypted_key"),
            "No private key at index 0 in " + fixture("encrypted_key")
                + "cert.pem: the private key is encrypted and no password was given" },
        { fixture("pkcs8_encrypted"),
            "No private key at index 0 in " + fixture("pkcs8_encrypted") + "cert.pem: " },
        { missing.folder(),
            "No private key at index 0 in " + missing.folder()
                + "cert.pem: cannot open the file: No such file or directory" },
        { key_only.folder(), "No certificate at index 0 in " + key_only.folder() + "cert.pem: " },
    };
    for (const Case& c : cases) {
        log.clear();
        const TSSLCertInfo info = read(c.folder);
        EXPECT_EQ(info.ValidFrom, 0) << c.folder;
        EXPECT_EQ(info.ValidTo, 0) << c.folder;
        EXPECT_EQ(info.CommonName, "") << c.folder;
        EXPECT_EQ(info.Issuer, "") << c.folder;
        ASSERT_EQ(log.size(), 1U) << c.folder;
        EXPECT_EQ(log[0].type, k_cert_info_error_event);
        // rfind at position 0 returns 0 only when the text starts with the expected prefix.
        EXPECT_EQ(log[0].text.rfind(c.log_start, 0), 0U) << log[0].text;
    }
}

// The reader fills the record without clearing it first: a non-blank CommonName gets the new name
// appended after a blank, a blank-only one is replaced, and Issuer is replaced.
TEST_F(ReadCertificateInfoTest, FillsTheRecordInPlace)
{
    TSSLCertInfo info;
    info.CommonName = "earlier";
    info.Issuer = "kept until an organisation is met";
    ReadCertificateInfo(fixture("tool_chain"), info, logger());
    EXPECT_EQ(info.CommonName, "earlier Yrn Test Issuing CA R1 relay.example.com");
    EXPECT_EQ(info.Issuer, "Yrn Test CA");

    TSSLCertInfo blank;
    blank.CommonName = " \t";
    ReadCertificateInfo(fixture("tool_chain"), blank, logger());
    EXPECT_EQ(blank.CommonName, "Yrn Test Issuing CA R1 relay.example.com");

    // The aggregate fields go in declaration order: ValidFrom, ValidTo, CommonName, Issuer. With
    // no key found, none of them is overwritten.
    TSSLCertInfo untouched { 1.5, 2.5, "cn", "org" };
    ReadCertificateInfo(fixture("no_key"), untouched, logger());
    EXPECT_EQ(untouched.ValidFrom, 1.5);
    EXPECT_EQ(untouched.ValidTo, 2.5);
    EXPECT_EQ(untouched.CommonName, "cn");
    EXPECT_EQ(untouched.Issuer, "org");
}

// A validity time that does not convert throws out of ReadCertificateInfo instead of being logged.
// The names read before it stay in the record, and both dates stay zero.
TEST_F(ReadCertificateInfoTest, TimeThatDoesNotConvertReachesTheCaller)
{
    TSSLCertInfo info;
    EXPECT_THROW(ReadCertificateInfo(fixture("bad_time"), info, logger()), EConvertError);
    // The names come before the validity and keep what was read.
    EXPECT_EQ(info.CommonName, "Yrn Test Issuing CA R1");
    EXPECT_EQ(info.Issuer, "Yrn Test CA");
    EXPECT_EQ(info.ValidFrom, 0);
    EXPECT_EQ(info.ValidTo, 0);
    EXPECT_TRUE(log.empty());
}

} // namespace
