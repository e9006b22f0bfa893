// The dialog's actions without an authority: the Mode box, a declined key,
// Save and Load of the results memo (with the encoding a loaded file came in
// and the files' modes), the key-password prompts and row 3, and the texts of
// the component's done event.
#include "enrol_fixture.h"

#include "common/helpers.h"
#include "enrol/input_query.h"
#include "platform/os/eabort.h"
#include "support/https_test_client.h"
#include "ui/file_prompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using platform::message_box::Button;

namespace {

using EnrolmentActions = test::EnrolDialog;

constexpr char k_key_lines[]
    = "-----BEGIN RSA PRIVATE KEY-----\r\nMIIkey\r\n-----END RSA PRIVATE KEY-----\r\n";
constexpr char k_chain[] = "-----BEGIN CERTIFICATE-----\r\nMIIcert\r\n-----END CERTIFICATE-----\r\n";

// The order status lives in the component; only its requests write it.
struct OrderStatusOf : TYrnACME {
    static void set(TYrnACME& component, TACMEOrderStatus status)
    {
        (component.*(&OrderStatusOf::SetOrderStatus))(status);
    }
};

std::string utf16(const std::string& utf8, bool little_endian)
{
    std::string bytes = little_endian ? "\xff\xfe" : "\xfe\xff";
    for (const char16_t unit : QString::fromUtf8(utf8).toStdU16String()) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xff);
        bytes += little_endian ? std::string { low, high } : std::string { high, low };
    }
    return bytes;
}

void answer_file(const std::filesystem::path& path)
{
    ui::file_prompt::set_next_answer(
        [path](const ui::file_prompt::Request&) { return std::optional<std::string>(path.string()); });
}

TEST_F(EnrolmentActions, TheModeBoxChoosesTheEnvironmentAtEveryPress)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    EXPECT_EQ(dialog.edtStaging->currentText(), "Production");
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
        EXPECT_EQ(dialog.YrnACME1.Environment(), c.expected) << c.text;
    }
}

TEST_F(EnrolmentActions, AKeyDeclinedAtStartFailsTheRegistrationThroughTheWarningBox)
{
    write_settings();
    answer(Button::no); // account.key
    answer(Button::no); // key.pem
    TfrmAcme& dialog = open_dialog();
    EXPECT_FALSE(std::filesystem::exists(file("account.key")));
    EXPECT_FALSE(std::filesystem::exists(file("key.pem")));
    // Whatever the request would reach lies on loopback.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::free_port()) + "/dir";
    TfrmAcme::SetDirectoryURLs(nowhere, nowhere);
    QTest::mouseClick(dialog.cbHTTPChallenges, Qt::LeftButton);
    QTest::mouseClick(dialog.btRegister, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes().size() >= 4; }, test::k_settle_timeout_ms))
        << ::testing::PrintToString(boxes());
    TfrmAcme::SetDirectoryURLs({}, {});
    EXPECT_EQ(boxes()[2],
        "Your current web server must be able to handle the challenge response from ACME to create the "
        "expected responses");
    EXPECT_FALSE(dialog.yrnTempServer.Active());
    EXPECT_EQ(last_box().icon, platform::message_box::Icon::warning);
    EXPECT_EQ(dialog.mmHTTP->toPlainText().toStdString(), last_box().text);
}

TEST_F(EnrolmentActions, SaveWritesBothFilesOnlyWhenThereIsACertificateAndTheUserAgrees)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    // Save reads key.pem again.
    test::write_file(file("key.pem"), k_key_lines);
    const std::string with_key = std::string(k_key_lines) + " \r\n" + k_chain;
    const struct {
        const char* memo;
        std::optional<Button> answer; // nothing: no question is asked
        const char* box; // the last box shown
        const char* written; // cert.pem and root.pem afterwards, nullptr: none
    } cases[] = {
        { "", std::nullopt, "There is no certificate to save", nullptr },
        { " \r\n\t\r\n", std::nullopt, "There is no certificate to save", nullptr },
        { k_chain, Button::no,
            "This will save your certificate to the cert.pem and root.pem files\r\r"
            "Do you wish to contine",
            nullptr },
        { k_chain, Button::yes, "PEM certificate files have been created", with_key.c_str() },
        { with_key.c_str(), Button::yes, "PEM certificate files have been created", with_key.c_str() },
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file("cert.pem"));
        std::filesystem::remove(file("root.pem"));
        dialog.cxResults->setPlainText(QString::fromStdString(c.memo).remove('\r'));
        const QString before = dialog.cxResults->toPlainText();
        if (c.answer)
            answer(*c.answer);
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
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
    dialog.cxResults->setPlainText(QString(k_chain).remove('\r'));
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(boxes().back().rfind("Cannot open file \"" + file("key.pem").string() + "\".", 0), 0u)
        << boxes().back();
    EXPECT_FALSE(std::filesystem::exists(file("cert.pem")));
    EXPECT_EQ(dialog.cxResults->toPlainText(), QString(k_chain).remove('\r'));

    // A new file is its owner's alone; a file that exists keeps its mode.
    std::filesystem::remove(file("root.pem"));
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
    EXPECT_EQ(cert.st_mode & 0777, 0640u);
    EXPECT_EQ(root.st_mode & 0777, 0600u);
}

TEST_F(EnrolmentActions, EveryPromptPostsTheDomainBoxAndStoresNothingItself)
{
    write_settings();
    write_keys();
    m_crm->exec("UPDATE CLOUDSTORE SET PASSWORD = 'old' WHERE ID = 3");
    TfrmAcme& dialog = open_dialog();
    const auto row
        = [this] { return m_crm->rows("SELECT SERVERURL, PASSWORD FROM CLOUDSTORE WHERE ID = 3")[0]; };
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
        const std::string domain = "hook" + std::to_string(++n) + ".example.org";
        dialog.dbServerURL->selectAll();
        QTest::keyClicks(dialog.dbServerURL, QString::fromStdString(domain));
        InputRequest asked;
        SetNextInputAnswer([&](const InputRequest& request) {
            asked = request;
            return c.entered;
        });
        std::string password;
        EXPECT_EQ(dialog.YrnACME1Password(&dialog.YrnACME1, c.key, password), c.entered.has_value());
        EXPECT_EQ(password, c.entered.value_or(""));
        EXPECT_EQ(asked.caption, c.caption);
        EXPECT_TRUE(asked.masked);
        EXPECT_EQ(row().at("PASSWORD"), "old") << asked.caption;
        EXPECT_EQ(row().at("SERVERURL"), domain);
    }
}

TEST_F(EnrolmentActions, OnlyAPasswordThatOpenedTheDomainKeyIsStored)
{
    constexpr char k_right[] = "tls-test-password";
    write_settings();
    std::filesystem::copy_file(test::data_path("tls/key_encrypted.pem"), file("account.key"));
    std::filesystem::copy_file(test::data_path("tls/key_encrypted.pem"), file("key.pem"));
    m_crm->exec("UPDATE CLOUDSTORE SET PASSWORD = 'old' WHERE ID = 3");
    TfrmAcme& dialog = open_dialog();
    EXPECT_TRUE(boxes().empty());
    // A key made elsewhere under a password whose trailing "é" row 3 would lose.
    const std::string unstorable = "cl\xC3\xA9";
    TStrings key_with_unstorable;
    TYrnACME::GeneraRSAKey(key_with_unstorable, unstorable, 2048);
    const TStrings domain_key = dialog.YrnACME1.DomainKey();
    const std::string right_stored = ScramblePassword(k_right);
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
        if (c.lines)
            dialog.YrnACME1.SetDomainKey(*c.lines);
        const std::size_t shown = boxes().size();
        dialog.mmHTTP->clear();
        SetNextInputAnswer([&](const InputRequest&) { return c.entered; });
        bool opened = true;
        try {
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
        const bool noted = dialog.mmHTTP->toPlainText().contains("SSLPWD in chatrelay.ini");
        EXPECT_EQ(noted, c.lines == &key_with_unstorable) << entered;
    }
}

TEST_F(EnrolmentActions, LoadAndSaveKeepTheEncodingOfTheLoadedFile)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    // A file that holds its key is saved as it stands, so the bytes must come back.
    const std::string text = std::string(k_key_lines) + "Zo\xc3\xab \xe2\x82\xac caf\xc3\xa9\r\n" + k_chain;
    const std::string ansi = std::string(k_key_lines) + "Zo\xeb \x80 caf\xe9\r\n" + k_chain;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "Windows-1252", ansi },
        { "UTF-8", "\xef\xbb\xbf" + text },
        { "UTF-16 LE", utf16(text, true) },
        { "UTF-16 BE", utf16(text, false) },
    };
    for (const auto& c : cases) {
        test::write_file(file("loaded.pem"), c.bytes);
        answer_file(file("loaded.pem"));
        QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
        EXPECT_EQ(dialog.cxResults->toPlainText().toStdString() + "\n",
            QString::fromStdString(text).remove('\r').toStdString())
            << c.name;
        answer(Button::yes);
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        EXPECT_EQ(test::read_file(file("cert.pem")), c.bytes) << c.name;
        EXPECT_EQ(test::read_file(file("root.pem")), c.bytes) << c.name;
    }

    // Edited after Load, the memo is no longer that file's text: written as ANSI.
    test::write_file(file("loaded.pem"), utf16(text, true));
    answer_file(file("loaded.pem"));
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    dialog.cxResults->appendPlainText("x");
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(test::read_file(file("cert.pem")), ansi + "x\r\n");

    // A file that cannot be read: the memo has been cleared, the error shown.
    dialog.cxResults->setPlainText("old");
    answer_file(file("missing.pem"));
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    EXPECT_EQ(dialog.cxResults->toPlainText(), "");
    EXPECT_EQ(boxes().back().rfind("Cannot open file \"" + file("missing.pem").string() + "\".", 0), 0u);

    // The box of Load as the tool asks for it; Cancel leaves the memo alone.
    dialog.cxResults->setPlainText("kept");
    ui::file_prompt::Request seen;
    ui::file_prompt::set_next_answer([&](const ui::file_prompt::Request& request) {
        seen = request;
        return std::optional<std::string>();
    });
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    EXPECT_EQ(seen.title, "Load a certificate");
    EXPECT_EQ(ui::file_prompt::filter_text(seen), "Certificat (*.pem);;All files (*)");
    EXPECT_EQ(seen.file_name, "cert.pem");
    EXPECT_EQ(seen.default_suffix, "PEM");
    EXPECT_EQ(dialog.cxResults->toPlainText(), "kept");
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
        OrderStatusOf::set(dialog.YrnACME1, c.status);
        dialog.YrnACME1.SetOrderURL(c.url);
        dialog.YrnACME1Done(&dialog.YrnACME1);
        EXPECT_EQ(boxes().back(), c.text);
        EXPECT_EQ(last_box().icon, platform::message_box::Icon::information);
    }
}

} // namespace
