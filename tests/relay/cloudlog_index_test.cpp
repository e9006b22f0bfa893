// The CLOUDLOG index against the original queries: a CLOUDLOG filled at
// random, a CRM that inserts, fills in, rewrites and deletes rows (some
// committing out of key order) while statuses and quotes are looked up; every
// look-up must give the row the original query gives on the same data.
#include "relay/cloudlog_index.h"

#include "support/crm_fixture.h"
#include "support/firebird_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Match = CloudlogIndex::Match;

TEST(CloudlogIndexKeys, OnlyWholePlatformIdsAreLookedUpByTheIndex)
{
    const struct {
        const char* id;
        bool containing;
        bool like;
    } cases[] = {
        { "wamid.HBgLMTY1MDUwNzY1MjAVAgARGBI5QTNDQTVCM0Q0Q0Q2RTY3RTcA", true, true },
        { "WAMID.abc+/=-", true, true },
        { "wamid.", false, false }, // the prefix alone
        { "wamid.a_b", true, false }, // a LIKE wildcard
        { "wamid.a%b", true, false },
        { " wamid.abc", false, false }, // blanks belong to the id as the status has it
        { "wamid.abc\"}", false, false },
        { "wamid.ab\xc3\xa4", false, false }, // outside ASCII: CONTAINING folds it its own way
        { "msg-4711", false, false }, // not the platform's form
        { "", false, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudlogIndex::LookupKey(c.id, Match::Containing).has_value(), c.containing) << c.id;
        EXPECT_EQ(CloudlogIndex::LookupKey(c.id, Match::Like).has_value(), c.like) << c.id;
    }
    EXPECT_EQ(CloudlogIndex::LookupKey("wamid.AbC", Match::Containing),
        CloudlogIndex::LookupKey("WAMID.aBc", Match::Containing));
}

class CloudlogDifferential : public ::testing::Test {
protected:
    void SetUp() override
    {
        crm.emplace(dir.path() / "db", std::nullopt);
        // Thousands of read transactions each write their end through to
        // disk; without forced writes the test takes seconds, not minutes.
        std::string output;
        ASSERT_EQ(test::run_program("/usr/bin/gfix",
                      { "-write", "async", crm->file().string(), "-user", "SYSDBA" }, {}, &output),
            0)
            << output;
        crm->configure(writer);
        crm->configure(late_writer);
        crm->configure(relay);
        crm->configure(oracle);
        oracle_reads.DefaultConnection = &oracle;
        const char* fixed = std::getenv("CHATRELAY_TEST_SEED");
        seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device {}();
        std::cout << "CloudlogDifferential seed: " << seed << " (CHATRELAY_TEST_SEED repeats it)"
                  << std::endl;
        rng.seed(seed);
    }

    std::string new_id()
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string id = "wamid.HBgN";
        for (int n = 0; n < 28; ++n)
            id += alphabet[pick(64)];
        id += "AA==";
        used.push_back(id);
        return id;
    }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    static std::string answer(const std::string& id)
    {
        return "{\"messaging_product\":\"whatsapp\",\"contacts\":[{\"input\":\"4915112345678\",\"wa_id\":"
               "\"4915112345678\"}],\"messages\":[{\"id\":\""
            + id + "\"}]}";
    }

    // MSGRESULT of a new row: mostly the platform's answer, else one of the
    // other forms a CRM writes; nothing when the row is to be filled later.
    std::optional<std::string> new_result()
    {
        const auto roll = pick(100);
        if (roll < 10)
            return std::nullopt;
        if (roll < 14)
            return std::string("ERROR: (#131030) Recipient phone number not in allowed list");
        if (roll < 20)
            return new_id(); // the id alone
        if (roll < 25) {
            const std::string a = new_id();
            return "{\"messages\":[{\"id\":\"" + a + "\"},{\"id\":\"" + new_id() + "\"}]}";
        }
        if (roll < 30 && !used.empty())
            return answer(used[pick(used.size())]); // the same message logged twice
        return answer(new_id());
    }

    // Runs `sql` with its :V parameter (when given) on `connection` in `transaction`.
    static void exec(TUniConnection& connection, TUniTransaction* transaction, const std::string& sql,
        const std::optional<std::string>& value = std::nullopt)
    {
        TUniQuery query;
        query.Connection = &connection;
        query.Transaction = transaction;
        query.SpecificOptions["AutoCommit"] = transaction ? "False" : "True";
        query.SQL = sql;
        if (sql.find(":V") != std::string::npos) {
            if (value)
                query.ParamByName("V").SetAsString(*value);
            else
                query.ParamByName("V").Clear();
        }
        query.ExecSQL();
    }

    // Inserts the row; `track`: note it as committed (the caller commits).
    bool insert(TUniConnection& connection, TUniTransaction& transaction, std::int64_t id, bool track = true)
    {
        const auto result = new_result();
        exec(connection, &transaction,
            "INSERT INTO CLOUDLOG (ID, MSGRESULT, CLOUDMSG) VALUES (" + std::to_string(id) + ", :V, '{}')",
            result);
        if (track)
            this->track(id, !result);
        return !result;
    }
    void track(std::int64_t id, bool empty)
    {
        rows.push_back(id);
        if (empty)
            empty_rows.push_back(id);
    }

    // A row written over or deleted is no longer one the CRM fills in later:
    // filling it then would be a rewrite.
    void filled(std::int64_t id)
    {
        empty_rows.erase(std::remove(empty_rows.begin(), empty_rows.end(), id), empty_rows.end());
    }

    // The form the rewritten ids are known by: CONTAINING ignores case.
    static std::string folded(std::string id)
    {
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        return id;
    }

    // Every ID the original query returns for `id`.
    std::vector<std::int64_t> original(const std::string& id, Match match)
    {
        // One read transaction per pass of look-ups: each commit costs a
        // write to disk.
        if (!oracle_reads.Active())
            oracle_reads.StartTransaction();
        TUniQuery query;
        query.Connection = &oracle;
        query.Transaction = &oracle_reads;
        query.SpecificOptions["AutoCommit"] = "False";
        query.SQL = match == Match::Containing ? "SELECT ID FROM CLOUDLOG WHERE MSGRESULT CONTAINING :WAMID "
                                               : "SELECT ID FROM CLOUDLOG WHERE MSGRESULT LIKE :MSGID";
        if (match == Match::Containing)
            query.ParamByName("WAMID").SetAsString(id);
        else
            query.ParamByName("MSGID").SetAsString("%" + id + "%");
        query.Open();
        std::vector<std::int64_t> ids;
        for (; !query.Eof(); query.Next())
            ids.push_back(query.Fields(0).AsLargeInt());
        return ids;
    }

    // The index's answer as the relay asks it: the status in a transaction
    // of its own, the quote without one. Nothing when it leaves the id to
    // the original query.
    std::optional<std::optional<std::int64_t>> through_index(const std::string& id, Match match)
    {
        TUniTransaction transaction;
        transaction.DefaultConnection = &relay;
        TUniTransaction* t = nullptr;
        if (match == Match::Containing) {
            transaction.StartTransaction();
            t = &transaction;
        }
        TUniQuery keyed;
        keyed.Connection = &relay;
        keyed.Transaction = t;
        keyed.SpecificOptions["AutoCommit"] = t ? "False" : "True";
        keyed.SQL = match == Match::Containing
            ? "SELECT ID FROM CLOUDLOG WHERE ID = :ID AND MSGRESULT CONTAINING :WAMID"
            : "SELECT ID FROM CLOUDLOG WHERE ID = :ID AND MSGRESULT LIKE :MSGID";
        std::optional<std::int64_t> confirmed;
        const auto found = index.Find(relay, t, id, match, [&](std::int64_t key) {
            keyed.ParamByName("ID").SetAsLargeInt(key);
            if (match == Match::Containing)
                keyed.ParamByName("WAMID").SetAsString(id);
            else
                keyed.ParamByName("MSGID").SetAsString("%" + id + "%");
            keyed.Open();
            if (keyed.IsEmpty())
                return false;
            confirmed = key;
            return true;
        });
        if (transaction.Active())
            transaction.Rollback();
        if (!found)
            return std::nullopt;
        EXPECT_EQ(*found, confirmed.has_value()) << id;
        return confirmed;
    }

    void compare(const std::string& id, Match match)
    {
        // Read before the look-up: the first build may finish during it.
        const bool was_ready = index.Ready();
        const auto mine = through_index(id, match);
        if (!mine) {
            // Left to the original query: only before the first build, or
            // for an id the index does not hold.
            EXPECT_TRUE(!was_ready || !CloudlogIndex::LookupKey(id, match)) << id;
            ++by_original;
            return;
        }
        ++by_index;
        const auto expected = original(id, match);
        const char* what = match == Match::Containing ? "status " : "quote ";
        if (expected.empty()) {
            EXPECT_FALSE(mine->has_value()) << what << id << " seed " << seed;
            return;
        }
        // Several rows hold the id: the original names no order, the index
        // takes the lowest ID.
        ASSERT_TRUE(mine->has_value()) << what << id << " seed " << seed;
        EXPECT_EQ(**mine, *std::min_element(expected.begin(), expected.end()))
            << what << id << " seed " << seed;
        if (expected.size() > 1)
            ++several;
    }

    // An id to look up: mostly one the CRM wrote, some unknown, some in
    // another case, some in a form the index leaves alone.
    std::string some_id()
    {
        const auto roll = pick(100);
        if (roll < 8 || used.empty())
            return "wamid.HBgNunknown" + std::to_string(pick(1000000));
        std::string id = used[pick(used.size())];
        if (roll < 16)
            std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
        else if (roll < 19)
            id = " " + id;
        else if (roll < 21)
            id.replace(10, 1, "_");
        else if (roll < 22)
            id = "4915112345678";
        return id;
    }

    test::TempDir dir;
    std::optional<test::CrmDatabase> crm;
    TUniConnection writer; // the CRM
    TUniConnection late_writer; // a CRM session that commits out of key order
    TUniConnection relay;
    TUniConnection oracle; // runs the original queries
    TUniTransaction oracle_reads;
    CloudlogIndex index { CloudlogIndex::Options { 150ms, std::chrono::minutes(10), 50ms, 97 } };
    std::uint64_t seed = 0;
    std::mt19937_64 rng;

    std::vector<std::string> used;
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> empty_rows;
    int by_index = 0;
    int by_original = 0;
    int several = 0;
};

TEST_F(CloudlogDifferential, EveryLookUpGivesTheRowOfTheOriginalQuery)
{
    std::int64_t next_id = 1;
    {
        TUniTransaction fill;
        fill.DefaultConnection = &writer;
        fill.StartTransaction();
        for (int n = 0; n < 400; ++n)
            insert(writer, fill, next_id++);
        fill.Commit();
    }
    index.Start(relay);

    constexpr int k_rounds = 3;
    constexpr int k_steps = 8;
    for (int round = 0; round < k_rounds; ++round) {
        // Ids whose row was rewritten from another id: found once a build
        // has run since (rule 1 of the index).
        std::map<std::string, std::string> rewritten; // folded -> as written
        std::uint64_t builds_at_rewrite = 0;
        for (int step = 0; step < k_steps; ++step) {
            TUniTransaction late;
            late.DefaultConnection = &late_writer;
            std::optional<std::int64_t> late_id;
            bool late_empty = false;
            TUniTransaction t;
            t.DefaultConnection = &writer;
            t.StartTransaction();
            if (chance(30)) {
                // A row taken before the ones below and committed after them.
                late.StartTransaction();
                late_id = next_id++;
                late_empty = insert(late_writer, late, *late_id, false);
            }
            bool rewrote = false;
            const int operations = 2 + static_cast<int>(pick(5));
            for (int op = 0; op < operations; ++op) {
                const auto roll = pick(100);
                if (roll < 55 || rows.empty()) {
                    insert(writer, t, next_id++);
                } else if (roll < 75 && !empty_rows.empty()) {
                    const auto at = pick(empty_rows.size());
                    exec(writer, &t,
                        "UPDATE CLOUDLOG SET MSGRESULT = :V WHERE ID = " + std::to_string(empty_rows[at]),
                        answer(new_id()));
                    empty_rows.erase(empty_rows.begin() + static_cast<std::ptrdiff_t>(at));
                } else if (roll < 82) {
                    exec(writer, &t,
                        "UPDATE CLOUDLOG SET MSGRESULT = UPPER(MSGRESULT) WHERE ID = "
                            + std::to_string(rows[pick(rows.size())]));
                } else if (roll < 88) {
                    const std::int64_t row = rows[pick(rows.size())];
                    exec(writer, &t,
                        "UPDATE CLOUDLOG SET MSGRESULT = 'ERROR: message undeliverable' WHERE ID = "
                            + std::to_string(row));
                    filled(row);
                } else if (roll < 94) {
                    const std::int64_t row = rows[pick(rows.size())];
                    const std::string id = new_id();
                    exec(writer, &t, "UPDATE CLOUDLOG SET MSGRESULT = :V WHERE ID = " + std::to_string(row),
                        answer(id));
                    rewritten.emplace(folded(id), id);
                    rewrote = true;
                    filled(row);
                } else {
                    const auto at = pick(rows.size());
                    exec(writer, &t, "DELETE FROM CLOUDLOG WHERE ID = " + std::to_string(rows[at]));
                    filled(rows[at]);
                    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
                }
            }
            t.Commit();
            // Counted after the commit: a build that began before it cannot see the rewrite.
            if (rewrote)
                builds_at_rewrite = index.Builds();

            const auto look_up = [&] {
                for (int n = 0; n < 6; ++n) {
                    const std::string id = some_id();
                    if (rewritten.count(folded(id)))
                        continue;
                    compare(id, Match::Containing);
                    compare(id, Match::Like);
                }
                // The newest rows, the ones most likely to be looked up.
                for (std::size_t n = used.size() - std::min<std::size_t>(used.size(), 3); n < used.size();
                     ++n) {
                    if (!rewritten.count(folded(used[n]))) {
                        compare(used[n], Match::Containing);
                        compare(used[n], Match::Like);
                    }
                }
                if (oracle_reads.Active())
                    oracle_reads.Rollback();
            };
            look_up();
            if (late.Active()) {
                late.Commit();
                track(*late_id, late_empty);
                look_up();
            }
        }
        // A build that began after the last rewrite has ended.
        ASSERT_TRUE(index.WaitForBuilds(builds_at_rewrite + 2, 60s)) << "no build ended";
        for (const auto& [key, id] : rewritten) {
            compare(id, Match::Containing);
            compare(id, Match::Like);
        }
        if (oracle_reads.Active())
            oracle_reads.Rollback();
    }
    std::cout << "look-ups through the index: " << by_index << ", left to the original query: " << by_original
              << ", with several rows: " << several << std::endl;
    EXPECT_GT(by_index, 150);
}

} // namespace
