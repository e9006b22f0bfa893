// The worker's start-up: settings, row 3 defaults, the certificate entry,
// the watchdog and pause, against a real embedded CRM and real TLS files.
#include "relay/yrn_wa_thread.h"

#include "platform/ssl/openssl_kit.h"
#include "relay/relayhub_service.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using test::CrmDatabase;
using test::CrmSettings;

// Handed to every worker as its period. It is short so that the repeated "Could not load" entries
// the tests wait for come quickly. The pause test sleeps ten of them, 300 ms.
constexpr auto k_period = 30ms;
// The bound given to every WaitForStartup.
constexpr auto k_startup = test::k_settle_timeout;

// Each test gets its own folder, log capture, module and worker. Members are destroyed in reverse
// order, so the worker ends before the module, the log capture and the folder go away.
class WorkerTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return dir.path(); }

    // When given, today is passed to the worker as the clock its certificate checks use. Because
    // ASSERT_TRUE in a void function only returns from start, callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too.
    void start(std::function<TDateTime()> today = nullptr)
    {
        // Assigning destroys any earlier worker first. The looping tests still reset before each
        // start.
        worker
            = std::make_unique<TYRNWAThread>(dir.folder(), module.worker_log(), k_period, std::move(today));
        // The log tells how far a start-up that did not end got.
        ASSERT_TRUE(worker->WaitForStartup(k_startup)) << testing::PrintToString(messages());
    }

    // The bare message texts, in capture order, for failure output.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> all;
        for (const auto& e : log.entries())
            all.push_back(e.message);
        return all;
    }

    test::TempDir dir;
    test::LogCapture log;
    Trelayhub module;
    // Declared last so that it is destroyed first.
    std::unique_ptr<TYRNWAThread> worker;
};

TEST_F(WorkerTest, NoSettingsFileGivesTheServersDefaults)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto* server = worker->WAServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->Port(), 8888);
    EXPECT_EQ(server->PathName(), "");
    EXPECT_EQ(server->VerifyToken(), "");
    EXPECT_EQ(server->RefreshKey(), "");
    EXPECT_TRUE(server->FingerPrint());
    EXPECT_TRUE(worker->FingerPrint());
    EXPECT_FALSE(server->Active());

    // Start-up order: executed, the certificate reader's error, the cleared
    // entry, the warning, then the failed activation and the watchdog's retries.
    ASSERT_TRUE(log.wait_for_count("Could not load", 3));
    // Waiting for the third "Could not load" lets the log grow past the five fixed start-up
    // entries. At least seven are required so that index 5 exists.
    const auto all = log.entries();
    ASSERT_GE(all.size(), 7u);
    EXPECT_EQ(all[0].message, "Yrn CRM WhatsApp service is executed");
    EXPECT_EQ(all[0].event_type, 4u);
    EXPECT_EQ(all[1].event_type, 1u); // no cert.pem
    // No certificate was read, so both dates print as the zero TDateTime, 30-12-1899, and the name
    // fields are empty. That zero date is long past, hence the warning in the next entry.
    EXPECT_EQ(all[2].message,
        "Yrn CRM WhatsApp License information \r\rValid from: 30-12-1899 00:00:00\r"
        "Valid to: 30-12-1899 00:00:00\rCommon Name: \rIssuer: ");
    EXPECT_EQ(all[3].message, "Yrn CRM WhatsApp SSL Certificate expires in 7 days");
    EXPECT_EQ(all[3].event_type, 2u);
    // rfind(prefix, 0) == 0 is a starts-with test. The size check below requires some reason text
    // after the prefix.
    EXPECT_EQ(all[4].message.rfind("ERROR: Setting WA Server options ", 0), 0u) << all[4].message;
    EXPECT_GT(all[4].message.size(), std::string("ERROR: Setting WA Server options ").size());
    EXPECT_EQ(all[4].event_type, 1u);
    EXPECT_EQ(all[5].message.rfind("Could not load", 0), 0u) << all[5].message;
    // Whichever step wrote an entry, all of them share one source and one event id.
    for (const auto& e : all) {
        EXPECT_EQ(e.source, "relayhub");
        EXPECT_EQ(e.event_id, 3u);
    }
}

TEST_F(WorkerTest, SignatureCheckSetting)
{
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = { { std::nullopt, true }, { "0", false }, { "1", true }, { "0x1", true }, { "$0", false },
        { "yes", true }, { "", true }, { "-1", true } };
    for (const auto& c : cases) {
        // Removed first so that no case sees the previous one's value. With no value there is no
        // settings file at all.
        std::filesystem::remove(folder() / "chatrelay.ini");
        if (c.value) {
            TIniFile ini((folder() / "chatrelay.ini").string());
            ini.WriteString("Yrn Database", "SignatureCheck", *c.value);
        }
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(worker->WAServer()->FingerPrint(), c.on) << c.value.value_or("(absent)");
        // The setting is read at start-up, so each case needs a fresh worker.
        worker.reset();
    }
}

TEST_F(WorkerTest, RowThreeSettingsReachTheServer)
{
    const int port = test::free_port();
    CrmSettings settings;
    settings.port = port;
    settings.server_hook = "hooks/wa";
    // The hook key keeps its blanks verbatim, while the refresh key below comes back trimmed to
    // "secret-key".
    settings.hook_key = "  token with blanks ";
    settings.refresh_key = "\t secret-key \r\n";
    // The password of the encrypted key, stored scrambled by the enrolment tool.
    settings.password = ScramblePassword("tls-test-password");
    CrmDatabase crm(folder() / "db", settings);
    // An SSLPWD of only blanks does not count: the scrambled row 3 password still opens the
    // encrypted key, and no ERROR entry appears.
    test::write_settings(folder(), crm, { { "SSLPWD", "   " } });
    test::copy_tls_files(folder());
    // overwrite_existing, since the encrypted key replaces a key.pem the folder may already hold.
    std::filesystem::copy_file(test::data_path("tls/key_encrypted.pem"), folder() / "key.pem",
        std::filesystem::copy_options::overwrite_existing);

    ASSERT_NO_FATAL_FAILURE(start());
    const auto* server = worker->WAServer();
    EXPECT_EQ(server->Port(), port);
    EXPECT_EQ(server->PathName(), "hooks/wa");
    EXPECT_EQ(server->VerifyToken(), "  token with blanks ");
    EXPECT_EQ(server->RefreshKey(), "secret-key");
    EXPECT_TRUE(server->Active()) << testing::PrintToString(messages());

    // The blanks of the token travel as %20. The body echoing challenge 42 shows that the token
    // matched with its outer blanks kept.
    const auto answer = test::https_exchange(port,
        test::make_request(
            "GET", "/hooks/wa?hub.verify_token=%20%20token%20with%20blanks%20&hub.challenge=42"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "42");
    EXPECT_TRUE(log.starting_with("ERROR").empty());
}

TEST_F(WorkerTest, KeyPasswordSources)
{
    const struct {
        const char* name;
        std::optional<std::string> ssl_password;
        std::string stored;
        bool row3;
        bool opens;
    } cases[] = {
        { "SSLPWD wins over PASSWORD", "tls-test-password", ScramblePassword("wrong"), true, true },
        { "a wrong SSLPWD is not mended by PASSWORD", "wrong", ScramblePassword("tls-test-password"), true,
            false },
        { "no row 3: no password even with SSLPWD", "tls-test-password", "", false, false },
    };
    for (const auto& c : cases) {
        test::TempDir case_dir;
        CrmSettings settings;
        settings.port = test::free_port();
        settings.password = c.stored;
        // With row3 false the database gets no row 3 at all.
        CrmDatabase crm(case_dir.path() / "db", c.row3 ? std::optional(settings) : std::nullopt);
        std::vector<std::pair<std::string, std::string>> extra;
        if (c.ssl_password)
            extra.emplace_back("SSLPWD", *c.ssl_password);
        test::write_settings(case_dir.path(), crm, extra);
        test::copy_tls_files(case_dir.path());
        std::filesystem::copy_file(test::data_path("tls/key_encrypted.pem"), case_dir.path() / "key.pem",
            std::filesystem::copy_options::overwrite_existing);
        log.clear();
        // Built directly rather than through start(), because each case uses its own folder.
        worker = std::make_unique<TYRNWAThread>(case_dir.folder(), module.worker_log(), k_period);
        ASSERT_TRUE(worker->WaitForStartup(k_startup));
        EXPECT_EQ(worker->WAServer()->Active(), c.opens) << c.name << testing::PrintToString(messages());
        // These defaults differ from the 8888 and empty path of a start with no settings file.
        if (!c.row3) {
            EXPECT_EQ(worker->WAServer()->Port(), 1337);
            EXPECT_EQ(worker->WAServer()->PathName(), "webhook");
            EXPECT_EQ(worker->WAServer()->VerifyToken(), "");
        }
        // Retries can log the failure more than once, hence at least one.
        if (!c.opens) {
            EXPECT_GE(log.starting_with("Could not load key, check password.").size(), 1u) << c.name;
        }
        worker.reset();
    }
}

// The fixture key as the enrolment tool encrypts it: DES-EDE3-CBC under the
// password's UTF-8 bytes.
std::string key_encrypted_with(const std::string& password)
{
    using namespace platform::ssl;
    // Parses the plain fixture key and writes it back in traditional PEM form, encrypted under the
    // given bytes.
    const std::string plain = test::read_file(test::data_path("tls/key.pem"));
    const BioPtr in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    const PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    const BioPtr out(BIO_new(BIO_s_mem()));
    // Any failed step throws with the OpenSSL error text instead of yielding a key file.
    if (!key || !out
        || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_des_ede3_cbc(),
               reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()),
               nullptr, nullptr)
            != 1)
        throw std::runtime_error("cannot encrypt the fixture key: " + error_text());
    // BIO_get_mem_data points into the BIO's buffer. The bytes are copied into the result before
    // out frees it.
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return { data, static_cast<std::size_t>(size) };
}

TEST_F(WorkerTest, SslPasswordTypedInUtf8OrWindows1252OpensTheKey)
{
    const std::string l_stroke
        = "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87-\xC5\x82"; // "zażółć-ł", no Windows-1252 form
    const std::string e_acute = "caf\xC3\xA9"; // "café"
    const struct {
        const char* name;
        std::string key_password;
        std::string on_disk; // the bytes of SSLPWD in chatrelay.ini
        bool opens;
    } cases[] = {
        { "\"\xC5\x82\" saved as UTF-8", l_stroke, l_stroke, true },
        { "\"\xC3\xA9\" saved as UTF-8", e_acute, e_acute, true },
        { "\"\xC3\xA9\" saved as Windows-1252", e_acute, "caf\xE9", true },
        { "\"\xC5\x82\" as Windows-1252 could only give \"?\"", l_stroke,
            "za?\xF3??"
            "-?",
            false },
    };
    for (const auto& c : cases) {
        test::TempDir case_dir;
        CrmSettings settings;
        settings.port = test::free_port();
        // The row 3 password is wrong, so only SSLPWD can open the key.
        settings.password = ScramblePassword("not-the-password");
        CrmDatabase crm(case_dir.path() / "db", settings);
        test::write_settings(case_dir.path(), crm);
        // Typed by hand: the bytes as the editor saved them.
        const auto ini = case_dir.path() / "chatrelay.ini";
        test::write_file(ini, test::read_file(ini) + "SSLPWD=" + c.on_disk + "\r\n");
        test::copy_tls_files(case_dir.path());
        test::write_file(case_dir.path() / "key.pem", key_encrypted_with(c.key_password));
        log.clear();
        worker = std::make_unique<TYRNWAThread>(case_dir.folder(), module.worker_log(), k_period);
        ASSERT_TRUE(worker->WaitForStartup(k_startup)) << c.name;
        EXPECT_EQ(worker->WAServer()->Active(), c.opens) << c.name << testing::PrintToString(messages());
        if (c.opens) {
            // A successful TLS handshake and echoed challenge show that the listener really runs
            // on the decrypted key.
            const auto answer = test::https_exchange(settings.port,
                test::make_request("GET", "/webhook?hub.verify_token=verify-token&hub.challenge=7"));
            EXPECT_EQ(answer.status, 200) << c.name;
            EXPECT_EQ(answer.body, "7") << c.name;
        } else {
            EXPECT_GE(log.starting_with("Could not load key, check password.").size(), 1u) << c.name;
        }
        worker.reset();
    }
}

TEST_F(WorkerTest, UnreadableRowThreeKeepsTheDefaultsAndSslPassword)
{
    CrmDatabase crm(folder() / "db");
    // Without CLOUDSTORE the row 3 read fails. One ERROR entry must name the table.
    crm.exec("DROP TABLE CLOUDSTORE");
    test::write_settings(folder(), crm, { { "SignatureCheck", "0" } });
    ASSERT_NO_FATAL_FAILURE(start());
    const auto errors = log.starting_with("ERROR: Setting WA Server options ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("CLOUDSTORE"), std::string::npos) << errors[0].message;
    EXPECT_EQ(worker->WAServer()->Port(), 8888);
    EXPECT_EQ(worker->WAServer()->PathName(), "");
    // The ini file's SignatureCheck=0 still applies when row 3 is unreadable.
    EXPECT_FALSE(worker->WAServer()->FingerPrint());
}

TEST_F(WorkerTest, CertificateEntryAndSevenDayWarning)
{
    // One second as a fraction of a TDateTime day, 1/86400.
    const TDateTime second = 1.0 / 86400;
    const TDateTime valid_to = EncodeDateTime(2049, 12, 31, 23, 59, 59, 0);
    const struct {
        TDateTime today;
        bool warns;
    } cases[] = {
        { EncodeDate(2026, 12, 16), false }, { EncodeDate(2049, 12, 24), false }, // 7 days and 86399 s
        { EncodeDate(2049, 12, 25), true }, // 6 days and 86399 s
        { valid_to - 7 + second, true }, { EncodeDate(2050, 6, 1), true }, // expired
    };
    std::filesystem::copy_file(test::data_path("certs/tool_chain/cert.pem"), folder() / "cert.pem");
    for (const auto& c : cases) {
        log.clear();
        // The clock captures c by reference. Resetting the worker right after start-up ends it
        // within the same iteration, so the lambda never outlives c and the log is complete before
        // it is read.
        ASSERT_NO_FATAL_FAILURE(start([&] { return c.today; }));
        worker.reset();
        const auto entries = log.starting_with("Yrn CRM WhatsApp License information ");
        ASSERT_EQ(entries.size(), 1u);
        // The header is followed by "\r\r", the fields are separated by "\r", and the dates read
        // dd-mm-yyyy hh:mm:ss.
        EXPECT_EQ(entries[0].message,
            "Yrn CRM WhatsApp License information \r\r"
            "Valid from: 01-01-2025 12:00:00\r"
            "Valid to: 31-12-2049 23:59:59\r"
            "Common Name: Yrn Test Issuing CA R1 relay.example.com\r"
            "Issuer: Yrn Test CA");
        EXPECT_EQ(entries[0].event_type, 4u);
        EXPECT_EQ(
            log.starting_with("Yrn CRM WhatsApp SSL Certificate expires in 7 days").size(), c.warns ? 1u : 0u)
            << format_date_time(c.today);
    }
}

TEST_F(WorkerTest, UnconvertibleCertificateDateEndsTheWorkerSilently)
{
    std::filesystem::copy_file(test::data_path("certs/bad_time/cert.pem"), folder() / "cert.pem");
    ASSERT_NO_FATAL_FAILURE(start());
    // WaitFor returns once the thread has ended, so the log and ThreadRunning below are final.
    worker->WaitFor();
    EXPECT_EQ(messages(), std::vector<std::string> { "Yrn CRM WhatsApp service is executed" });
    EXPECT_EQ(worker->WAServer(), nullptr);
    EXPECT_FALSE(worker->ThreadRunning());
}

TEST_F(WorkerTest, PauseStopsReactivationAndContinueResumesIt)
{
    // Port 0: any free port, so that the start can succeed once the files exist.
    CrmSettings settings;
    settings.port = 0;
    CrmDatabase crm(folder() / "db", settings);
    test::write_settings(folder(), crm);
    ASSERT_NO_FATAL_FAILURE(start());
    // Two failures show that the watchdog is already retrying before the pause.
    ASSERT_TRUE(log.wait_for_count("Could not load", 2));

    worker->SetThreadRunning(false);
    // A pass under way may still end with its failure, however long it takes;
    // no pass starts after it.
    const auto paused_count = log.starting_with("Could not load").size() + 1;
    // Ten periods, 300 ms, in which an unpaused worker would have retried several times.
    std::this_thread::sleep_for(10 * k_period);
    EXPECT_LE(log.starting_with("Could not load").size(), paused_count);

    // The files appear while paused, so only a resumed pass can pick them up.
    test::copy_tls_files(folder());
    worker->SetThreadRunning(true);
    EXPECT_TRUE(test::wait_until([&] { return worker->WAServer()->Active(); }));
    // The count is unchanged after resuming, so the first pass after resuming loads the files
    // instead of failing once more.
    EXPECT_LE(log.starting_with("Could not load").size(), paused_count);
}

// A listener that ends by itself is logged, reads inactive, and the
// watchdog's next pass starts it again on the same port.
TEST_F(WorkerTest, WatchdogStartsAListenerThatEndedAgain)
{
    const int port = test::free_port();
    CrmSettings settings;
    settings.port = port;
    settings.hook_key = "token";
    CrmDatabase crm(folder() / "db", settings);
    test::write_settings(folder(), crm);
    test::copy_tls_files(folder());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(worker->WAServer()->Active()) << testing::PrintToString(messages());

    // break_listeners must have ended at least one listener on the port.
    ASSERT_GT(test::break_listeners(port), 0);
    const std::string ended = "The listener on port " + std::to_string(port) + " ended: ";
    ASSERT_TRUE(log.wait_for_count(ended, 1)) << testing::PrintToString(messages());
    EXPECT_EQ(log.starting_with(ended)[0].event_type, 1u);

    const auto handshake = test::make_request("GET", "/webhook?hub.verify_token=token&hub.challenge=42");
    // The handshake is retried until the watchdog has restarted the listener on the same port.
    EXPECT_TRUE(test::wait_until([&] { return test::https_exchange(port, handshake).body == "42"; }))
        << testing::PrintToString(messages());
    // Exactly one "ended" entry, so the restarted listener did not end again.
    EXPECT_EQ(log.starting_with(ended).size(), 1u);
}

TEST_F(WorkerTest, TerminateEndsTheThreadAndClosesTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(worker->ThreadRunning());
    worker->Terminate();
    // A second Terminate on a terminating thread must be harmless.
    worker->Terminate();
    worker->WaitFor();
    EXPECT_FALSE(worker->ThreadRunning());
    worker.reset();
}

} // namespace
