// The dialog against a scripted authority, for what pebble cannot be made to
// do: answer the certificate URL with an error document, and hold a request
// unanswered while the user closes the dialog.
#include "enrol_fixture.h"

#include "support/acme_stand_in.h"
#include "support/scoped_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>

namespace {

constexpr char k_problem[] = "Account is not authorized for this certificate";
constexpr char k_problem_shown[]
    = "Account is not authorized for this certificate (urn:ietf:params:acme:error:unauthorized)";

class EnrolmentStandIn : public test::EnrolDialog {
protected:
    void SetUp() override
    {
        EnrolDialog::SetUp();
        TfrmAcme::SetDirectoryURLs(m_server.directory_url(), m_server.directory_url());
        write_settings();
        m_crm->exec("UPDATE CLOUDSTORE SET SERVERURL = 'relay.test' WHERE ID = 3");
        write_keys();
        // Orders come out valid: the authorizations are the authority's business.
        m_server.set("POST", "/new-order",
            { 201, { { "Content-Type", "application/json" }, { "Location", "{base}/order/1" } },
                R"({"status":"valid","certificate":"{base}/cert/1"})" });
    }
    void TearDown() override
    {
        EnrolDialog::TearDown();
        TfrmAcme::SetDirectoryURLs({}, {});
    }

    // Register with the challenge server off: no port to bind.
    void press_register(TfrmAcme& dialog)
    {
        dialog.cbHTTPChallenges->setChecked(false);
        QTest::mouseClick(dialog.btRegister, Qt::LeftButton);
    }

    int requests_to(const std::string& path) const
    {
        int count = 0;
        for (const auto& request : m_server.requests())
            if (request.target == path)
                ++count;
        return count;
    }

    test::AcmeStandIn m_server;
    // The stand-in presents the test certificate for localhost.
    test::ScopedEnv m_ca_bundle { "CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").string() };
};

TEST_F(EnrolmentStandIn, AnErrorDocumentForTheCertificateIsAnErrorAndSaveKeepsTheFiles)
{
    const std::string working = "the relay's working chain\r\n";
    test::write_file(file("cert.pem"), working);
    test::write_file(file("root.pem"), working);
    m_server.set("POST", "/cert/1",
        { 403, { { "Content-Type", "application/problem+json" } },
            std::string(R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":")") + k_problem
                + R"(","status":403})" });
    TfrmAcme& dialog = open_dialog();
    press_register(dialog);
    ASSERT_TRUE(wait_box(k_problem_shown)) << ::testing::PrintToString(boxes());
    EXPECT_EQ(last_box().icon, platform::message_box::Icon::warning);
    EXPECT_EQ(dialog.mmHTTP->toPlainText().toStdString(), k_problem_shown);
    EXPECT_EQ(dialog.cxResults->toPlainText(), "");
    // No challenge was recorded, yet the order can be taken up again.
    EXPECT_TRUE(dialog.btFinalize->isEnabled());
    EXPECT_EQ(dialog.YrnACME1.OrderURL(), m_server.base() + "/order/1");

    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    EXPECT_EQ(boxes().back(), "There is no certificate to save");
    EXPECT_EQ(test::read_file(file("cert.pem")), working);
    EXPECT_EQ(test::read_file(file("root.pem")), working);
}

// Register again, and the authority refuses the new order: Finalize is
// disabled, and the earlier order is neither finalised nor downloaded.
TEST_F(EnrolmentStandIn, ARefusedNewOrderDisablesFinalize)
{
    const std::string json = "application/json";
    m_server.set("POST", "/new-order",
        { 201, { { "Content-Type", json }, { "Location", "{base}/order/1" } },
            R"({"status":"pending","authorizations":["{base}/authz/1"],"finalize":"{base}/finalize/1"})" });
    m_server.set("POST", "/authz/1",
        { 200, { { "Content-Type", json } },
            R"({"identifier":{"type":"dns","value":"relay.test"},"status":"pending","challenges":[)"
            R"({"type":"http-01","status":"pending","url":"{base}/chall/1","token":"token-1"}]})" });
    m_server.set("POST", "/order/1",
        { 200, { { "Content-Type", json } }, R"({"status":"valid","certificate":"{base}/cert/1"})" });
    TfrmAcme& dialog = open_dialog();
    press_register(dialog);
    ASSERT_TRUE(wait_box("Call FinalizeDomain when the Challenges are processed"))
        << ::testing::PrintToString(boxes());
    EXPECT_TRUE(dialog.btFinalize->isEnabled());

    m_server.set("POST", "/new-order",
        { 429, { { "Content-Type", "application/problem+json" }, { "Retry-After", "3600" } },
            R"({"type":"urn:ietf:params:acme:error:rateLimited",)"
            R"("detail":"Error creating new order :: too many certificates already issued","status":429})" });
    press_register(dialog);
    const std::string refusal = "Error creating new order :: too many certificates already issued "
                                "(urn:ietf:params:acme:error:rateLimited); try again in 3600 seconds";
    ASSERT_TRUE(wait_box(refusal)) << ::testing::PrintToString(boxes());
    EXPECT_FALSE(dialog.btFinalize->isEnabled());
    EXPECT_EQ(dialog.YrnACME1.OrderURL(), "");
    // The refusal's box comes before its request has ended.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dialog.YrnACME1.RequestCount()->Idle(); }, test::k_settle_timeout_ms));
    QTest::mouseClick(dialog.btFinalize, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(dialog.YrnACME1.RequestCount()->Idle());
    EXPECT_EQ(requests_to("/order/1"), 0);
    EXPECT_EQ(requests_to("/finalize/1"), 0);
    EXPECT_EQ(requests_to("/cert/1"), 0);
    EXPECT_EQ(dialog.cxResults->toPlainText(), "");
}

TEST_F(EnrolmentStandIn, ClosingTheDialogEndsARequestThatWaitsOnTheNetwork)
{
    m_server.hold("POST", "/new-acct");
    TfrmAcme& dialog = open_dialog();
    press_register(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return requests_to("/new-acct") == 1; }, test::k_settle_timeout_ms));
    const std::size_t shown = boxes().size();

    // What the program does once its dialog has closed. Without the abort
    // the request would wait out the client's 120 s time-out; the bound
    // leaves room for a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    dialog.close();
    m_dialog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The user's own close is no failure to report.
    EXPECT_EQ(boxes().size(), shown) << ::testing::PrintToString(boxes());
    EXPECT_EQ(requests_to("/new-order"), 0);
}

} // namespace
