// The CLOUDLOG index against the original queries: a CLOUDLOG filled at
// random, a CRM that inserts, fills in, rewrites and deletes rows (some
// committing out of key order) while statuses and quotes are looked up; every
// look-up must give the row the original query gives on the same data.
#include "relay/cloudlog_index.h"

#include "loadkit/relay_load.h"
#include "platform/os/event_log.h"
#include "relay/in_doubt_rows.h"
#include "relay/payload_handler.h"
#include "relay/whatsapp_id_index.h"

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

TEST(CloudlogIndexKeys, WhichIdsTheIndexAnswersAlone)
{
    enum Answer { None, Found, Complete };
    const struct {
        const char* id;
        Answer containing;
        Answer like;
    } cases[] = {
        { "wamid.HBgLMTY1MDUwNzY1MjAVAgARGBI5QTNDQTVCM0Q0Q0Q2RTY3RTcA", Complete, Complete },
        { "wamid.HBgNNTUxNjk5MjMxODIyMhUCABEYEjgxQkVFRDVBQTVDODFDOTg3MQA=", Complete, Complete },
        { "WAMID.HBgNNTUxNjk5MjMxODIyMhUCABEYEjgxQkVFR+/=-", Complete, Complete },
        // Past the key a character counts no more: the row holds the first ones.
        { "wamid.HBgNNTUxNjk5MjMxODIyMhUCABEYEjgxQkVFRDVB_%\"} \xc3\xa4", Complete, Complete },
        { "wamid.HBgNNTUxNjk5MjMxODIyMhUCABEYEjgxQkVF_ABCD", Complete, None }, // a LIKE wildcard in the key
        { "wamid.HBgNNTUxNjk5MjMxODIyMhUCABEYEjgxQkVF ABCD", None, None },
        { "wamid.abc+/=-", Found, Found }, // shorter: only where it ends a row's id
        { "wamid.", None, None }, // the prefix alone
        { "wamid.a_b", Found, None },
        { "wamid.a%b", None, None },
        { " wamid.abc", None, None }, // blanks belong to the id as the status has it
        { "wamid.abc\"}", None, None },
        { "wamid.ab\xc3\xa4", None, None }, // outside ASCII: CONTAINING folds it its own way
        { "wam\xc4\xb1"
          "d.abc",
            None, None },
        { "msg-4711", None, None }, // not the platform's form
        { "", None, None },
    };
    const auto answer = [](const std::string& id, Match match) {
        const auto key = CloudlogIndex::LookupKey(id, match);
        return !key ? None : key->complete ? Complete : Found;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.id, Match::Containing), c.containing) << c.id;
        EXPECT_EQ(answer(c.id, Match::Like), c.like) << c.id;
    }
    const std::string id = "wamid.HBgNNTUxNjk5MjMxODIyMhUCABEYEjgxQkVFRDVBQTVDODFDOTg3MQA=";
    std::string upper = id;
    std::transform(
        upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(CloudlogIndex::LookupKey(id, Match::Containing)->hash,
        CloudlogIndex::LookupKey(upper, Match::Containing)->hash);
    EXPECT_EQ(CloudlogIndex::LookupKey(id, Match::Containing)->hash,
        CloudlogIndex::LookupKey(id + "ZZZZ", Match::Containing)->hash);
    EXPECT_EQ(CloudlogIndex::LookupKey("wamid.AbC", Match::Containing)->hash,
        CloudlogIndex::LookupKey("WAMID.aBc", Match::Containing)->hash);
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

    // Mostly the platform's form: the same head for every message to one
    // number, then the message's own part; some shorter ones.
    std::string new_id()
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        static const char* const heads[] = { "wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEj",
            "wamid.HBgLMTY1MDUwNzY1MjAVAgARGBI", "wamid.HBgPMzQ2" };
        std::string id;
        if (chance(10)) {
            id = "wamid.S" + std::to_string(100000 + used.size()); // none is the start of another
        } else {
            id = heads[pick(std::size(heads))];
            for (int n = 0; n < 24; ++n)
                id += alphabet[pick(64)];
            id += "AA==";
        }
        used.push_back(id);
        return id;
    }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // What a CRM writes with the id: mostly the platform's answer, else
    // the id inside other text.
    std::string answer(const std::string& id)
    {
        const auto roll = pick(100);
        if (roll < 8)
            return "id=" + id + "&status=accepted";
        if (roll < 16)
            return "https://graph.facebook.com/v21.0/" + id + "/status";
        if (roll < 20)
            return "sent:" + id + ";";
        if (roll < 24)
            return "msg" + id; // after a letter
        if (roll < 27) // dotless i: CONTAINING takes it for "I"
            return "{\"messages\":[{\"id\":\"wam\xc4\xb1"
                   "d."
                + id.substr(6) + "\"}]}";
        return "{\"messaging_product\":\"whatsapp\",\"contacts\":[{\"input\":\"4915112345678\",\"wa_id\":"
               "\"4915112345678\"}],\"messages\":[{\"id\":\""
            + id + "\"}]}";
    }

    // MSGRESULT of a new row: mostly the platform's answer, else one of the
    // other forms a CRM writes; nothing when the row is to be filled later.
    // MSGRESULT of a new row: mostly the platform's answer, else one of the
    // other forms a CRM writes; nothing, or a text without the id, when the
    // row is to be filled later.
    std::optional<std::string> new_result(bool& later)
    {
        const auto roll = pick(100);
        later = roll < 10;
        if (roll < 6)
            return std::nullopt;
        if (roll < 10)
            return std::string("queued, wamid.pending");
        if (roll < 13)
            return std::string("ERROR: (#131030) Recipient phone number not in allowed list");
        if (roll < 19)
            return new_id(); // the id alone
        if (roll < 24) {
            const std::string a = new_id();
            return "{\"messages\":[{\"id\":\"" + a + "\"},{\"id\":\"" + new_id() + "\"}]}";
        }
        if (roll < 29 && !used.empty())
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
        bool later = false;
        const auto result = new_result(later);
        exec(connection, &transaction,
            "INSERT INTO CLOUDLOG (ID, MSGRESULT, CLOUDMSG) VALUES (" + std::to_string(id) + ", :V, '{}')",
            result);
        if (track)
            this->track(id, later);
        return later;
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
        if (found == IndexAnswer::Unknown)
            return std::nullopt;
        EXPECT_EQ(found == IndexAnswer::Found, confirmed.has_value()) << id;
        return confirmed;
    }

    void compare(const std::string& id, Match match)
    {
        // Read before the look-up: the first build may finish during it.
        const bool was_ready = index.Ready();
        const auto mine = through_index(id, match);
        if (!mine) {
            // Left to the original query: only before the first build, or
            // for an id the index cannot answer alone.
            const auto key = CloudlogIndex::LookupKey(id, match);
            EXPECT_TRUE(!was_ready || !key || !key->complete) << id;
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
        // takes the lowest ID, for a shorter id among the rows where it ends
        // the id.
        ASSERT_TRUE(mine->has_value()) << what << id << " seed " << seed;
        const auto key = CloudlogIndex::LookupKey(id, match);
        if (key && key->complete)
            EXPECT_EQ(**mine, *std::min_element(expected.begin(), expected.end()))
                << what << id << " seed " << seed;
        else
            EXPECT_NE(std::find(expected.begin(), expected.end(), **mine), expected.end())
                << what << id << " seed " << seed;
        if (expected.size() > 1)
            ++several;
    }

    // An id to look up: mostly one the CRM wrote, some unknown, some in
    // another case, some in a form the index leaves alone.
    std::string some_id()
    {
        const auto roll = pick(100);
        if (roll < 4 || used.empty())
            return "wamid.HBgNunknown" + std::to_string(pick(1000000));
        if (roll < 8) // the platform's form, in no row
            return "wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEjUnknown" + std::to_string(pick(1000000)) + "AA==";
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

// Statuses and quotes of a CRM that writes its rows in other forms, through
// the relay's handling of a payload: before the index is built (the
// original queries), and after, when rows are filled in or written later.
class CloudlogForms : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        crm.emplace(dir.path() / "db", std::nullopt);
        crm->configure(connection);
    }

    void handle(const std::string& body)
    {
        const LogFunction log = [](const std::string& text, std::uint32_t type) {
            if (type != platform::event_log::k_type_information)
                ADD_FAILURE() << text;
        };
        PayloadHandler handler({ connection, in_doubt, index, whatsapp_ids, log }, body);
        EXPECT_EQ(handler.handle(), PayloadHandler::Outcome::Stored);
    }

    test::TempDir dir;
    std::optional<test::CrmDatabase> crm;
    TUniConnection connection;
    InDoubtRows in_doubt;
    CloudlogIndex index { CloudlogIndex::Options {
        std::chrono::minutes(10), std::chrono::minutes(10), 50ms, 97 } };
    WhatsAppIdIndex whatsapp_ids;
};

TEST_P(CloudlogForms, EachStatusMarksItsRowAndEachQuoteFindsItsText)
{
    const bool built = GetParam();
    const auto id = [](int n) {
        return "wamid.HBgNNTUxNjk5MjMxODIyMhUCABEYEj" + std::to_string(1000 + n) + "QkVFRDVBQTVDODFDOTg3MQA=";
    };
    struct Case {
        int row;
        std::string id;
        std::string result;
        bool quoted; // LIKE is case-sensitive
        enum { Before, After, FilledLater, FilledAfterBuild } when;
    };
    const std::vector<Case> cases = {
        { 1, id(1), "id=" + id(1) + "&status=accepted", true, Case::Before },
        { 2, id(2), "https://graph.facebook.com/v21.0/" + id(2) + "/status", true, Case::Before },
        { 3, id(3), "{\"messages\":[{\"id\":\"" + id(3) + "\"}]}", true, Case::Before },
        { 4, id(4), "ref" + id(4), true, Case::Before },
        { 5, id(5),
            "{\"messages\":[{\"id\":\"wam\xc4\xb1"
            "d." + id(5).substr(6)
                + "\"}]}",
            false, Case::Before },
        { 6, "wamid.SHORT6", "/wamid.SHORT6/status", true, Case::Before }, // inside a longer run
        { 7, id(7), "{\"messages\":[{\"id\":\"" + id(7) + "\"}]}", true, Case::FilledAfterBuild },
        { 8, id(8), "id=" + id(8), true, Case::After },
        { 9, id(9), "https://graph.facebook.com/v21.0/" + id(9), true, Case::FilledLater },
    };
    const auto insert = [&](const Case& c, bool placeholder) {
        crm->add_sent_message(c.row, placeholder ? "queued" : c.result,
            "{\"text\":{\"body\":\"quote " + std::to_string(c.row) + "\"}}");
    };
    const auto fill = [&](const Case& c) {
        TUniQuery update;
        update.Connection = &connection;
        update.SQL = "UPDATE CLOUDLOG SET MSGRESULT = :V WHERE ID = " + std::to_string(c.row);
        update.ParamByName("V").SetAsString(c.result);
        update.ExecSQL();
    };
    for (const auto& c : cases)
        if (c.when == Case::Before || c.when == Case::FilledAfterBuild)
            insert(c, c.when == Case::FilledAfterBuild);
    if (built) {
        index.Start(connection);
        ASSERT_TRUE(index.WaitForBuilds(1, test::k_settle_timeout));
    }
    for (const auto& c : cases)
        if (c.when == Case::After || c.when == Case::FilledLater)
            insert(c, c.when == Case::FilledLater);
    // A miss reads the new rows, while some hold no id yet.
    handle(relay_load::envelope(
        "\"statuses\":[{\"id\":\"" + relay_load::unknown_message_id(1) + "\",\"status\":\"read\"}]"));
    for (const auto& c : cases)
        if (c.when == Case::FilledLater || c.when == Case::FilledAfterBuild)
            fill(c);

    std::string statuses;
    std::string replies;
    for (const auto& c : cases) {
        statuses
            += std::string(statuses.empty() ? "" : ",") + "{\"id\":\"" + c.id + "\",\"status\":\"sent\"}";
        replies += std::string(replies.empty() ? "" : ",") + "{\"from\":\"4915112345\",\"id\":\"wamid.REPLY"
            + std::to_string(c.row)
            + "\",\"timestamp\":\"1765800000\",\"type\":\"text\",\"context\":{\"id\":\"" + c.id
            + "\"},\"text\":{\"body\":\"ok\"}}";
    }
    handle(relay_load::envelope("\"statuses\":[" + statuses + "]"));
    handle(relay_load::envelope("\"messages\":[" + replies + "]"));

    for (const auto& c : cases) {
        const auto row = crm->rows("SELECT MSGSENT FROM CLOUDLOG WHERE ID = " + std::to_string(c.row));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_TRUE(test::flag_of(row[0], "MSGSENT")) << c.result;
        const auto reply = crm->rows(
            "SELECT MSGTXT FROM WHATSAPPMSG WHERE WHATSAPPID = 'wamid.REPLY" + std::to_string(c.row) + "'");
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].at("MSGTXT"),
            "Reply to: " + (c.quoted ? "quote " + std::to_string(c.row) : std::string()) + "\\r\\rok")
            << c.result;
    }
    EXPECT_EQ(crm->count("CLOUDLOG", test::flag_set("MSGREAD")), 0);
}

INSTANTIATE_TEST_SUITE_P(Index, CloudlogForms, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "Built" : "NotBuilt"; });

} // namespace
