// PEM object of the library layer: keys and certificates in file order,
// encrypted keys, and the texts of each failure.
#include "platform/ck/yrnckat.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fixture(const std::string& folder)
{
    return test::data_path("certs/" + folder + "/cert.pem").string();
}

std::string fixture_password()
{
    std::string text = test::read_file(test::data_path("certs/password.txt"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string last_error(const CkPemPtr& pem)
{
    return CkPem__lastErrorText(pem.get());
}

std::string cert_xml(HCkCert cert)
{
    const char* xml = CkCert__exportCertXml(cert);
    return xml != nullptr ? xml : "";
}

TEST(PemTest, KeyThenChainAsTheToolWritesIt)
{
    const std::string path = fixture("tool_chain");
    const CkPemPtr pem(CkPem_Create());
    EXPECT_TRUE(CkPem_LoadPemFile(pem.get(), path.c_str(), ""));

    {
        const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 0));
        EXPECT_TRUE(CkPem_getLastMethodSuccess(pem.get()));
        EXPECT_NE(key, nullptr);
        EXPECT_EQ(last_error(pem), "");
    }
    {
        const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 1));
        EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(last_error(pem), "No private key at index 1 in " + path + ": the file holds 1 of them");
    }
    {
        const CkCertPtr leaf(CkPem_GetCert(pem.get(), 0));
        ASSERT_TRUE(CkPem_getLastMethodSuccess(pem.get()));
        const CkCertPtr issuer(CkPem_GetCert(pem.get(), 1));
        ASSERT_TRUE(CkPem_getLastMethodSuccess(pem.get()));
        // File order: the server's certificate first, then its issuer.
        EXPECT_NE(cert_xml(leaf.get()).find("relay.example.com"), std::string::npos);
        EXPECT_EQ(cert_xml(issuer.get()).find("relay.example.com"), std::string::npos);
    }
    {
        const CkCertPtr none(CkPem_GetCert(pem.get(), 2));
        EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
        EXPECT_EQ(last_error(pem), "No certificate at index 2 in " + path + ": the file holds 2 of them");
        const CkCertPtr negative(CkPem_GetCert(pem.get(), -1));
        EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
    }
}

TEST(PemTest, KeyForms)
{
    struct Case {
        const char* folder;
        bool with_password;
        bool opens;
        const char* cause;
    };
    const Case cases[] = {
        { "pkcs8_key", false, true, "" },
        { "encrypted_key", false, false, "the private key is encrypted and no password was given" },
        { "encrypted_key", true, true, "" },
        { "pkcs8_encrypted", false, false, "the private key is encrypted and no password was given" },
        { "pkcs8_encrypted", true, true, "" },
    };
    for (const Case& c : cases) {
        const std::string path = fixture(c.folder);
        const std::string password = c.with_password ? fixture_password() : "";
        const CkPemPtr pem(CkPem_Create());
        EXPECT_EQ(CkPem_LoadPemFile(pem.get(), path.c_str(), password.c_str()), c.opens) << c.folder;
        const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 0));
        EXPECT_EQ(CkPem_getLastMethodSuccess(pem.get()), c.opens) << c.folder;
        EXPECT_EQ(key != nullptr, c.opens) << c.folder;
        if (!c.opens) {
            EXPECT_EQ(last_error(pem), "No private key at index 0 in " + path + ": " + c.cause);
        }
        // A key that cannot be opened does not hide the chain.
        const CkCertPtr cert(CkPem_GetCert(pem.get(), 0));
        EXPECT_TRUE(CkPem_getLastMethodSuccess(pem.get())) << c.folder;
    }
}

TEST(PemTest, WrongPasswordFailsThatKey)
{
    for (const char* folder : { "encrypted_key", "pkcs8_encrypted" }) {
        const std::string path = fixture(folder);
        const CkPemPtr pem(CkPem_Create());
        EXPECT_FALSE(CkPem_LoadPemFile(pem.get(), path.c_str(), "not the password"));
        const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 0));
        EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
        EXPECT_EQ(last_error(pem).rfind("No private key at index 0 in " + path
                          + ": the private key cannot be opened with the password given (",
                      0),
            0U)
            << last_error(pem);
    }
}

TEST(PemTest, ChainWithoutKey)
{
    const std::string path = fixture("no_key");
    const CkPemPtr pem(CkPem_Create());
    EXPECT_TRUE(CkPem_LoadPemFile(pem.get(), path.c_str(), ""));
    const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 0));
    EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
    EXPECT_EQ(last_error(pem), "No private key at index 0 in " + path + ": the file holds 0 of them");
    const CkCertPtr cert(CkPem_GetCert(pem.get(), 0));
    EXPECT_TRUE(CkPem_getLastMethodSuccess(pem.get()));
}

TEST(PemTest, FilesThatCannotBeRead)
{
    const test::TempDir dir;
    const std::string missing = dir.folder() + "cert.pem";
    const std::string not_pem = dir.folder() + "not.pem";
    test::write_file(not_pem, "just some text\n-----BEGIN\n");
    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        { missing, "cannot open the file: No such file or directory" },
        { not_pem, "the file holds no PEM block" },
        { dir.folder(), "cannot read the file: Is a directory" },
    };
    for (const Case& c : cases) {
        const CkPemPtr pem(CkPem_Create());
        EXPECT_FALSE(CkPem_LoadPemFile(pem.get(), c.path.c_str(), ""));
        EXPECT_EQ(last_error(pem), "Cannot load " + c.path + ": " + c.cause);
        const CkPrivateKeyPtr key(CkPem_GetPrivateKey(pem.get(), 0));
        EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
        EXPECT_EQ(last_error(pem), "No private key at index 0 in " + c.path + ": " + c.cause);
    }

    const CkPemPtr unloaded(CkPem_Create());
    const CkCertPtr cert(CkPem_GetCert(unloaded.get(), 0));
    EXPECT_FALSE(CkPem_getLastMethodSuccess(unloaded.get()));
    EXPECT_EQ(last_error(unloaded), "No certificate at index 0: no PEM file has been loaded");
}

TEST(PemTest, DamagedBlockKeepsItsPlace)
{
    const std::string chain = test::read_file(fixture("no_key"));
    const test::TempDir dir;
    const std::string path = dir.folder() + "cert.pem";
    // A certificate block of garbage, a truncated key block at the end, and
    // the good chain in between.
    test::write_file(path,
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" + chain
            + "-----BEGIN PRIVATE KEY-----\nMIIE\n");
    const CkPemPtr pem(CkPem_Create());
    EXPECT_FALSE(CkPem_LoadPemFile(pem.get(), path.c_str(), ""));
    {
        const CkCertPtr bad(CkPem_GetCert(pem.get(), 0));
        EXPECT_FALSE(CkPem_getLastMethodSuccess(pem.get()));
        EXPECT_EQ(
            last_error(pem).rfind(
                "No certificate at index 0 in " + path + ": the CERTIFICATE block cannot be decoded (", 0),
            0U)
            << last_error(pem);
    }
    const CkCertPtr good(CkPem_GetCert(pem.get(), 1));
    EXPECT_TRUE(CkPem_getLastMethodSuccess(pem.get()));
    const CkPrivateKeyPtr truncated(CkPem_GetPrivateKey(pem.get(), 0));
    EXPECT_EQ(
        last_error(pem), "No private key at index 0 in " + path + ": the PRIVATE KEY block has no end line");
}

TEST(PemTest, HandedOutObjectsOutliveThePem)
{
    HCkCert cert = nullptr;
    HCkPrivateKey key = nullptr;
    {
        const CkPemPtr pem(CkPem_Create());
        CkPem_LoadPemFile(pem.get(), fixture("tool_chain").c_str(), "");
        cert = CkPem_GetCert(pem.get(), 0);
        key = CkPem_GetPrivateKey(pem.get(), 0);
    }
    const CkCertPtr cert_owner(cert);
    const CkPrivateKeyPtr key_owner(key);
    ASSERT_NE(cert, nullptr);
    EXPECT_NE(key, nullptr);
    EXPECT_NE(cert_xml(cert).find("relay.example.com"), std::string::npos);
    EXPECT_TRUE(CkCert_getLastMethodSuccess(cert));
}

TEST(PemTest, NullHandles)
{
    EXPECT_FALSE(CkPem_LoadPemFile(nullptr, "x", ""));
    EXPECT_EQ(CkPem_GetPrivateKey(nullptr, 0), nullptr);
    EXPECT_EQ(CkPem_GetCert(nullptr, 0), nullptr);
    EXPECT_FALSE(CkPem_getLastMethodSuccess(nullptr));
    EXPECT_STREQ(CkPem__lastErrorText(nullptr), "");
    EXPECT_EQ(CkCert__exportCertXml(nullptr), nullptr);
    EXPECT_FALSE(CkCert_getLastMethodSuccess(nullptr));
    CkPem_Dispose(nullptr);
    CkCert_Dispose(nullptr);
    CkPrivateKey_Dispose(nullptr);
}

} // namespace
