// Faults in the middle of a load run: the database server stopped or killed,
// the service stopped and started. The sender delivers again whatever was not
// answered 200, as the platform does; at the end every message is stored
// exactly once and every status has set its flag.
#include "relay/yrn_wa_thread.h"

#include "bench/bench_relay_load.h"
#include "relay/relayhub_service.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using test::CrmDatabase;

constexpr char k_key[] = "fault-hmac-key";
constexpr int k_sent_rows = 24;

class FaultDeliveryTest : public ::testing::Test {
protected:
    void start_crm(CrmDatabase::Where where)
    {
        test::CrmSettings settings;
        settings.port = port;
        settings.refresh_key = k_key;
        crm.emplace(dir.path() / "db", settings, where);
        for (int row = 1; row <= k_sent_rows; ++row)
            crm->add_sent_message(row, relay_load::sent_message_id(row),
                                  "{\"text\":{\"body\":\"Ihr Termin " + std::to_string(row) + "\"}}");
        test::write_settings(dir.path(), *crm);
        test::copy_tls_files(dir.path());
    }

    void start_worker()
    {
        worker = std::make_unique<TYRNWAThread>(dir.folder(), 50ms);
        ASSERT_TRUE(worker->WaitForStartup(30s));
        ASSERT_TRUE(worker->WAServer()->Active());
    }

    std::vector<relay_load::Delivery> deliveries(const std::string& run, int count) const
    {
        std::vector<relay_load::Delivery> all;
        for (int n = 0; n < count; ++n)
            all.push_back(relay_load::make_delivery(run, static_cast<std::uint64_t>(n), k_sent_rows));
        return all;
    }

    relay_load::Options load_options() const
    {
        relay_load::Options options;
        options.port = port;
        options.key = k_key;
        options.senders = 4;
        options.retry_pause = 100ms;
        options.give_up_after = 60s;
        return options;
    }

    // Rows per WHATSAPPID.
    std::map<std::string, int> stored() const
    {
        std::map<std::string, int> counts;
        for (auto& row : crm->rows("SELECT WHATSAPPID FROM WHATSAPPMSG"))
            counts[row["WHATSAPPID"]]++;
        return counts;
    }

    void expect_each_stored_once(const std::vector<relay_load::Delivery>& all, const relay_load::Result& result)
    {
        EXPECT_EQ(result.given_up, 0u);
        EXPECT_EQ(result.delivered, all.size());
        const auto counts = stored();
        std::size_t expected = 0;
        for (const auto& d : all) {
            for (const auto& id : d.message_ids) {
                ++expected;
                auto it = counts.find(id);
                EXPECT_TRUE(it != counts.end() && it->second == 1)
                    << id << " stored " << (it == counts.end() ? 0 : it->second) << " times";
            }
        }
        EXPECT_EQ(crm->count("WHATSAPPMSG"), static_cast<std::int64_t>(expected)) << "no row that was not sent";

        // Each status delivery sets "sent", "delivered", "read" on its three rows.
        std::set<int> sent, delivered, read;
        for (const auto& d : all) {
            if (d.status_rows.size() != 3)
                continue;
            sent.insert(d.status_rows[0]);
            delivered.insert(d.status_rows[1]);
            delivered.insert(d.status_rows[2]);
            read.insert(d.status_rows[2]);
        }
        for (auto& row : crm->rows("SELECT ID, MSGSENT, MSGDELIVERED, MSGREAD FROM CLOUDLOG")) {
            const int id = std::stoi(row["ID"]);
            SCOPED_TRACE("CLOUDLOG " + row["ID"]);
            EXPECT_TRUE(!sent.count(id) || row["MSGSENT"] == "True");
            EXPECT_TRUE(!delivered.count(id) || row["MSGDELIVERED"] == "True");
            EXPECT_TRUE(!read.count(id) || row["MSGREAD"] == "True");
        }
    }

    int port = test::free_port();
    test::TempDir dir;
    test::LogCapture log;
    Trelayhub module;
    std::optional<CrmDatabase> crm;
    std::unique_ptr<TYRNWAThread> worker;
};

class FaultDatabaseTest : public FaultDeliveryTest {
protected:
    void SetUp() override
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP() << "no Firebird server installed";
        start_crm(CrmDatabase::Where::Server);
        start_worker();
    }
    void TearDown() override
    {
        if (test::FirebirdServer::available())
            test::FirebirdServer::instance().start();
    }
};

TEST_F(FaultDatabaseTest, ServerStoppedAndKilledDuringALoadRun)
{
    auto& firebird = test::FirebirdServer::instance();
    const auto all = deliveries("db", 160);
    auto load = std::async(std::launch::async, [&] { return relay_load::run(all, load_options()); });

    std::this_thread::sleep_for(400ms);
    firebird.stop();
    std::this_thread::sleep_for(700ms);
    firebird.start();
    std::this_thread::sleep_for(400ms);
    firebird.kill();  // as a crash would: transactions cut in the middle
    std::this_thread::sleep_for(700ms);
    firebird.start();

    const auto result = load.get();
    EXPECT_GT(result.failed_attempts, 0u) << "the outage was not seen; the run was too short";
    expect_each_stored_once(all, result);
}

class FaultServiceTest : public FaultDeliveryTest {
protected:
    void SetUp() override
    {
        start_crm(CrmDatabase::Where::Embedded);
        start_worker();
    }
};

TEST_F(FaultServiceTest, ServiceStoppedAndStartedDuringALoadRun)
{
    const auto all = deliveries("svc", 160);
    auto load = std::async(std::launch::async, [&] { return relay_load::run(all, load_options()); });

    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(400ms);
        worker.reset();  // the service stops: the server answers what it has read, then closes

        // Nothing half-stored: each payload's messages are all there or none is.
        const auto counts = stored();
        for (const auto& d : all) {
            std::size_t present = 0;
            for (const auto& id : d.message_ids)
                present += counts.count(id);
            EXPECT_TRUE(present == 0 || present == d.message_ids.size())
                << d.message_ids.front() << ": " << present << " of " << d.message_ids.size();
        }
        std::this_thread::sleep_for(300ms);  // connections refused meanwhile
        start_worker();
    }

    const auto result = load.get();
    EXPECT_GT(result.failed_attempts, 0u) << "the stop was not seen; the run was too short";
    expect_each_stored_once(all, result);
}

} // namespace
