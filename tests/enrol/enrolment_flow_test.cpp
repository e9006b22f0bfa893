// The dialog against a real ACME server: register with the challenge server
// answering pebble's validation, finalize until the chain arrives, save the
// PEM files, load them again and revoke.
#include "enrol_fixture.h"

#include "common/helpers.h"
#include "enrol/input_query.h"
#include "relay_probe.h"
#include "support/https_test_client.h"
#include "support/pebble_server.h"
#include "ui/file_prompt.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using platform::message_box::Button;

namespace {

constexpr char k_pending[] = "Call FinalizeDomain when the Challenges are processed";
constexpr char k_saved_hint[] = "Save the certificate to cert.pem and root.pem";

std::string lines_of(const QPlainTextEdit* memo)
{
    return memo->toPlainText().toStdString();
}

// The input boxes asked so far, as "caption|prompt|value handed in|masked".
std::vector<std::string> g_prompts;

void answer_input(const std::string& text)
{
    SetNextInputAnswer([text](const InputRequest& request) {
        g_prompts.push_back(request.caption + "|" + request.prompt + "|" + request.value + "|"
            + (request.masked ? "masked" : "plain"));
        return std::optional<std::string>(text);
    });
}

class EnrolmentFlow : public test::EnrolDialog {
protected:
    static void SetUpTestSuite() { s_pebble = new test::PebbleServer(); }
    static void TearDownTestSuite()
    {
        delete s_pebble;
        s_pebble = nullptr;
        TfrmAcme::SetDirectoryURLs({}, {});
    }
    void SetUp() override
    {
        EnrolDialog::SetUp();
        TfrmAcme::SetDirectoryURLs(s_pebble->directory_url(), s_pebble->directory_url());
    }

    static test::PebbleServer* s_pebble;
};

test::PebbleServer* EnrolmentFlow::s_pebble = nullptr;

TEST_F(EnrolmentFlow, NewKeysRegisterFinalizeSaveLoadAndRevoke)
{
    write_settings();
    m_crm->exec("UPDATE CLOUDSTORE SET SERVERURL = 'relay.test', PASSWORD = 'old' WHERE ID = 3");
    // Both keys are made here: the account key plain, the domain key under a password.
    answer(Button::yes);
    answer_input("");
    answer(Button::yes);
    answer_input("s3cret");
    TfrmAcme& dialog = open_dialog();
    const std::string key_pem = test::read_file(file("key.pem"));
    EXPECT_NE(
        key_pem.find("-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: DES-EDE3-CBC,"),
        std::string::npos);
    EXPECT_NE(test::read_file(file("account.key")).find("-----BEGIN RSA PRIVATE KEY-----\r\nMII"),
        std::string::npos);
    EXPECT_EQ(test::mode_of(file("key.pem")), 0600u);
    EXPECT_EQ(test::mode_of(file("account.key")), 0600u);
    dialog.yrnTempServer.SetPort(s_pebble->http_port());
    dialog.edtContact->setText("admin@relay.test");
    // pebble takes a request's names from its alternative names alone.
    dialog.edtAltNames->setPlainText("relay.test");

    answer_input("s3cret"); // the domain key, while the request is made
    QTest::mouseClick(dialog.btRegister, Qt::LeftButton);
    ASSERT_TRUE(wait_box(k_pending)) << ::testing::PrintToString(boxes());
    EXPECT_TRUE(dialog.yrnTempServer.Active());
    EXPECT_TRUE(dialog.btFinalize->isEnabled());
    // The plain account key asks for nothing later.
    EXPECT_EQ(g_prompts,
        (std::vector<std::string> { "Protect your key with a password|Password for account.key||masked",
            "Protect your key with a password|Password for key.pem||masked",
            "Domain Key|Domain password||masked" }));
    // The prompt's password is what the relay will open key.pem with.
    EXPECT_EQ(m_crm->rows("SELECT PASSWORD FROM CLOUDSTORE WHERE ID = 3")[0].at("PASSWORD"),
        ScramblePassword("s3cret"));
    QTRY_VERIFY_WITH_TIMEOUT(lines_of(dialog.mmHTTP).find("Challenge for relay.test : ") != std::string::npos,
        test::k_settle_timeout_ms);
    EXPECT_NE(lines_of(dialog.mmHTTP).find("/.well-known/acme-challenge/"), std::string::npos);

    // pebble may still be validating; each Finalize continues the order.
    for (int attempt = 0; attempt < 20 && lines_of(dialog.cxResults).empty(); ++attempt) {
        const std::size_t before = boxes().size();
        answer_input("s3cret");
        QTest::mouseClick(dialog.btFinalize, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes().size() > before; }, test::k_settle_timeout_ms));
    }
    ASSERT_TRUE(wait_box(k_saved_hint)) << ::testing::PrintToString(boxes());
    const std::string chain = lines_of(dialog.cxResults);
    EXPECT_EQ(chain.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

    // key.pem replaced while the dialog is open: the chain is not for it.
    test::write_file(file("key.pem"), test::read_file(test::data_path("tls/other_key.pem")));
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(boxes().back(),
        "The key file " + file("key.pem").string() + " does not match the certificate \"CN=relay.test\"\r\r"
            + "cert.pem and root.pem have not been changed");
    EXPECT_FALSE(std::filesystem::exists(file("cert.pem")));
    EXPECT_FALSE(std::filesystem::exists(file("root.pem")));
    EXPECT_EQ(lines_of(dialog.cxResults), chain);

    // The key the chain was issued for, opened at Register: no password is asked again.
    test::write_file(file("key.pem"), key_pem);
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    ASSERT_TRUE(wait_box("PEM certificate files have been created"));
    const std::string cert = test::read_file(file("cert.pem"));
    EXPECT_EQ(cert, test::read_file(file("root.pem")));
    EXPECT_EQ(cert.rfind(key_pem + " \r\n-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    EXPECT_EQ(cert.find('\n'), cert.find("\r\n") + 1);
    for (std::size_t at = cert.find('\n'); at != std::string::npos; at = cert.find('\n', at + 1))
        ASSERT_EQ(cert[at - 1], '\r') << at;
    EXPECT_EQ(test::mode_of(file("cert.pem")), 0600u);

    // A second Save finds the key in the memo and writes the same files.
    answer(Button::yes);
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(test::read_file(file("cert.pem")), cert);

    // The relay serves what was saved: the three PEM files in its folder, row 3
    // with a free port and the key password the prompt stored.
    {
        test::TempDir relay_dir;
        for (const char* name : { "cert.pem", "key.pem", "root.pem" })
            std::filesystem::copy_file(file(name), relay_dir.path() / name);
        test::CrmSettings settings;
        settings.port = test::free_port();
        settings.password = m_crm->rows("SELECT PASSWORD FROM CLOUDSTORE WHERE ID = 3")[0].at("PASSWORD");
        const test::CrmDatabase relay_crm(relay_dir.path(), settings);
        test::write_settings_file(relay_dir.path(), relay_crm);
        const test::RelayProgram relay(relay_dir.path());
        ASSERT_TRUE(relay.started());
        ASSERT_TRUE(test::wait_listening(settings.port)) << relay.log();

        const test::ServedChain served
            = test::served_chain(settings.port, "relay.test", s_pebble->root_pem());
        ASSERT_EQ(served.error, "") << relay.log();
        const std::vector<std::string> issued = test::der_certificates(chain);
        ASSERT_EQ(issued.size(), 2u);
        EXPECT_EQ(served.der, issued);
        EXPECT_EQ(issued[1], test::der_certificates(s_pebble->intermediate_pem()).at(0));
        EXPECT_NE(test::served_chain(settings.port, "other.test", s_pebble->root_pem()).error, "");
    }

    ui::file_prompt::set_next_answer([&](const ui::file_prompt::Request& request) {
        EXPECT_EQ(request.title, "Load a certificate");
        return std::optional<std::string>(file("cert.pem").string());
    });
    QTest::mouseClick(dialog.btnLoad, Qt::LeftButton);
    EXPECT_EQ(lines_of(dialog.cxResults).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

    answer_input("s3cret");
    QTest::mouseClick(dialog.btUnregister, Qt::LeftButton);
    ASSERT_TRUE(wait_box("The certificat is revoked")) << ::testing::PrintToString(boxes());

    QTest::keyClick(dialog.cxResults, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), test::k_settle_timeout_ms);
    EXPECT_FALSE(dialog.yrnTempServer.Active());
}

// pebble reuses every valid authorization for a new order of the same
// account, as Let's Encrypt does for up to 30 days.
class SecondEnrolment : public EnrolmentFlow {
protected:
    static void SetUpTestSuite()
    {
        test::PebbleOptions options;
        options.environment = { { "PEBBLE_AUTHZREUSE", "100" } };
        s_pebble = new test::PebbleServer(options);
    }

    // A new dialog on the program's folder, as at a start of the tool.
    TfrmAcme& start_tool()
    {
        if (m_dialog)
            m_dialog->close();
        TfrmAcme& dialog = open_dialog();
        dialog.yrnTempServer.SetPort(s_pebble->http_port());
        dialog.edtAltNames->setPlainText("relay.test");
        return dialog;
    }

    // Presses the button and waits for the boxes it brings.
    void press(QPushButton* button, std::size_t boxes_expected = 1)
    {
        const std::size_t before = boxes().size();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return boxes().size() >= before + boxes_expected; }, test::k_settle_timeout_ms))
            << ::testing::PrintToString(boxes());
    }

    // Finalize until a chain other than `before` is in the results.
    std::string finalize_until_chain(TfrmAcme& dialog, const std::string& before)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::string chain = lines_of(dialog.cxResults);
            if (!chain.empty() && chain != before)
                return chain;
            press(dialog.btFinalize);
        }
        ADD_FAILURE() << "no chain: " << ::testing::PrintToString(boxes());
        return {};
    }
};

TEST_F(SecondEnrolment, AfterARestartRegisterAndFinalizeBringTheNewChain)
{
    write_settings();
    m_crm->exec("UPDATE CLOUDSTORE SET SERVERURL = 'relay.test' WHERE ID = 3");
    write_keys();

    TfrmAcme& first = start_tool();
    press(first.btRegister, 2);
    ASSERT_EQ(boxes().back(), k_pending);
    const std::string first_order = first.YrnACME1.OrderURL();
    const std::string first_chain = finalize_until_chain(first, {});
    ASSERT_FALSE(first_chain.empty());

    // The authorization is still valid: the new order is ready at once and
    // finalised by Register, which ends before the chain is issued.
    TfrmAcme& second = start_tool();
    EXPECT_FALSE(second.btFinalize->isEnabled());
    press(second.btRegister, 2);
    if (lines_of(second.cxResults).empty()) {
        EXPECT_EQ(boxes().back(), "Unknow status");
    }
    const std::string second_order = second.YrnACME1.OrderURL();
    EXPECT_NE(second_order, first_order);
    EXPECT_FALSE(second_order.empty());
    // No challenge was offered, and Finalize takes the order up again.
    EXPECT_EQ(lines_of(second.mmHTTP).find("Challenge for "), std::string::npos);
    ASSERT_TRUE(second.btFinalize->isEnabled());
    const std::string second_chain = finalize_until_chain(second, {});
    EXPECT_FALSE(second_chain.empty());
    EXPECT_NE(second_chain, first_chain);
    EXPECT_EQ(second.YrnACME1.OrderURL(), second_order);
    EXPECT_EQ(boxes().back(), k_saved_hint);
}

} // namespace
