// Start-up failures the operator can mend while the service runs: a wrong
// key password, missing PEM files, a port taken by another program. Each is
// logged, and the watchdog brings the server up once the cause is gone.
#include "relay/yrn_wa_thread.h"

#include "relay/relayhub_service.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr char k_key[] = "fault-hmac-key";

TEST(FaultStartup, WatchdogRecoversOnceTheCauseIsGone)
{
    namespace fs = std::filesystem;
    boost::asio::io_context ioc;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> squatter;

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::function<void(const fs::path&, int)> break_it;
        std::function<void(const fs::path&)> mend_it;
        const char* logged;
    };
    const std::vector<Case> cases = {
        { "missing PEM files", {}, [](const fs::path&, int) {},
            [](const fs::path& folder) { test::copy_tls_files(folder); }, "Could not load" },
        { "wrong key password", { { "SSLPWD", "not-the-password" } },
            [](const fs::path& folder, int) {
                test::copy_tls_files(folder);
                fs::copy_file(test::data_path("tls/key_encrypted.pem"), folder / "key.pem",
                    fs::copy_options::overwrite_existing);
            },
            [](const fs::path& folder) {
                fs::copy_file(
                    test::data_path("tls/key.pem"), folder / "key.pem", fs::copy_options::overwrite_existing);
            },
            "Could not load key, check password." },
        { "port taken", {},
            [&](const fs::path& folder, int port) {
                test::copy_tls_files(folder);
                squatter = std::make_unique<boost::asio::ip::tcp::acceptor>(ioc,
                    boost::asio::ip::tcp::endpoint(
                        boost::asio::ip::tcp::v4(), static_cast<unsigned short>(port)));
            },
            [&](const fs::path&) { squatter.reset(); }, "Could not bind socket." },
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WorkerWithCrm rig(k_key);
        const auto& dir = rig.dir;
        const auto& log = rig.log;
        const int port = rig.port;
        auto& worker = rig.worker;
        rig.make_crm(test::CrmDatabase::Where::Embedded, test::CrmSchema::Current, c.settings);
        const test::CrmDatabase& crm = *rig.crm;
        c.break_it(dir.path(), port);

        ASSERT_NO_FATAL_FAILURE(rig.launch_worker());
        ASSERT_NE(worker->WAServer(), nullptr);
        // The first attempt and at least one retry of the watchdog, each logged as an error.
        ASSERT_TRUE(log.wait_for_count(c.logged, 2));
        for (const auto& e : log.starting_with(c.logged))
            EXPECT_EQ(e.event_type, 1u);
        EXPECT_FALSE(worker->WAServer()->Active());

        c.mend_it(dir.path());
        ASSERT_TRUE(test::wait_until([&] { return worker->WAServer()->Active(); }));
        auto reply = test::post_webhook(port, test::payload("text.json"), k_key);
        ASSERT_TRUE(reply.parsed) << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(crm.count("WHATSAPPMSG"), 1);

        // Once up, the watchdog leaves it alone: no further failures.
        const auto failures = log.starting_with(c.logged).size();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(log.starting_with(c.logged).size(), failures);
        worker.reset();
    }
}

} // namespace
