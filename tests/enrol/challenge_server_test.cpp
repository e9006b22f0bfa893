// The challenge server on a free loopback port: what each request target is
// answered with, what it logs, and switching it on and off.
#include "enrol_fixture.h"

#include "support/loopback_connect.h"
#include "support/pebble_server.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// One plain HTTP exchange; the server closes the connection after its answer.
std::string http_exchange(int port, const std::string& request)
{
    // connect_loopback gives a negative value on failure, and then an empty answer is returned;
    // the switched-off check relies on this.
    const int fd = test::connect_loopback(port);
    std::string answer;
    if (fd < 0)
        return answer;
    // Reading happens only if the whole request went out in one send; a short send yields an empty
    // answer.
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Reading stops when recv returns 0 or an error, which relies on the server closing after
        // its answer.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

std::string body_of(const std::string& answer)
{
    const auto end = answer.find("\r\n\r\n");
    // The body is everything after the first blank line; without one the result is empty.
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

using ChallengeServer = test::EnrolDialog;

// The page served for any target that is not a recorded token.
constexpr char k_default_page[] = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

TEST_F(ChallengeServer, ChallengeServerAnswersRecordedTokensExactly)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    const int port = test::free_port();
    // The port must be set before the server is switched on.
    dialog.yrnTempServer.SetPort(port);

    // Recorded while the server is off: not processed, Finalize enabled all the same.
    bool processed = true;
    // processed starts as true, so a false result shows that the handler cleared it while the
    // server is off.
    dialog.YrnACME1HttpChallenge(&dialog.YrnACME1, "relay.test", "OLD", "thumb", processed);
    EXPECT_FALSE(processed);
    EXPECT_TRUE(dialog.btFinalize->isEnabled());
    // A second challenge of the domain replaces its token.
    dialog.YrnACME1HttpChallenge(&dialog.YrnACME1, "relay.test", "Tok_en-1", "thumb", processed);
    dialog.YrnACME1HttpChallenge(&dialog.YrnACME1, "b.relay.test", "tok2", "thumb2", processed);

    // The box is unchecked directly, so that the click below switches it on and starts the server.
    dialog.cbHTTPChallenges->setChecked(false);
    QTest::mouseClick(dialog.cbHTTPChallenges, Qt::LeftButton);
    ASSERT_TRUE(dialog.cbHTTPChallenges->isChecked());
    ASSERT_TRUE(dialog.yrnTempServer.Active());
    dialog.YrnACME1HttpChallenge(&dialog.YrnACME1, "c.relay.test", "tok3", "thumb3", processed);
    EXPECT_TRUE(processed);

    struct Case {
        const char* request_line;
        const char* body; // nullptr: the default page
    };
    // Matching ignores a query string and accepts POST, but a case change, percent-encoding or an
    // absolute-form target gets the default page; every body pairs its token with thumb3, the
    // thumbprint of the latest challenge.
    const Case cases[] = {
        { "GET /.well-known/acme-challenge/Tok_en-1 HTTP/1.1", "Tok_en-1.thumb3" },
        { "GET /.well-known/acme-challenge/Tok_en-1?x=1 HTTP/1.1", "Tok_en-1.thumb3" },
        { "POST /.well-known/acme-challenge/tok2 HTTP/1.1", "tok2.thumb3" },
        { "GET /.well-known/acme-challenge/OLD HTTP/1.1", nullptr },
        { "GET /.well-known/acme-challenge/tok_en-1 HTTP/1.1", nullptr },
        { "GET /.well-known/acme-challenge/Tok%5Fen-1 HTTP/1.1", nullptr },
        { "GET http://relay.test/.well-known/acme-challenge/Tok_en-1 HTTP/1.1", nullptr },
        { "GET /index.html HTTP/1.1", nullptr },
    };
    for (const auto& c : cases) {
        const std::string answer
            = http_exchange(port, std::string(c.request_line) + "\r\nHost: relay.test\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.request_line << "\n" << answer;
        EXPECT_EQ(body_of(answer), c.body ? c.body : k_default_page) << c.request_line;
        if (c.body) {
            EXPECT_NE(answer.find("Content-Type: application/octet-stream"), std::string::npos) << answer;
        }
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
    const std::string head
        = http_exchange(port, "HEAD /.well-known/acme-challenge/tok3 HTTP/1.1\r\nHost: x\r\n\r\n");
    // HEAD reports the length of "tok3.thumb3": 4 + 1 + 6 = 11 characters, with no body.
    EXPECT_NE(head.find("Content-Length: 11\r\n"), std::string::npos) << head;
    EXPECT_EQ(body_of(head), "");

    // The log fills asynchronously, so the test waits for the target of the last request.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.mmHTTP->toPlainText().contains("/index.html"), test::k_settle_timeout_ms);
    const QString log = dialog.mmHTTP->toPlainText();
    EXPECT_TRUE(
        log.contains("/.well-known/acme-challenge/Tok_en-1\nChallenge for relay.test : Tok_en-1.thumb3\n"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Challenge for b.relay.test : tok2.thumb3"));
    // An absolute-form target is logged as it was received.
    EXPECT_TRUE(log.contains("http://relay.test/.well-known/acme-challenge/Tok_en-1"));

    // Off: the port is free again.
    QTest::mouseClick(dialog.cbHTTPChallenges, Qt::LeftButton);
    EXPECT_FALSE(dialog.yrnTempServer.Active());
    // With the server off, no answer comes back, so the exchange is empty.
    EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST_F(ChallengeServer, RegisterShowsTheServersMessageWhenThePortIsTaken)
{
    write_settings();
    write_keys();
    TfrmAcme& dialog = open_dialog();
    const int port = test::free_port();
    // Another server holds the port, so the dialog's bind fails.
    TIdHTTPServer other(port);
    other.SetActive(true);
    dialog.yrnTempServer.SetPort(port);
    QTest::mouseClick(dialog.btRegister, Qt::LeftButton);
    const auto shown = boxes();
    // The first box is the notice shown before the server starts; the second carries the bind
    // error.
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown[0].rfind("This application will become a HTTP server", 0), 0u);
    EXPECT_EQ(shown[1].rfind("Could not bind socket.", 0), 0u) << shown[1];
    EXPECT_FALSE(dialog.yrnTempServer.Active());
    // The check box stays checked even though the server did not start.
    EXPECT_TRUE(dialog.cbHTTPChallenges->isChecked());
}

} // namespace
