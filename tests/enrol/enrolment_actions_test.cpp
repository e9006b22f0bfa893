// The dialog's actions without an authority: the Mode box, a declined key,
// Save and Load of the results memo (the encodings a loaded file comes in,
// the pair of key and certificate that Save checks, the files that Load
// refuses, the files' modes), the key-password prompts and row 3, and the
// texts of the component's done event.
#include "enrol_fixture.h"

#include "common/helpers.h"
#include "enrol/input_query.h"
#include "platform/os/ansi_codepage.h"
#include "platform/os/eabort.h"
#include "platform/ssl/openssl_kit.h"
#include "relay/ssl_cert_info.h"
#include "support/https_test_client.h"
#include "ui/file_prompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::message_box::Button;

namespace {

using EnrolmentActions = test::EnrolDialog;

// Puts a CR before every LF, so "a\nb\n" becomes "a\r\nb\r\n", the line ends the dialog writes
// into its files.
std::string crlf(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The certificates of a PEM file that holds a key in front of them.
std::string chain_of(const std::string& name)
{
    // The CR LF form of the data file, so the result compares byte for byte with what Save writes.
    const std::string text = crlf(test::read_file(test::data_path(name)));
    // Keeps everything from the first certificate's BEGIN line to the end and drops the key in
    // front of it; the file must hold a certificate, or substr throws std::out_of_range on the
    // npos position.
    return text.substr(text.find("-----BEGIN CERTIFICATE-----"));
}

// Key files and chains as the dialog writes them, CR LF after every line.
struct PemTexts {
    std::string key = crlf(test::read_file(test::data_path("tls/key.pem")));
    // The same key under "tls-test-password".
    std::string encrypted_key = crlf(test::read_file(test::data_path("tls/key_encrypted.pem")));
    std::string other_key = crlf(test::read_file(test::data_path("tls/other_key.pem")));
    // Issued for `key`, "CN=localhost" first.
    std::string chain = chain_of("tls/cert.pem");
    // Issued for another key, to the same name.
    std::string other_chain = chain_of("tls/bench_cert.pem");
};

const PemTexts& pem()
{
    // Built on first use and kept for the whole run, so each data file is read once however many
    // tests ask for it.
    static const PemTexts texts;
    return texts;
}

QString memo_text(const std::string& text)
{
    // Drops every CR because the memo holds LF-separated lines; a CR LF text turned into this form
    // compares equal to the memo's toPlainText().
    return QString::fromStdString(text).remove('\r');
}

// The dialog's boxes separate paragraphs with "\r\r", so this tail is the second paragraph of each
// refusal that Save shows; the two texts must match the box texts exactly.
constexpr char k_not_changed[] = "\r\rcert.pem and root.pem have not been changed";
constexpr char k_question[] = "This will save your certificate to the cert.pem and root.pem files\r\r"
                              "Do you wish to contine";

// The order status lives in the component; only its requests write it.
struct OrderStatusOf : TYrnACME {
    // The member pointer is named through this derived class, where the protected SetOrderStatus
    // is reachable, and is then applied to the dialog's own component, which a plain call from the
    // test could not make.
    static void set(TYrnACME& component, TACMEOrderStatus status)
    {
        (component.*(&OrderStatusOf::SetOrderStatus))(status);
    }
};

std::string utf16(const std::string& utf8, bool little_endian)
{
    // Byte order mark first: FF FE marks little-endian, FE FF big-endian.
    std::string bytes = little_endian ? "\xff\xfe" : "\xfe\xff";
    // Each UTF-16 code unit becomes two bytes in the chosen order; characters outside the BMP come
    // as two surrogate units from toStdU16String.
    for (const char16_t unit : QString::fromUtf8(utf8).toStdU16String()) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xff);
        // For "é", one unit 0x00E9: little-endian appends E9 00, big-endian 00 E9.
        bytes += little_endian ? std::string { low, high } : std::string { high, low };
    }
    return bytes;
}

void answer_file(const std::filesystem::path& path)
{
    // The path is captured by value, so the answer stays valid after the caller's path is gone; it
    // answers the next file prompt the dialog opens.
    ui::file_prompt::set_next_answer(
        [path](const ui::file_prompt::Request&) { return std::optional<std::string>(path.string()); });
}

TEST_F(EnrolmentActions, TheModeBoxChoosesTheEnvironmentAtEveryPress)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    // A freshly opened dialog starts on the production environment.
    EXPECT_EQ(dialog.edtStaging->currentText(), "Production");
    // Only the exact text "Staging" selects staging; the lower-case and unknown texts fall back to
    // production, and the last row repeats "Staging" to show that the box is read again at each
    // press.
    const struct {
        const char* text;
        TEnvironment expected;
    } cases[] = {
        { "Staging", TEnvironment::StagingV2 },
        { "Production", TEnvironment::ProductionV2 },
        { "staging", TEnvironment::ProductionV2 },
        { "Test", TEnvironment::ProductionV2 },
        { "Staging", TEnvironment::StagingV2 },
    };
    for (const auto& c : cases) {
        dialog.edtStaging->setEditText(c.text);
        // Unregister with an empty memo: the component takes the settings, then
        // refuses before any request.
        QTest::mouseClick(dialog.btUnregister, Qt::LeftButton);
        // The component's environment is read after every click, so each row checks the choice
        // made by that press alone.
        EXPECT_EQ(dialog.YrnACME1.Environment(), c.expected) << c.text;
    }
}

TEST_F(EnrolmentActions, AKeyDeclinedAtStartFailsTheRegistrationThroughTheWarningBox)
{
    write_settings();
    // Answers are used in the order the boxes come: account.key is offered first, then key.pem.
    answer(Button::no); // account.key
    answer(Button::no); // key.pem
    TfrmAcme& dialog = open_dialog();
    EXPECT_FALSE(std::filesystem::exists(file("account.key")));
    EXPECT_FALSE(std::filesystem::exists(file("key.pem")));
    // Whatever the request would reach lies on loopback.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::free_port()) + "/dir";
    // A free port on loopback makes the registration request fail quickly without reaching any
    // real authority; the URLs are cleared again afterwards because they are static and would
    // carry over.
    TfrmAcme::SetDirectoryURLs(nowhere, nowhere);
    QTest::mouseClick(dialog.cbHTTPChallenges, Qt::LeftButton);
    QTest::mouseClick(dialog.btRegister, Qt::LeftButton);
    // Two key questions, the web server note and the failure warning make four boxes; the message
    // prints every text seen if the wait times out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes().size() >= 4; }, test::k_settle_timeout_ms))
        << ::testing::PrintToString(boxes());
    TfrmAcme::SetDirectoryURLs({}, {});
    // Index 2 is the third box, the note shown once the HTTP challenge box is checked, after the
    // two declined key questions.
    EXPECT_EQ(boxes()[2],
        "Your current web server must be able to handle the challenge response from ACME to create the "
        "expected responses");
    EXPECT_FALSE(dialog.yrnTempServer.Active());
    EXPECT_EQ(last_box().icon, platform::message_box::Icon::warning);
    // The warning's text is also written into the HTTP memo, so both must hold the same words.
    EXPECT_EQ(dialog.mmHTTP->toPlainText().toStdString(), last_box().text);
}

TEST_F(EnrolmentActions, SaveWritesBothFilesOnlyWhenThereIsACertificateAndTheUserAgrees)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    const std::string& chain = pem().chain;
    // What Save writes when the memo holds only the chain: the key.pem text, a " \r\n" separator
    // line, then the chain.
    const std::string with_key = pem().key + " \r\n" + chain;
    // Empty and whitespace-only memos are refused before any question; a memo that already starts
    // with the key yields the same bytes as the chain alone, so the key is not written twice.
    const struct {
        const char* memo;
        std::optional<Button> answer; // nothing: no question is asked
        const char* box; // the last box shown
        const char* written; // cert.pem and root.pem afterwards, nullptr: none
    } cases[] = {
        { "", std::nullopt, "There is no certificate to save", nullptr },
        { " \r\n\t\r\n", std::nullopt, "There is no certificate to save", nullptr },
        { chain.c_str(), Button::no, k_question, nullptr },
        { chain.c_str(), Button::yes, "PEM certificate files have been created", with_key.c_str() },
        { with_key.c_str(), Button::yes, "PEM certificate files have been created", with_key.c_str() },
    };
    for (const auto& c : cases) {
        // Both files are removed before each row, so the existence check reflects only this row's
        // Save; remove returns false on a missing file and does not throw.
        std::filesystem::remove(file("cert.pem"));
        std::filesystem::remove(file("root.pem"));
        dialog.cxResults->setPlainText(QString::fromStdString(c.memo).remove('\r'));
        // Kept to show that a Save which writes nothing leaves the memo's text as it was.
        const QString before = dialog.cxResults->toPlainText();
        // An answer is armed only for rows that expect the question.
        if (c.answer)
            answer(*c.answer);
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        // ASSERT rather than EXPECT, because back() on an empty vector would be undefined.
        ASSERT_FALSE(boxes().empty());
        EXPECT_EQ(boxes().back(), c.box) << c.memo;
        if (c.written) {
            EXPECT_EQ(test::read_file(file("cert.pem")), c.written);
            EXPECT_EQ(test::read_file(file("root.pem")), c.written);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file("cert.pem"))) << c.memo;
            EXPECT_EQ(dialog.cxResults->toPlainText(), before);
        }
    }

    // key.pem gone: the read error reaches the default handling, nothing is written.
    std::filesystem::remove(file("key.pem"));
    std::filesystem::remove(file("cert.pem"));
    dialog.cxResults->setPlainText(memo_text(chain));
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    // rfind with position 0 looks only at the start, so this tests that the box text begins with
    // the open error for key.pem.
    EXPECT_EQ(boxes().back().rfind("Cannot open file \"" + file("key.pem").string() + "\".", 0), 0u)
        << boxes().back();
    EXPECT_FALSE(std::filesystem::exists(file("cert.pem")));
    EXPECT_EQ(dialog.cxResults->toPlainText(), memo_text(chain));

    // A new file is its owner's alone; a file that exists keeps its mode.
    std::filesystem::remove(file("root.pem"));
    // cert.pem exists with mode 0640 while root.pem is missing, so one Save shows both rules: the
    // existing file keeps its mode, the new file is created with mode 0600.
    test::write_file(file("cert.pem"), "");
    ::chmod(file("cert.pem").c_str(), 0640);
    dialog.cxResults->setPlainText(QString::fromStdString(with_key).remove('\r'));
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(test::read_file(file("root.pem")), with_key);
    struct stat cert {
    }, root {};
    ::stat(file("cert.pem").c_str(), &cert);
    ::stat(file("root.pem").c_str(), &root);
    // Masking with 0777 keeps only the permission bits of st_mode, dropping the file-type bits.
    EXPECT_EQ(cert.st_mode & 0777, 0640u);
    EXPECT_EQ(root.st_mode & 0777, 0600u);
}

TEST_F(EnrolmentActions, EveryPromptPostsTheDomainBoxAndStoresNothingItself)
{
    write_settings();
    write_keys();
    // A known old password in row 3 makes any write by a prompt visible.
    m_crm->exec("UPDATE CLOUDSTORE SET PASSWORD = 'old' WHERE ID = 3");
    TfrmAcme& dialog = open_dialog();
    // Row 3 is read again on each call, so each check sees the current database, not a copy taken
    // earlier.
    const auto row
        = [this] { return m_crm->rows("SELECT SERVERURL, PASSWORD FROM CLOUDSTORE WHERE ID = 3")[0]; };
    // Both key types are covered, with a Cancel and an empty answer; an empty answer still counts
    // as given, so the call returns true.
    const struct {
        TKeyType key;
        std::optional<std::string> entered; // nothing: Cancel
        const char* caption;
    } cases[] = {
        { ktAccount, "account-secret", "Account Key" },
        { ktDomain, std::nullopt, "Domain Key" },
        { ktDomain, "domain-secret", "Domain Key" },
        { ktAccount, "", "Account Key" },
    };
    int n = 0;
    for (const auto& c : cases) {
        // A different domain in each row, so a matching SERVERURL proves that this row's prompt
        // posted it.
        const std::string domain = "hook" + std::to_string(++n) + ".example.org";
        // Selecting all first makes the typed keys replace the previous domain instead of being
        // appended to it.
        dialog.dbServerURL->selectAll();
        QTest::keyClicks(dialog.dbServerURL, QString::fromStdString(domain));
        InputRequest asked;
        // The callback records the request so its caption and masking can be checked, then answers
        // with the row's entry.
        SetNextInputAnswer([&](const InputRequest& request) {
            asked = request;
            return c.entered;
        });
        std::string password;
        // The handler returns true only when an answer was given, and then hands it back in
        // `password`; after a Cancel the password stays empty.
        EXPECT_EQ(dialog.YrnACME1Password(&dialog.YrnACME1, c.key, password), c.entered.has_value());
        EXPECT_EQ(password, c.entered.value_or(""));
        EXPECT_EQ(asked.caption, c.caption);
        EXPECT_TRUE(asked.masked);
        // The prompt itself never writes a password: row 3 keeps "old" whatever was entered.
        EXPECT_EQ(row().at("PASSWORD"), "old") << asked.caption;
        EXPECT_EQ(row().at("SERVERURL"), domain);
    }
}

TEST_F(EnrolmentActions, OnlyAPasswordThatOpenedTheDomainKeyIsStored)
{
    constexpr char k_right[] = "tls-test-password";
    write_settings();
    // Both key files are encrypted under k_right, so no key is offered for creation at start,
    // which the next check relies on.
    std::filesystem::copy_file(test::data_path("tls/key_encrypted.pem"), file("account.key"));
    std::filesystem::copy_file(test::data_path("tls/key_encrypted.pem"), file("key.pem"));
    m_crm->exec("UPDATE CLOUDSTORE SET PASSWORD = 'old' WHERE ID = 3");
    TfrmAcme& dialog = open_dialog();
    EXPECT_TRUE(boxes().empty());
    // A key made elsewhere under a password whose trailing "é" row 3 would lose.
    const std::string unstorable = "cl\xC3\xA9";
    TStrings key_with_unstorable;
    TYrnACME::GeneraRSAKey(key_with_unstorable, unstorable, 2048);
    // Kept so the rows after the unstorable key can put the dialog's own domain key back.
    const TStrings domain_key = dialog.YrnACME1.DomainKey();
    // Row 3 holds passwords in this scrambled form, so the expected value is built the same way.
    const std::string right_stored = ScramblePassword(k_right);
    // Trace: a mistyped entry or a Cancel fails and keeps "old"; the account key opens but stores
    // nothing; the right domain password is stored; a later mistake keeps it; the unstorable
    // password opens its key but is not stored.
    const struct {
        TKeyType key;
        const TStrings* lines;
        std::optional<std::string> entered; // nothing: Cancel
        bool opens;
        std::string stored;
    } cases[] = {
        { ktDomain, &domain_key, "mistyped", false, "old" },
        { ktDomain, &domain_key, std::nullopt, false, "old" },
        { ktAccount, nullptr, k_right, true, "old" },
        { ktDomain, &domain_key, k_right, true, right_stored },
        { ktDomain, &domain_key, "mistyped again", false, right_stored },
        { ktDomain, &key_with_unstorable, unstorable, true, right_stored },
    };
    for (const auto& c : cases) {
        // The account row has no lines and leaves the domain key as it was.
        if (c.lines)
            dialog.YrnACME1.SetDomainKey(*c.lines);
        // The count before the call lets the failure check require exactly one new box.
        const std::size_t shown = boxes().size();
        // Cleared so the check for the SSLPWD note sees only what this row wrote.
        dialog.mmHTTP->clear();
        SetNextInputAnswer([&](const InputRequest&) { return c.entered; });
        bool opened = true;
        try {
            // A key that does not open surfaces as EAbort, which marks this row as failed.
            dialog.YrnACME1.LoadPrivateKey(c.key);
        } catch (const EAbort&) {
            opened = false;
        }
        const std::string entered = c.entered.value_or("(cancelled)");
        EXPECT_EQ(opened, c.opens) << entered;
        EXPECT_EQ(m_crm->rows("SELECT PASSWORD FROM CLOUDSTORE WHERE ID = 3")[0].at("PASSWORD"), c.stored)
            << entered;
        if (!c.opens) {
            ASSERT_EQ(boxes().size(), shown + 1) << entered;
            EXPECT_EQ(last_box().text, "Invalid Domain private key");
        }
        // The note pointing to SSLPWD in chatrelay.ini appears only for the key whose password row
        // 3 cannot hold.
        const bool noted = dialog.mmHTTP->toPlainText().contains("SSLPWD in chatrelay.ini");
        EXPECT_EQ(noted, c.lines == &key_with_unstorable) << entered;
    }
}

// cert.pem as the relay takes it: its key, which opens without a password,
// belongs to its first certificate, and the start-up check reads its dates.
void expect_relay_reads(const std::filesystem::path& folder, const std::string& name)
{
    const std::string bytes = test::read_file(folder / "cert.pem");
    // Separate memory BIOs for the key and the certificate, since each PEM read moves its BIO's
    // position; each read takes the first block of its kind in the file.
    const platform::ssl::BioPtr key_bio = platform::ssl::memory_bio(bytes);
    // No password is supplied, so this holds only for a key that opens without one, as the relay
    // needs.
    const platform::ssl::PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    const platform::ssl::BioPtr cert_bio = platform::ssl::memory_bio(bytes);
    const platform::ssl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    // Clears whatever the reads left in the thread's OpenSSL error queue, so later OpenSSL calls
    // in the test do not report it.
    ERR_clear_error();
    ASSERT_TRUE(key && cert) << name;
    // X509_check_private_key returns 1 only when the key belongs to the certificate.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << name;

    TSSLCertInfo info;
    std::vector<std::string> logged;
    ReadCertificateInfo(FixPathDelimiter(folder.string(), 0), info,
        [&](const std::string& text, std::uint32_t) { logged.push_back(text); });
    // Any text logged by the start-up check means it found a problem, so the log must stay empty.
    EXPECT_EQ(logged, std::vector<std::string>()) << name;
    // The validity dates of the test certificate, which the check must read from the saved file.
    EXPECT_EQ(info.ValidFrom, EncodeDateTime(2026, 12, 16, 9, 27, 19, 0)) << name;
    EXPECT_EQ(info.ValidTo, EncodeDateTime(2046, 12, 11, 9, 27, 19, 0)) << name;
}

TEST_F(EnrolmentActions, SaveWritesAnsiWhateverEncodingLoadFound)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    // Three non-ASCII characters in UTF-8; the next line holds the same characters as single
    // Windows-1252 bytes.
    const std::string remark = "Zo\xc3\xab \xe2\x82\xac caf\xc3\xa9\r\n";
    const std::string remark_ansi = "Zo\xeb \x80 caf\xe9\r\n";
    const struct {
        const char* name;
        std::string text; // as loaded, UTF-8
        std::string saved; // cert.pem and root.pem, Windows-1252
    } contents[] = {
        { "with its key", pem().key + remark + pem().chain, pem().key + remark_ansi + pem().chain },
        { "a chain alone", remark + pem().chain, pem().key + " \r\n" + remark_ansi + pem().chain },
    };
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> encode;
    } encodings[] = {
        { "Windows-1252", [](const std::string& text) { return platform::utf8_to_ansi(text); } },
        { "UTF-8", [](const std::string& text) { return "\xef\xbb\xbf" + text; } },
        { "UTF-16 LE", [](const std::string& text) { return utf16(text, true); } },
        { "UTF-16 BE", [](const std::string& text) { return utf16(text, false); } },
    };
    for (const auto& content : contents) {
        for (const auto& encoding : encodings) {
            const std::string name = std::string(content.name) + ", " + encoding.name;
            test::write_file(file("loaded.pem"), encoding.encode(content.text));
            answer_file(file("loaded.pem"));
            QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
            // The memo drops the final line end, so one LF is added before comparing with the
            // CR-free form of the text.
            EXPECT_EQ(dialog.cxResults->toPlainText() + "\n", memo_text(content.text)) << name;
            answer(Button::yes);
            QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
            EXPECT_EQ(boxes().back(), "PEM certificate files have been created") << name;
            EXPECT_EQ(test::read_file(file("cert.pem")), content.saved) << name;
            EXPECT_EQ(test::read_file(file("root.pem")), content.saved) << name;
            // Every saved file must also be one the relay can start with: key and certificate
            // match, dates readable.
            expect_relay_reads(m_dir.path(), name);
        }
    }

    // Edited after Load, the memo is written as ANSI all the same.
    test::write_file(file("loaded.pem"), utf16(contents[0].text, true));
    answer_file(file("loaded.pem"));
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    // The appended line ends up in the file with CR LF, after the ANSI text of the loaded content.
    dialog.cxResults->appendPlainText("x");
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(test::read_file(file("cert.pem")), contents[0].saved + "x\r\n");

    // A file that cannot be read: the memo has been cleared, the error shown.
    dialog.cxResults->setPlainText("old");
    answer_file(file("missing.pem"));
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    // A failed Load clears the memo before showing the error, so "old" is not kept.
    EXPECT_EQ(dialog.cxResults->toPlainText(), "");
    EXPECT_EQ(boxes().back().rfind("Cannot open file \"" + file("missing.pem").string() + "\".", 0), 0u);

    // The box of Load as the tool asks for it; Cancel leaves the memo alone.
    dialog.cxResults->setPlainText("kept");
    ui::file_prompt::Request seen;
    // Returning an empty optional acts as Cancel; the request is recorded so its title, filter,
    // file name and suffix can be checked.
    ui::file_prompt::set_next_answer([&](const ui::file_prompt::Request& request) {
        seen = request;
        return std::optional<std::string>();
    });
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    EXPECT_EQ(seen.title, "Load a certificate");
    // filter_text joins the request's filters into the Qt form, one ";;" between entries.
    EXPECT_EQ(ui::file_prompt::filter_text(seen), "Certificat (*.pem);;All files (*)");
    EXPECT_EQ(seen.file_name, "cert.pem");
    EXPECT_EQ(seen.default_suffix, "PEM");
    EXPECT_EQ(dialog.cxResults->toPlainText(), "kept");
}

// An input box answered with `password` (nothing: Cancel), noting that it was asked.
void answer_password(const std::optional<std::string>& password, bool& asked)
{
    // `asked` is captured by reference, so the caller's flag must outlive the box; the callback
    // also checks that the box is the domain key's.
    SetNextInputAnswer([password, &asked](const InputRequest& request) {
        asked = true;
        EXPECT_EQ(request.caption, "Domain Key");
        EXPECT_EQ(request.prompt, "Domain password");
        return password;
    });
}

// An answer armed for a box that never came is taken back; whether it came.
bool take_back_answer(bool armed, const bool& asked)
{
    // Read before the InputQuery below, because that call runs the armed callback, which sets the
    // same flag to true.
    const bool came = asked;
    if (armed && !came) {
        std::string unused;
        // Consumes the unused answer so it cannot answer a box in a later row or test.
        InputQuery("Domain Key", "Domain password", unused, true);
    }
    return came;
}

TEST_F(EnrolmentActions, SaveWritesNothingUnlessTheKeyInFrontIsTheCertificates)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    const PemTexts& p = pem();
    const std::string key_file = "The key file " + file("key.pem").string();
    const std::string of_localhost = " the certificate \"CN=localhost\"";
    // Corrupts the body of the chain's first certificate, so the results hold no certificate that
    // parses and the row expects the same box as no certificate at all.
    const std::string damaged = std::string(p.chain).replace(p.chain.find("MII"), 3, "AAA");
    const std::string no_certificate = std::string("The results hold no certificate") + k_not_changed;
    const std::string wrong_password = key_file
        + " does not open with the password given, so it cannot be checked against" + of_localhost
        + k_not_changed;
    const struct {
        const char* name;
        std::string key_pem; // key.pem when Save reads it
        std::string memo;
        bool asks; // whether Save gets as far as its question
        // Outer empty: no password box is expected; inner empty: the box is cancelled.
        std::optional<std::optional<std::string>> password; // the key's box, when it comes
        std::string box;
    } cases[] = {
        { "key.pem replaced after start", p.other_key, p.chain, true, std::nullopt,
            key_file + " does not match" + of_localhost + k_not_changed },
        { "a loaded chain of another key", p.key, p.other_chain, true, std::nullopt,
            key_file + " does not match" + of_localhost + k_not_changed },
        { "a key in the results that is not the chain's", p.key, p.other_key + " \r\n" + p.chain, true,
            std::nullopt, "The private key in the results does not match" + of_localhost + k_not_changed },
        { "no certificate", p.key, "Zo\xc3\xab\r\n", false, std::nullopt, no_certificate },
        { "a key alone", p.key, p.key, false, std::nullopt, no_certificate },
        { "a damaged certificate", p.key, damaged, false, std::nullopt, no_certificate },
        { "key.pem without a key", "Zo\xc3\xab\r\n", p.chain, true, std::nullopt,
            key_file + " holds no private key that can be read, so it cannot be checked against"
                + of_localhost + k_not_changed },
        { "a wrong password", p.encrypted_key, p.chain, true, "mistyped", wrong_password },
        { "the password box cancelled", p.encrypted_key, p.chain, true, std::optional<std::string>(),
            wrong_password },
    };
    for (const auto& c : cases) {
        // Old contents in both files show that a refused Save leaves them byte for byte unchanged.
        test::write_file(file("key.pem"), c.key_pem);
        test::write_file(file("cert.pem"), "old cert\r\n");
        test::write_file(file("root.pem"), "old root\r\n");
        dialog.cxResults->setPlainText(memo_text(c.memo));
        const QString memo = dialog.cxResults->toPlainText();
        if (c.asks)
            answer(Button::yes);
        bool asked = false;
        if (c.password)
            answer_password(*c.password, asked);
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        // Whether the password box came must match whether the row expected it; an unused answer
        // is taken back either way.
        EXPECT_EQ(take_back_answer(c.password.has_value(), asked), c.password.has_value()) << c.name;
        EXPECT_EQ(boxes().back(), c.box) << c.name;
        EXPECT_EQ(last_box().icon, platform::message_box::Icon::error) << c.name;
        if (c.asks) {
            // end()[-2] is the box before the refusal: the question comes first, and the key check
            // runs only after Yes.
            EXPECT_EQ(boxes().end()[-2], k_question) << c.name;
        }
        EXPECT_EQ(test::read_file(file("cert.pem")), "old cert\r\n") << c.name;
        EXPECT_EQ(test::read_file(file("root.pem")), "old root\r\n") << c.name;
        EXPECT_EQ(dialog.cxResults->toPlainText(), memo) << c.name;
    }

    // An encrypted key.pem opens with its password; once opened, Save knows
    // it again without asking, also as the key in the results.
    test::write_file(file("key.pem"), p.encrypted_key);
    // The encrypted key is written as it stands, in front of the chain, not decrypted.
    const std::string saved = p.encrypted_key + " \r\n" + p.chain;
    const struct {
        const char* name;
        std::string memo;
        std::optional<std::string> password; // nothing: no box is asked
    } saves[] = {
        { "the right password", p.chain, "tls-test-password" },
        { "the key already opened", p.chain, std::nullopt },
        { "the key in the results", saved, std::nullopt },
    };
    for (const auto& c : saves) {
        std::filesystem::remove(file("cert.pem"));
        dialog.cxResults->setPlainText(memo_text(c.memo));
        answer(Button::yes);
        bool asked = false;
        answer_password(c.password, asked);
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        // The answer is always armed; only the first save should use it, since the opened key is
        // remembered afterwards.
        EXPECT_EQ(take_back_answer(true, asked), c.password.has_value()) << c.name;
        EXPECT_EQ(boxes().back(), "PEM certificate files have been created") << c.name;
        EXPECT_EQ(test::read_file(file("cert.pem")), saved) << c.name;
        EXPECT_EQ(test::read_file(file("root.pem")), saved) << c.name;
    }
}

// A Load stuck in the pipe's open is let go once the wait is over, and then
// reads nothing, which the checks catch; released early when the test ends.
class PipeWatchdog {
public:
    // Opening a FIFO for reading blocks until a writer opens it; if the wait ends first, the
    // thread opens the pipe for writing and closes it at once, so a stuck open returns and the
    // read sees end of file.
    explicit PipeWatchdog(std::filesystem::path pipe)
        : m_thread([this, pipe = std::move(pipe)] {
            std::unique_lock held(m_lock);
            // The predicate form returns true when m_done was set before the timeout, and then the
            // pipe is left alone.
            if (m_released.wait_for(held, test::k_settle_timeout, [this] { return m_done; }))
                return;
            // With O_NONBLOCK an open for writing fails when no reader is waiting, hence the check
            // on the descriptor.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        })
    {
    }
    PipeWatchdog(const PipeWatchdog&) = delete;
    PipeWatchdog& operator=(const PipeWatchdog&) = delete;
    // m_done is set under the lock before notifying, so the thread cannot miss it, and the join
    // keeps the thread from outliving the object.
    ~PipeWatchdog()
    {
        {
            const std::lock_guard held(m_lock);
            m_done = true;
        }
        m_released.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_done = false;
    // Declared last, since members are built in declaration order; the thread starts only after
    // the lock, the condition and the flag exist.
    std::thread m_thread;
};

TEST_F(EnrolmentActions, LoadRefusesAnythingButARegularFileWithoutWaitingOnIt)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    // A FIFO named like a PEM file; without the refusal, opening it would wait for a writer.
    ASSERT_EQ(::mkfifo(file("pipe.pem").c_str(), 0600), 0);
    std::filesystem::create_directory(file("folder.pem"));
    // Created before the loop, so a Load stuck on the pipe is released and the test goes on to
    // fail its checks.
    const PipeWatchdog watchdog(file("pipe.pem"));
    // A FIFO, a directory and a character device whose reads never reach end of file: none of them
    // is a regular file.
    for (const std::filesystem::path& path :
        { file("pipe.pem"), file("folder.pem"), std::filesystem::path("/dev/zero") }) {
        dialog.cxResults->setPlainText("kept");
        answer_file(path);
        QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
        ASSERT_FALSE(boxes().empty()) << path;
        // Refused with this box and the error icon before any read, and the memo keeps its text.
        EXPECT_EQ(boxes().back(), "Cannot load " + path.string() + "\r\rIt is not a regular file");
        EXPECT_EQ(last_box().icon, platform::message_box::Icon::error) << path;
        EXPECT_EQ(dialog.cxResults->toPlainText(), "kept") << path;
    }

    // The dialog goes on: a regular file loads.
    test::write_file(file("loaded.pem"), pem().chain);
    answer_file(file("loaded.pem"));
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    EXPECT_EQ(dialog.cxResults->toPlainText() + "\n", memo_text(pem().chain));
}

TEST_F(EnrolmentActions, DoneTellsTheNextStepByTheOrderStatus)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    const struct {
        TACMEOrderStatus status;
        const char* url;
        const char* text;
    } cases[] = {
        { osNone, "", "Request done" },
        { osPending, "", "Call FinalizeDomain when the Challenges are processed" },
        { osReady, "", "Call FinalizeDomain to finalize the Order" },
        { osValid, "", "Call FinalizeDomain to get the Certificat" },
        { osInvalid, "",
            "The challenge failed, call FinalizeDomain to get the error or RegisterDomain to start a new "
            "Challenge" },
        { osExpired, "", "The certificat has expired, you should call RegisterDomain to renew it" },
        { osRevoked, "", "The certificat is revoked" },
        { osUnknown, "", "Unknow error, check OrderURL ()" },
        { osUnknown, "https://ca.test/order/7", "Unknow error, check OrderURL (https://ca.test/order/7)" },
    };
    for (const auto& c : cases) {
        // The status is set directly, so each row reaches its text without an authority.
        OrderStatusOf::set(dialog.YrnACME1, c.status);
        // The order URL is shown only in the unknown case, between parentheses; empty, it leaves
        // "()".
        dialog.YrnACME1.SetOrderURL(c.url);
        // The done handler is called directly, the way the component would call it, and its text
        // shows in an information box.
        dialog.YrnACME1Done(&dialog.YrnACME1);
        EXPECT_EQ(boxes().back(), c.text);
        EXPECT_EQ(last_box().icon, platform::message_box::Icon::information);
    }
}

} // namespace
