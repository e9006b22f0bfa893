// Keys and encodings: base64url, the body stream, RSA keys in and out, the
// password prompt, the thumbprint and the seeding of the random generator.
#include "acme_test_keys.h"

#include "platform/ck/yrnckat.h"
#include "platform/os/eabort.h"
#include "support/expect_throw.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace {

TBytes Base64URLDecode(std::string_view text)
{
    static const std::string k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    TBytes out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        bits = (bits << 6) | static_cast<unsigned>(k_alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

TEST(AcmeKeys, Base64URLEncodesTheVectorsOfRfc4648WithoutPadding)
{
    const std::pair<std::string, std::string> vectors[] = {
        { "", "" },
        { "f", "Zg" },
        { "fo", "Zm8" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg" },
        { "fooba", "Zm9vYmE" },
        { "foobar", "Zm9vYmFy" },
        { "\xFB\xFF", "-_8" },
        { std::string("\x00\x00\x00\x00", 4), "AAAAAA" },
    };
    for (const auto& [bytes, encoded] : vectors)
        EXPECT_EQ(Base64URLEncode(bytes), encoded) << encoded;
    EXPECT_EQ(Base64URLEncode(TBytes { 1, 0, 1 }), "AQAB");
}

TEST(AcmeKeys, PointerStreamIsAReadOnlyViewOfTheCallersBlock)
{
    const std::string block = "0123456789";
    TPointerStream stream(block.data(), block.size());
    EXPECT_EQ(stream.Memory(), block.data());
    EXPECT_EQ(stream.Size(), 10u);
    char buffer[16] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(stream.Write("xx", 2), 0u);
    EXPECT_EQ(block, "0123456789");
    EXPECT_EQ(stream.Seek(-2, TPointerStream::TSeekOrigin::soEnd), 8);
    EXPECT_EQ(stream.Read(buffer, 16), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(stream.Read(buffer, 16), 0u);
    EXPECT_EQ(stream.Seek(1, TPointerStream::TSeekOrigin::soBeginning), 1);
    EXPECT_EQ(stream.Position(), 1u);
}

TEST(AcmeKeys, ThumbprintOfTheRfc7638ExampleKey)
{
    const TPublicKey key {
        Base64URLDecode("0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhD"
                        "R1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0"
                        "h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91C"
                        "bOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-c"
                        "sFCur-kEgU8awapJzKnqDKgw"),
        Base64URLDecode("AQAB")
    };
    ASSERT_EQ(key.n.size(), 256u);
    EXPECT_EQ(TCustomACMEThread::Thumbprint(key), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

// A component whose OnPassword answers from a script and records each call.
struct PasswordScript {
    bool answer = true;
    std::string password;
    std::vector<TKeyType> asked;

    TPasswordEvent handler()
    {
        return [this](TYrnACME*, TKeyType type, std::string& p) {
            asked.push_back(type);
            p = password;
            return answer;
        };
    }
};

std::string ExceptionText(const std::function<void()>& body)
{
    const auto e = test::thrown<EACMEError>(body);
    return e ? e->what() : "(no error)";
}

TEST(AcmeKeys, GeneratedKeysReadBackWithTheirPasswordEverywhere)
{
    test::TempDir dir;
    for (const std::string password : { "", "ascii-pass", "pässwörd €" }) {
        TStrings lines { "stale" };
        TYrnACME::GeneraRSAKey(lines, password, 2048);
        const std::string text = LinesToText(lines);
        EXPECT_EQ(lines.front(), "-----BEGIN RSA PRIVATE KEY-----");
        EXPECT_EQ(lines.back(), "-----END RSA PRIVATE KEY-----");
        EXPECT_EQ(text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos, !password.empty()) << text;
        EXPECT_EQ(text.find("DEK-Info: DES-EDE3-CBC,") != std::string::npos, !password.empty()) << text;

        // Our own reader, with the same password and with a wrong one.
        TYrnACME acme;
        acme.SetDomainKey(lines);
        PasswordScript script { true, password, {} };
        acme.SetOnPassword(script.handler());
        TBytes n, e;
        const platform::ssl::PkeyPtr key = acme.GetSigningKey(ktDomain, n, e);
        ASSERT_TRUE(key);
        EXPECT_EQ(n.size(), 256u);
        EXPECT_EQ(e, (TBytes { 1, 0, 1 }));
        EXPECT_EQ(script.asked.size(), password.empty() ? 0u : 1u);
        if (!password.empty()) {
            script.password = password + "x";
            EXPECT_EQ(ExceptionText([&] { acme.LoadPrivateKey(ktDomain); }), "Invalid Domain private key");
        }

        // The openssl tool and the relay's PEM layer, given the same password.
        const auto key_file = dir.path() / "key.pem";
        const auto pass_file = dir.path() / "pass.txt";
        test::write_file(key_file, text);
        test::write_file(pass_file, password + "\n");
        const std::string command = "openssl rsa -in '" + key_file.string()
            + "' -passin 'file:" + pass_file.string() + "' -check -noout >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const CkPemPtr pem(CkPem_Create());
        EXPECT_TRUE(CkPem_LoadPemFile(pem.get(), key_file.c_str(), password.c_str()))
            << CkPem__lastErrorText(pem.get());
        const CkPrivateKeyPtr relay_key(CkPem_GetPrivateKey(pem.get(), 0));
        EXPECT_TRUE(relay_key) << CkPem__lastErrorText(pem.get());
    }
}

TEST(AcmeKeys, A4096BitKeyHasA512ByteModulus)
{
    TStrings lines;
    TYrnACME::GeneraRSAKey(lines, "", 4096);
    TYrnACME acme;
    acme.SetAccountKey(lines);
    TBytes n, e;
    acme.GetSigningKey(ktAccount, n, e);
    EXPECT_EQ(n.size(), 512u);
    EXPECT_EQ(Base64URLEncode(e), "AQAB");
}

TEST(AcmeKeys, GenerationFailureKeepsTheList)
{
    TStrings lines { "kept" };
    EXPECT_EQ(ExceptionText([&] { TYrnACME::GeneraRSAKey(lines, "", 16); }), "Can not generate RSA Key");
    EXPECT_EQ(lines, TStrings { "kept" });
}

TEST(AcmeKeys, LoadingFailuresAndThePrompt)
{
    static const TStrings encrypted = [] {
        TStrings lines;
        TYrnACME::GeneraRSAKey(lines, "secret", 2048);
        return lines;
    }();
    struct Case {
        const char* name;
        TStrings key;
        bool has_handler;
        bool answer;
        const char* password;
        const char* error; // nullptr: loads
        std::size_t prompts;
        bool opened_with_password; // OnKeyOpened fired
    } cases[] = {
        { "empty list", {}, true, true, "secret", "Unabled to load Account private key", 0, false },
        { "one empty line", { "" }, true, true, "secret", "Invalid Account private key", 0, false },
        { "not a key", { "hello" }, true, true, "secret", "Invalid Account private key", 0, false },
        { "plain key, no prompt", test::account_key_pem(), true, true, "", nullptr, 0, false },
        { "encrypted, no handler", encrypted, false, true, "secret", "Invalid Account private key", 0,
            false },
        { "encrypted, declined", encrypted, true, false, "secret", "Invalid Account private key", 1, false },
        { "encrypted, empty password", encrypted, true, true, "", "Invalid Account private key", 1, false },
        { "encrypted, wrong password", encrypted, true, true, "Secret", "Invalid Account private key", 1,
            false },
        { "encrypted, right password", encrypted, true, true, "secret", nullptr, 1, true },
    };
    for (const Case& c : cases) {
        TYrnACME acme;
        acme.SetAccountKey(c.key);
        PasswordScript script { c.answer, c.password, {} };
        if (c.has_handler)
            acme.SetOnPassword(script.handler());
        std::vector<std::string> opened;
        acme.SetOnKeyOpened([&](TYrnACME* sender, TKeyType type, const std::string& password) {
            EXPECT_EQ(sender, &acme);
            EXPECT_EQ(type, ktAccount);
            opened.push_back(password);
        });
        TBytes n, e;
        if (c.error == nullptr) {
            EXPECT_TRUE(acme.GetSigningKey(ktAccount, n, e)) << c.name;
        } else {
            EXPECT_EQ(ExceptionText([&] { acme.GetSigningKey(ktAccount, n, e); }), c.error) << c.name;
        }
        EXPECT_EQ(script.asked.size(), c.prompts) << c.name;
        for (const TKeyType asked : script.asked)
            EXPECT_EQ(asked, ktAccount) << c.name;
        EXPECT_EQ(opened,
            c.opened_with_password ? std::vector<std::string> { c.password } : std::vector<std::string> {})
            << c.name;
    }
}

TEST(AcmeKeys, AKeyIsHeldWhenItOpensOrItsEncryptedBlockIsWhole)
{
    static const TStrings encrypted = [] {
        TStrings lines;
        TYrnACME::GeneraRSAKey(lines, "secret", 2048);
        return lines;
    }();
    const TStrings& plain = test::account_key_pem();
    const auto first = [](const TStrings& lines, std::size_t count) {
        return TStrings(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count));
    };
    const auto file_lines
        = [](const char* name) { return TextToLines(test::read_file(test::data_path(name))); };
    const struct {
        const char* name;
        TStrings lines;
        bool held;
    } cases[] = {
        { "plain", plain, true },
        { "encrypted", encrypted, true },
        { "encrypted PKCS#8 before its certificate", file_lines("certs/pkcs8_encrypted/cert.pem"), true },
        { "plain PKCS#8 before its certificate", file_lines("certs/pkcs8_key/cert.pem"), true },
        { "empty", {}, false },
        { "one empty line", { "" }, false },
        { "plain, cut short", first(plain, plain.size() / 2), false },
        { "plain, without its end line", first(plain, plain.size() - 1), false },
        { "encrypted, cut short", first(encrypted, encrypted.size() / 2), false },
        { "encrypted, headers only", first(encrypted, 4), false },
        { "a certificate alone", file_lines("tls/root_ca.pem"), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HoldsPrivateKey(c.lines), c.held) << c.name;
}

TEST(AcmeKeys, OtherKeyFormsAndKinds)
{
    TYrnACME acme;
    acme.SetAccountKey(test::account_key_pem());
    const platform::ssl::PkeyPtr rsa = acme.LoadPrivateKey(ktAccount);

    // PKCS#8, plain and encrypted, holding the same RSA key.
    const auto write = [](EVP_PKEY* key, const EVP_CIPHER* cipher) {
        const platform::ssl::BioPtr bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr, const_cast<char*>("pw"));
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return TextToLines(std::string_view(data, static_cast<std::size_t>(length)));
    };
    PasswordScript script { true, "pw", {} };
    acme.SetOnPassword(script.handler());
    for (const EVP_CIPHER* cipher : { static_cast<const EVP_CIPHER*>(nullptr), EVP_aes_256_cbc() }) {
        acme.SetAccountKey(write(rsa.get(), cipher));
        const platform::ssl::PkeyPtr loaded = acme.LoadPrivateKey(ktAccount);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(EVP_PKEY_eq(loaded.get(), rsa.get()), 1);
    }

    // A key of another kind is no RSA private key.
    const platform::ssl::PkeyPtr ec(EVP_EC_gen("P-256"));
    acme.SetAccountKey(write(ec.get(), nullptr));
    EXPECT_EQ(ExceptionText([&] { acme.LoadPrivateKey(ktAccount); }), "Invalid Account private key");
}

TEST(AcmeKeys, FailuresGoThroughOnErrorThenTheSilentAbort)
{
    TYrnACME acme;
    std::vector<std::string> errors;
    acme.SetOnError([&](TYrnACME* sender, const std::string& error) {
        EXPECT_EQ(sender, &acme);
        errors.push_back(error);
    });
    EXPECT_THROW(acme.LoadPrivateKey(ktDomain), EAbort);
    EXPECT_EQ(errors, std::vector<std::string> { "Unabled to load Domain private key" });
}

TEST(AcmeKeys, AnExceptionOfThePromptIsRaisedAgainAfterTheRead)
{
    TStrings encrypted;
    TYrnACME::GeneraRSAKey(encrypted, "secret", 2048);
    TYrnACME acme;
    acme.SetDomainKey(encrypted);
    acme.SetOnPassword(
        [](TYrnACME*, TKeyType, std::string&) -> bool { throw std::logic_error("prompt failed"); });
    EXPECT_THROW_MSG(acme.LoadPrivateKey(ktDomain), std::logic_error, "prompt failed");
}

// The seed sources, in their order, with folders made to order.
class AcmeSeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Folders and files of 1024 bytes or less, and things that are no files.
        std::filesystem::create_directory(m_small.path() / "sub");
        test::write_file(m_small.path() / "exactly1024", std::string(1024, 's'));
        test::write_file(m_small.path() / "tiny", "t");
        ASSERT_EQ(mkfifo((m_small.path() / "fifo").c_str(), 0600), 0);
        test::write_file(m_big.path() / "big", std::string(4096, '\xAB'));
    }
    static bool AllBytes(const TBytes& material, std::uint8_t byte)
    {
        return std::all_of(material.begin(), material.end(), [byte](std::uint8_t b) { return b == byte; });
    }

    test::TempDir m_small;
    test::TempDir m_big;
    test::TempDir m_empty;
    test::ScopedEnv m_temp { "TEMP" };
    test::ScopedEnv m_windows { "WINDOWS" };
};

// The folder's first entries may be "." and "..", which never qualify, and
// only 1 to 10 entries are examined: a draw may find nothing in a folder that
// has a candidate, so each test draws several times.
constexpr int k_draws = 30;

TEST_F(AcmeSeed, OnlyRegularFilesOverOneKilobyteQualify)
{
    int found = 0;
    for (int draw = 0; draw < k_draws; ++draw) {
        EXPECT_TRUE(PickRandomFile(m_small.path().string()).empty());
        const TBytes material = PickRandomFile(m_big.path().string());
        if (material.empty())
            continue;
        ++found;
        EXPECT_GE(material.size(), 512u);
        EXPECT_LE(material.size(), 1023u);
        EXPECT_TRUE(AllBytes(material, 0xAB));
    }
    EXPECT_GT(found, 0);
    EXPECT_TRUE(PickRandomFile(m_empty.path().string() + "/missing").empty());
    EXPECT_TRUE(ReadRandomChunk(m_empty.path().string() + "/missing").empty());
}

TEST_F(AcmeSeed, SourcesAreTriedInOrder)
{
    // TEMP never yields; WINDOWS does, else the program file.
    m_temp.set(m_small.path().string());
    m_windows.set(m_big.path().string());
    int from_windows = 0;
    for (int draw = 0; draw < k_draws; ++draw) {
        const TBytes material = GatherSeed();
        EXPECT_GE(material.size(), 512u);
        from_windows += AllBytes(material, 0xAB) ? 1 : 0;
    }
    EXPECT_GT(from_windows, 0);

    // Neither folder yields: the program file.
    m_windows.set(m_empty.path().string());
    for (int draw = 0; draw < k_draws; ++draw) {
        const TBytes own = GatherSeed();
        EXPECT_GE(own.size(), 512u);
        EXPECT_FALSE(AllBytes(own, 0xAB));
    }
    // WINDOWS unset: the root folder, else the program file.
    m_windows.set(std::nullopt);
    EXPECT_GE(GatherSeed().size(), 512u);
    SeedRandom();
}

} // namespace
