// The relay as it runs: the chatrelay program from the build, started the
// way the service manager starts it, with its folder found through its unit,
// signed POSTs over TLS, its log on standard error and a CRM on a real server.
#include "relay/msg_text.h"
#include "support/relay_process.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test::CrmDatabase;
using test::CrmSettings;

// Both the signature the test posts with and the refresh key written into the relay's settings
// come from this key, so a post with any other key is forged.
constexpr char k_key[] = "e2e-hmac-key";

// Counts non-overlapping matches, resuming the search just past each one: "aaaa" holds "aa" 2
// times, not 3.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
        ++n;
    return n;
}

// A text as standard error shows it inside an entry.
std::string shown(const std::string& text)
{
    // An entry with an empty text marks where the text goes; the text is taken from the position
    // of the empty line's last character, so the entry's prefix and its final character are left
    // out.
    const std::string empty = platform::event_log::echo_line({ "relayhub", "", 4, 0, 3 });
    const std::string line = platform::event_log::echo_line({ "relayhub", text, 4, 0, 3 });
    return line.substr(empty.size() - 1, line.size() - empty.size());
}

class EndToEndTest : public ::testing::Test {
protected:
    // The CRM must exist before write_settings, which dereferences it; a machine without Firebird
    // skips the whole test.
    void SetUp() override
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP() << "no Firebird server installed";
        test::prepare_relay_folder(dir.path());
        CrmSettings settings;
        settings.port = port;
        settings.refresh_key = k_key;
        crm.emplace(dir.path() / "db", settings, CrmDatabase::Where::Server);
        test::write_settings(dir.path(), *crm);
        test::copy_tls_files(dir.path());
    }
    // The test stops the Firebird server midway, so a failed assertion there could leave it down
    // for the tests that follow; this restarts it.
    void TearDown() override
    {
        if (test::FirebirdServer::available())
            test::FirebirdServer::instance().start();
    }

    std::string log_text() const { return test::read_file(log_file); }

    // Waits until the log holds the text `count` times.
    bool wait_log(const std::string& text, std::size_t count = 1) const
    {
        return test::wait_until([&] { return occurrences(log_text(), text) >= count; });
    }

    // Members initialize in declaration order, so dir must stay declared before log_file, which is
    // built from dir.path().
    int port = test::free_port();
    test::TempDir dir;
    std::filesystem::path log_file = dir.path() / "relay.log";
    std::optional<CrmDatabase> crm;
};

TEST_F(EndToEndTest, ServiceStoresSignedMessagesAndRejectsForgedOnes)
{
    test::RelayProcess relay(dir.path(), log_file);
    ASSERT_TRUE(relay.started());
    ASSERT_TRUE(test::wait_listening(port)) << log_text();
    // The log is captured once the port listens, so these checks see only the start-up entries.
    const std::string log_start = log_text();
    EXPECT_NE(
        log_start.find("information [event 3, category 0]: Service has been started"), std::string::npos);
    EXPECT_NE(log_start.find("information [event 3, category 0]: Yrn CRM WhatsApp service is executed"),
        std::string::npos);
    // The licence text holds carriage returns, so it is searched in the form the entry gives it,
    // not as raw text.
    EXPECT_NE(
        log_start.find(shown("Yrn CRM WhatsApp License information \r\rValid from: ")), std::string::npos);
    EXPECT_EQ(log_start.find("error ["), std::string::npos) << log_start;

    const std::string body = test::payload("text.json");
    EXPECT_EQ(test::post_webhook(port, body, k_key).status, 200);
    const auto rows = crm->rows("SELECT * FROM WHATSAPPMSG");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("WHATSAPPID"), "wamid.TEXT001");
    EXPECT_EQ(rows[0].at("SENDERNAME"), "Kerry Fisher");
    EXPECT_EQ(rows[0].at("MSGTIMESTAMP"), test::local_time_text(1735732800));
    EXPECT_EQ(rows[0].at("MSGTXT"),
        escape_msg_text("Hi \"there\" / back\\slash\nline two \xf0\x9f\x98\x80 caf\xc3\xa9"));

    std::string forged = body;
    // "wamid.TEXT001" and its replacement are both 13 characters, so the body keeps its length.
    forged.replace(forged.find("wamid.TEXT001"), 13, "wamid.FORGED1");
    EXPECT_EQ(test::post_webhook(port, forged, "not the key").status, 404);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 1);

    // The database goes away: the platform is told to deliver again, and the
    // delivery after the database is back stores the message once.
    std::string later = body;
    later.replace(later.find("wamid.TEXT001"), 13, "wamid.LATER01");
    test::FirebirdServer::instance().stop();
    // With the database down the relay answers 500, which makes the platform deliver again; the
    // next delivery stores the row exactly once.
    EXPECT_EQ(test::post_webhook(port, later, k_key).status, 500);
    test::FirebirdServer::instance().start();
    EXPECT_EQ(test::post_webhook(port, later, k_key).status, 200);
    EXPECT_EQ(crm->count("WHATSAPPMSG", "WHATSAPPID = 'wamid.LATER01'"), 1);

    // SIGUSR1 pauses, SIGUSR2 resumes and SIGTERM stops the service; each wait confirms the log
    // entry before the next signal is sent.
    relay.signal(SIGUSR1);
    ASSERT_TRUE(wait_log("Service is being paused"));
    // Paused: the server still serves.
    EXPECT_EQ(test::https_exchange(
                  port, test::make_request("GET", "/webhook?hub.verify_token=verify-token&hub.challenge=7"))
                  .body,
        "7");
    relay.signal(SIGUSR2);
    ASSERT_TRUE(wait_log("Service is being resumed"));
    relay.signal(SIGTERM);
    ASSERT_TRUE(wait_log("Service is being stopped"));

    const std::string log = log_text();
    // Three messages were received: the first body, and the later body twice (500, then 200). The
    // forged body only fails validation, and two are saved.
    EXPECT_EQ(occurrences(log, "information [event 3, category 0]: Received message: "), 3u);
    EXPECT_EQ(occurrences(log, "warning [event 3, category 0]: Message validation failed: "), 1u);
    EXPECT_EQ(occurrences(log, "Message saved to CRM.WHATSAPPMSG "), 2u);
    // The later payload is matched in the form an entry shows it, since it contains line breaks.
    EXPECT_EQ(occurrences(log, shown("\r\rSaving Incoming Message " + later)), 1u);
}

} // namespace
