// Faults in the middle of a load run: the database server stopped or killed,
// the service stopped and started. The sender delivers again whatever was not
// answered 200, as the platform does; at the end every message is stored
// exactly once and every status has set its flag.
#include "relay/yrn_wa_thread.h"

#include "loadkit/relay_load.h"
#include "relay/relayhub_service.h"
#include "support/commit_cut_proxy.h"
#include "support/relay_process.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using test::CrmDatabase;

constexpr char k_key[] = "fault-hmac-key";
constexpr int k_sent_rows = 24;

class FaultDeliveryTest : public ::testing::Test, protected test::WorkerWithCrm {
protected:
    FaultDeliveryTest()
        : WorkerWithCrm(k_key)
    {
    }

    void start_crm(CrmDatabase::Where where)
    {
        make_service_folder(where);
        for (int row = 1; row <= k_sent_rows; ++row)
            crm->add_sent_message(row, relay_load::sent_message_id(row),
                "{\"text\":{\"body\":\"Ihr Termin " + std::to_string(row) + "\"}}");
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

    // Waits until the load run has stored `rows` messages, so that a fault
    // falls in the middle of the run however fast the machine is.
    void wait_for_rows(std::int64_t rows, const std::future<relay_load::Result>& load) const
    {
        while (crm->count("WHATSAPPMSG") < rows && load.wait_for(10ms) != std::future_status::ready) { }
    }

    // Rows per WHATSAPPID.
    std::map<std::string, int> stored() const
    {
        std::map<std::string, int> counts;
        for (auto& row : crm->rows("SELECT WHATSAPPID FROM WHATSAPPMSG"))
            counts[row["WHATSAPPID"]]++;
        return counts;
    }

    void expect_each_stored_once(
        const std::vector<relay_load::Delivery>& all, const relay_load::Result& result)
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
        EXPECT_EQ(crm->count("WHATSAPPMSG"), static_cast<std::int64_t>(expected))
            << "no row that was not sent";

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
};

class FaultDatabaseTest : public FaultDeliveryTest {
protected:
    void SetUp() override
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP() << "no Firebird server installed";
        start_crm(CrmDatabase::Where::Server);
        before_worker();
        ASSERT_NO_FATAL_FAILURE(start_worker());
    }
    void TearDown() override
    {
        if (test::FirebirdServer::available())
            test::FirebirdServer::instance().start();
    }
    virtual void before_worker() { }
};

TEST_F(FaultDatabaseTest, ServerStoppedAndKilledDuringALoadRun)
{
    auto& firebird = test::FirebirdServer::instance();
    const auto all = deliveries("db", 400);
    auto load = std::async(std::launch::async, [&] { return relay_load::run(all, load_options()); });

    wait_for_rows(30, load);
    firebird.stop();
    std::this_thread::sleep_for(700ms);
    firebird.start();
    wait_for_rows(crm->count("WHATSAPPMSG") + 30, load);
    firebird.kill(); // as a crash would: transactions cut in the middle
    std::this_thread::sleep_for(700ms);
    firebird.start();

    const auto result = load.get();
    EXPECT_GT(result.failed_attempts, 0u) << "the outage was not seen; the run was too short";
    expect_each_stored_once(all, result);
}

// The relay reaches the server through a proxy that loses the answer to one
// commit: whether the rows landed is unknown to the relay.
class FaultCommitTest : public FaultDatabaseTest {
protected:
    void before_worker() override
    {
        proxy.emplace(test::FirebirdServer::instance().port());
        TIniFile((dir.path() / "chatrelay.ini").string())
            .WriteString("Yrn Database", "Firebird server", "127.0.0.1/" + std::to_string(proxy->port()));
    }

    std::optional<test::CommitCutProxy> proxy;
};

TEST_F(FaultCommitTest, CommitWhoseAnswerIsLostIsStoredOnceWhenDeliveredAgain)
{
    struct Case {
        const char* name;
        bool commit_lands;
        std::uint64_t delivery; // three messages, none that reads CLOUDLOG
    };
    const Case cases[] = {
        { "the commit landed, its answer was lost", true, 2 },
        { "the commit never reached the server", false, 26 },
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        const auto delivery = relay_load::make_delivery("cut", cases[n].delivery, k_sent_rows);
        ASSERT_EQ(delivery.message_ids.size(), 3u);
        const std::size_t before = log.starting_with("Message saved").size();
        const auto repeats = [&] { return log.starting_with("Message already in CRM.WHATSAPPMSG ").size(); };
        const std::size_t repeats_before = repeats();
        proxy->cut_next_commit(cases[n].commit_lands);

        EXPECT_EQ(test::post_webhook(port, delivery.body, k_key).status, 500);
        EXPECT_EQ(proxy->cuts(), static_cast<int>(n + 1));
        auto counts = stored();
        for (const auto& id : delivery.message_ids)
            EXPECT_EQ(counts.count(id), cases[n].commit_lands ? 1u : 0u) << id;
        EXPECT_EQ(log.starting_with("Message saved").size(), before) << "nothing is known to be saved yet";

        if (!cases[n].commit_lands) {
            // The server has not seen the cut: the rows' transaction still
            // holds their keys, so nothing is known yet.
            EXPECT_EQ(test::post_webhook(port, delivery.body, k_key).status, 500);
            EXPECT_EQ(log.starting_with("Message saved").size(), before);
            proxy->release_held();
        }
        // The server ends the transaction once it notices the cut.
        const auto until = std::chrono::steady_clock::now() + test::k_settle_timeout;
        int status = test::post_webhook(port, delivery.body, k_key).status;
        while (status != 200 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            status = test::post_webhook(port, delivery.body, k_key).status;
        }
        EXPECT_EQ(status, 200);
        counts = stored();
        for (const auto& id : delivery.message_ids)
            EXPECT_EQ(counts[id], 1) << id;
        // A commit that landed stored them already.
        EXPECT_EQ(log.starting_with("Message saved").size(), before + (cases[n].commit_lands ? 0 : 3));
        EXPECT_EQ(repeats(), repeats_before + (cases[n].commit_lands ? 3 : 0));

        // Delivered again after its 200: stored already.
        EXPECT_EQ(test::post_webhook(port, delivery.body, k_key).status, 200);
        EXPECT_EQ(stored()[delivery.message_ids[0]], 1);
        EXPECT_EQ(repeats(), repeats_before + (cases[n].commit_lands ? 6 : 3));
    }
}

// The relay's process killed, as a crash or a power cut would, while the
// senders wait for their answers, and some answers lost on their way: a
// payload whose commit landed but whose answer never arrived comes again,
// and is found stored.
class FaultKillTest : public FaultDeliveryTest {
protected:
    void SetUp() override
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP() << "no Firebird server installed";
        start_crm(CrmDatabase::Where::Server);
        test::prepare_relay_folder(dir.path());
    }

    void start_relay(int run)
    {
        logs.push_back(dir.path() / ("relay-" + std::to_string(run) + ".log"));
        relay = std::make_unique<test::RelayProcess>(dir.path(), logs.back());
        ASSERT_TRUE(relay->started());
        ASSERT_TRUE(test::wait_listening(port)) << test::read_file(logs.back());
    }

    std::vector<std::filesystem::path> logs;
    std::unique_ptr<test::RelayProcess> relay;
};

TEST_F(FaultKillTest, RelayKilledTwiceDuringALoadRunStoresEveryMessageOnce)
{
    const auto all = deliveries("kill", 400);
    ASSERT_NO_FATAL_FAILURE(start_relay(0));
    auto options = load_options();
    options.senders = 8;
    options.lose_answer_every = 9;
    auto load = std::async(std::launch::async, [&] { return relay_load::run(all, options); });
    for (int kill = 1; kill <= 2; ++kill) {
        wait_for_rows(crm->count("WHATSAPPMSG") + 40, load);
        relay.reset();
        ASSERT_NO_FATAL_FAILURE(start_relay(kill));
    }

    const auto result = load.get();
    EXPECT_GT(result.failed_attempts, result.lost_answers)
        << "the kills were not seen; the run was too short";
    expect_each_stored_once(all, result);
    std::size_t repeats = 0;
    for (const auto& file : logs) {
        const std::string log = test::read_file(file);
        const std::string entry = "]: Message already in CRM.WHATSAPPMSG ";
        for (auto at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
            ++repeats;
    }
    EXPECT_GT(result.lost_answers, 0u);
    EXPECT_GT(repeats, 0u) << "no message came again after its commit";
    std::cout << "answers lost: " << result.lost_answers
              << ", messages found stored when delivered again: " << repeats << std::endl;
}

class FaultServiceTest : public FaultDeliveryTest {
protected:
    void SetUp() override
    {
        start_crm(CrmDatabase::Where::Embedded);
        ASSERT_NO_FATAL_FAILURE(start_worker());
    }
};

TEST_F(FaultServiceTest, ServiceStoppedAndStartedDuringALoadRun)
{
    const auto all = deliveries("svc", 400);
    auto load = std::async(std::launch::async, [&] { return relay_load::run(all, load_options()); });

    for (int round = 0; round < 2; ++round) {
        wait_for_rows(crm->count("WHATSAPPMSG") + 30, load);
        worker.reset(); // the service stops: the server answers what it has read, then closes

        // Nothing half-stored: each payload's messages are all there or none is.
        const auto counts = stored();
        for (const auto& d : all) {
            std::size_t present = 0;
            for (const auto& id : d.message_ids)
                present += counts.count(id);
            EXPECT_TRUE(present == 0 || present == d.message_ids.size())
                << d.message_ids.front() << ": " << present << " of " << d.message_ids.size();
        }
        std::this_thread::sleep_for(300ms); // connections refused meanwhile
        ASSERT_NO_FATAL_FAILURE(start_worker());
    }

    const auto result = load.get();
    EXPECT_GT(result.failed_attempts, 0u) << "the stop was not seen; the run was too short";
    expect_each_stored_once(all, result);
}

} // namespace
