// Webhook payloads through the worker's real server into a real CRM:
// statuses, messages of every type, failures and the answers they get; each
// on the current CRM schema and on one with SMALLINT flags and CHAR keys.
#include "relay/yrn_wa_thread.h"

#include "loadkit/relay_load.h"
#include "relay/msg_text.h"
#include "relay/relayhub_service.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test::CrmDatabase;
using test::CrmRow;
using test::CrmSchema;
using test::CrmSettings;
using test::flag_of;
using test::flag_set;

// The key the worker checks signatures with; a post signed with any other key is refused.
constexpr char k_key[] = "hmac-key";

// Each TEST_P runs once per CRM schema given in INSTANTIATE_TEST_SUITE_P; the crm, worker, port
// and log used below come from WorkerWithCrm.
class PayloadTest : public ::testing::TestWithParam<CrmSchema>, protected test::WorkerWithCrm {
protected:
    PayloadTest()
        : WorkerWithCrm(k_key)
    {
    }
    void SetUp() override { start(CrmDatabase::Where::Embedded, GetParam()); }

    // The service folder is made before the worker starts, never after.
    void start(CrmDatabase::Where where, CrmSchema schema)
    {
        make_service_folder(where, schema);
        start_worker();
    }

    // Also a restart: the old worker ends first.
    void start_worker()
    {
        // ASSERT_NO_FATAL_FAILURE stops the test here if the start failed, instead of posting to
        // no worker; clearing the log afterwards leaves each test only the entries of its own
        // posts.
        ASSERT_NO_FATAL_FAILURE(WorkerWithCrm::start_worker());
        log.clear();
    }

    // Rows of WHATSAPPMSG by WHATSAPPID.
    std::map<std::string, CrmRow> messages() const
    {
        // Keyed by WHATSAPPID, so two rows with one id collapse into the last one read; tests that
        // count duplicates query the table directly.
        std::map<std::string, CrmRow> by_id;
        for (auto& row : crm->rows("SELECT * FROM WHATSAPPMSG"))
            by_id[row["WHATSAPPID"]] = row;
        return by_id;
    }

    std::string field(const CrmRow& row, const char* name) const
    {
        // A missing column reads as an empty string, so field never throws and cannot tell an
        // absent column from an empty value.
        const auto it = row.find(name);
        return it == row.end() ? std::string() : it->second;
    }

    // The "Received message: " entry, then the warnings, and nothing else.
    void expect_received(const std::string& body, const std::vector<std::string>& warnings = {})
    {
        const auto entries = log.entries();
        // Asserted first so the indexing below stays inside the entries; type 4 marks the received
        // entry and type 2 each warning.
        ASSERT_EQ(entries.size(), 1 + warnings.size());
        EXPECT_EQ(entries[0].message, "Received message: " + body);
        EXPECT_EQ(entries[0].event_type, 4u);
        for (std::size_t n = 0; n < warnings.size(); ++n) {
            EXPECT_EQ(entries[1 + n].message, warnings[n]);
            EXPECT_EQ(entries[1 + n].event_type, 2u);
        }
    }
};

TEST_P(PayloadTest, TextMessageFillsEveryColumn)
{
    const std::string body = test::payload("text.json");
    const auto answer = test::post_webhook(port, body, k_key);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");

    // The ID is 32 upper-case hex digits, MSGJSON holds the whole trimmed body, and MSGTXT the
    // escaped text, with quotes, solidus, backslash, newline and the non-ASCII characters all as
    // escapes.
    const auto rows = crm->rows("SELECT * FROM WHATSAPPMSG");
    ASSERT_EQ(rows.size(), 1u);
    const CrmRow& row = rows[0];
    const std::string escaped = "Hi \\\"there\\\" \\/ back\\\\slash\\nline two \\uD83D\\uDE00 caf\\u00E9";
    EXPECT_EQ(field(row, "ID").size(), 32u);
    EXPECT_EQ(field(row, "ID").find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_FALSE(flag_of(row, "MSGREAD"));
    EXPECT_EQ(field(row, "WHATSAPPID"), "wamid.TEXT001");
    EXPECT_EQ(field(row, "DISPLAYPHONE"), "15550783881");
    EXPECT_EQ(field(row, "SENDERNAME"), "Kerry Fisher");
    EXPECT_EQ(field(row, "PHONENO"), "16315551181");
    EXPECT_EQ(field(row, "MSGTIMESTAMP"), test::local_time_text(1735732800));
    EXPECT_EQ(field(row, "MSGTYPE"), "text");
    EXPECT_EQ(field(row, "MIMETYPE"), "");
    EXPECT_EQ(field(row, "SHA256"), "");
    EXPECT_EQ(field(row, "IMAGEID"), "");
    EXPECT_EQ(field(row, "MSGJSON"), Trim(body));
    EXPECT_EQ(field(row, "MSGTXT"), escaped);

    // Exactly two entries: the received body, then the saved entry ending with the same escaped
    // text as MSGTXT.
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Received message: " + body);
    EXPECT_EQ(entries[1].message, "Message saved to CRM.WHATSAPPMSG " + escaped);
    EXPECT_EQ(entries[1].event_type, 4u);
}

TEST_P(PayloadTest, RepliesAndReactionsQuoteTheSentMessage)
{
    crm->add_sent_message(7,
        "{\"messaging_product\":\"whatsapp\",\"messages\":[{\"id\":\"WAMID.SENT-ABC\"}]}",
        "{\"messaging_product\":\"whatsapp\",\"type\":\"text\",\"text\":{\"body\":\"Meet at 10/11?\"}}");
    // The first delivery stores all four rows, but the reply's quote stays empty because the
    // stored result holds the id upper-case.
    EXPECT_EQ(test::post_webhook(port, test::payload("replies.json"), k_key).status, 200);

    auto rows = messages();
    ASSERT_EQ(rows.size(), 4u);
    // LIKE is case-sensitive, so the quote needs the id as the CRM stored it.
    EXPECT_EQ(field(rows["wamid.REPLY001"], "MSGTXT"), "Reply to: \\r\\rYes, please");
    // After the id is rewritten in the payload's case, the rows are deleted so the same payload is
    // stored again instead of being answered as already in the table.
    crm->exec("UPDATE CLOUDLOG SET MSGRESULT = '{\"messages\":[{\"id\":\"wamid.SENT-ABC\"}]}' WHERE ID = 7");
    crm->exec("DELETE FROM WHATSAPPMSG");
    EXPECT_EQ(test::post_webhook(port, test::payload("replies.json"), k_key).status, 200);

    rows = messages();
    ASSERT_EQ(rows.size(), 4u);
    // A reply puts the quoted text before two escaped carriage returns; a reaction puts it first
    // and the emoji after "Reaction: "; REPLY002 and REACT002 get empty quotes and keep only the
    // fixed parts.
    EXPECT_EQ(field(rows["wamid.REPLY001"], "MSGTXT"), "Reply to: Meet at 10\\/11?\\r\\rYes, please");
    EXPECT_EQ(field(rows["wamid.REPLY002"], "MSGTXT"), "Reply to: \\r\\rAnd this?");
    EXPECT_EQ(field(rows["wamid.REACT001"], "MSGTXT"), "Meet at 10\\/11?\\r\\rReaction: \\uD83D\\uDC4D");
    EXPECT_EQ(field(rows["wamid.REACT001"], "MSGTYPE"), "reaction");
    EXPECT_EQ(field(rows["wamid.REACT002"], "MSGTXT"), "\\r\\rReaction: ");
}

TEST_P(PayloadTest, MediaAndOtherTypes)
{
    const std::string body = test::payload("media.json");
    EXPECT_EQ(test::post_webhook(port, body, k_key).status, 200);

    const struct {
        const char* id;
        const char* type;
        const char* text;
        const char* mime;
        const char* sha;
        const char* media;
    } expected[] = {
        { "wamid.IMAGE001", "image", "Our new office", "image/jpeg",
            "Zx3mJ2WJ1w9l1Qv5zM0k7fXb2Yc=", "1003383421387256" },
        { "wamid.TEXT002", "text", "see above", "", "", "" },
        { "wamid.DOC001", "document", " invoice-2025-01.pdf", "application/pdf",
            "q2Zf1y+Yx0T7c9b8JkL3mN4o5P6=", "2208745162963451" },
        { "wamid.DOC002", "document", "Signed contract.pdf",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
            "aGVsbG8=", "2208745162963452" },
        { "wamid.AUDIO001", "audio", "", "audio/ogg", "b3B1cw==", "917653214987654" },
        { "wamid.AUDIO002", "audio", "", "audio/x-some-very-lo", "bG9uZw==", "917653214987655" },
        { "wamid.STICKER001", "sticker", "", "image/webp", "c3RpY2tlcg==", "1119463289512345" },
        { "wamid.LOC001", "location", "", "", "", "" },
    };
    // AUDIO002's MIME type is cut to twenty characters as cut_audio_mime_type does, and every
    // row's MSGJSON is the whole trimmed body, not only its own message.
    auto rows = messages();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (const auto& e : expected) {
        const CrmRow& row = rows[e.id];
        EXPECT_EQ(field(row, "MSGTYPE"), e.type) << e.id;
        EXPECT_EQ(field(row, "MSGTXT"), e.text) << e.id;
        EXPECT_EQ(field(row, "MIMETYPE"), e.mime) << e.id;
        EXPECT_EQ(field(row, "SHA256"), e.sha) << e.id;
        EXPECT_EQ(field(row, "IMAGEID"), e.media) << e.id;
        EXPECT_EQ(field(row, "MSGJSON"), Trim(body)) << e.id;
    }
    // One saved entry per stored row, no more.
    EXPECT_EQ(log.starting_with("Message saved to CRM.WHATSAPPMSG ").size(), std::size(expected));
}

TEST_P(PayloadTest, SeveralEntriesAndChanges)
{
    // The post is bracketed by two clock readings, so the storage time of SEV004 can be checked
    // without a fixed clock.
    const std::int64_t before = std::time(nullptr);
    EXPECT_EQ(test::post_webhook(port, test::payload("several.json"), k_key).status, 200);
    const std::int64_t after = std::time(nullptr);

    auto rows = messages();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(field(rows["wamid.SEV001"], "SENDERNAME"), "Last Contact");
    EXPECT_EQ(field(rows["wamid.SEV001"], "DISPLAYPHONE"), "15550000001");
    // No contacts in this change: no name, whatever the change before had.
    EXPECT_EQ(field(rows["wamid.SEV002"], "SENDERNAME"), "");
    EXPECT_EQ(field(rows["wamid.SEV002"], "DISPLAYPHONE"), "15550000002");
    // A timestamp of "0" is stored as the epoch in local time, not replaced by the storage time.
    EXPECT_EQ(field(rows["wamid.SEV002"], "MSGTIMESTAMP"), test::local_time_text(0));
    EXPECT_EQ(field(rows["wamid.SEV003"], "SENDERNAME"), "Third");
    EXPECT_EQ(field(rows["wamid.SEV003"], "MSGTIMESTAMP"), test::local_time_text(1735732822));
    // A timestamp that does not read as a number: the time of storage.
    const std::string stored = field(rows["wamid.SEV004"], "MSGTIMESTAMP");
    EXPECT_TRUE(stored >= test::local_time_text(before) && stored <= test::local_time_text(after)) << stored;
}

// Each CLOUDLOG row holds a sent message's id in its result; the expected flags show sent,
// delivered and read set independently per row, and row 8, whose result holds no id, keeps all
// three unset.
TEST_P(PayloadTest, DeliveryStatusesSetFlags)
{
    struct Row {
        int id;
        const char* result;
        bool sent;
        bool delivered;
        bool read;
    };
    const Row rows[] = {
        { 1, "{\"messages\":[{\"id\":\"wamid.S1\"}]}", true, false, false },
        { 2, "{\"messages\":[{\"id\":\"wamid.S2\"}]}", false, true, false },
        { 3, "{\"messages\":[{\"id\":\"WAMID.s3\"}]}", false, true, true }, // CONTAINING ignores case
        { 4, "{\"messages\":[{\"id\":\"wamid.S4\"}]}", false, false, false },
        { 5, "{\"messages\":[{\"id\":\"wamid.S5\"}]}", true, false, false },
        { 6, "{\"messages\":[{\"id\":\"wamid.S6\"}]}", false, false, false },
        { 7, "{\"messages\":[{\"id\":\"wamid.S7\"}]}", true, true, true },
        { 8, "unrelated", false, false, false },
    };
    for (const auto& r : rows)
        crm->add_sent_message(r.id, r.result, "{}");
    const std::string body = test::payload("statuses.json");
    EXPECT_EQ(test::post_webhook(port, body, k_key).status, 200);

    for (const auto& r : rows) {
        const auto found = crm->rows("SELECT * FROM CLOUDLOG WHERE ID = " + std::to_string(r.id));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(flag_of(found[0], "MSGSENT"), r.sent) << r.id;
        EXPECT_EQ(flag_of(found[0], "MSGDELIVERED"), r.delivered) << r.id;
        EXPECT_EQ(flag_of(found[0], "MSGREAD"), r.read) << r.id;
    }
    // Statuses only flag CLOUDLOG rows: no message row is written and the log holds only the
    // received entry.
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
    expect_received(body);
}

// Rows the CRM writes once the relay's index is built: the id after other
// characters, and a row that holds no id until after the relay read it.
TEST_P(PayloadTest, StatusesAndQuotesFindRowsTheCrmWroteAfterTheIndexWasBuilt)
{
    // Waiting for the first index build means every row added below is written after the index
    // exists, the case this test is about.
    ASSERT_TRUE(worker->cloudlog_index().WaitForBuilds(1, test::k_settle_timeout));
    // The four ids differ only in the middle digits, 4001 to 4004.
    const auto id = [](int n) {
        return "wamid.HBgLMTY1MDUwNzY1MjAVAgARGBI" + std::to_string(4000 + n) + "QTNDQTVCM0Q0Q0Q2RTY3RTcA";
    };
    // Row 1 holds the id after "id=", row 2 inside a URL path and row 3 inside JSON, so each id
    // follows other characters.
    const std::map<int, std::string> results = {
        { 1, "id=" + id(1) },
        { 2, "https://graph.facebook.com/v21.0/" + id(2) + "/status" },
        { 3, "{\"messages\":[{\"id\":\"" + id(3) + "\"}]}" },
    };
    for (const auto& [row, result] : results)
        crm->add_sent_message(row, result, "{\"text\":{\"body\":\"quote " + std::to_string(row) + "\"}}");
    // Row 4 is written without any id yet.
    crm->add_sent_message(4, "sending", "{\"text\":{\"body\":\"quote 4\"}}");
    const auto statuses = [](const std::vector<std::string>& ids, const char* status) {
        std::string list;
        for (const auto& s : ids)
            list += std::string(list.empty() ? "" : ",") + "{\"id\":\"" + s + "\",\"status\":\"" + status
                + "\"}";
        return relay_load::envelope("\"statuses\":[" + list + "]");
    };
    // The relay reads the rows at this miss, row 4 before it holds its id.
    EXPECT_EQ(
        test::post_webhook(port, statuses({ relay_load::unknown_message_id(4) }, "read"), k_key).status, 200);
    // Only now does row 4 get its id, after the relay has already read the rows at the miss above.
    crm->exec("UPDATE CLOUDLOG SET MSGRESULT = '{\"messages\":[{\"id\":\"" + id(4) + "\"}]}' WHERE ID = 4");

    EXPECT_EQ(test::post_webhook(port, statuses({ id(1), id(2), id(3), id(4) }, "sent"), k_key).status, 200);
    // All four rows are found by the sent status, and none is flagged read, so the earlier read
    // status for an unknown id touched none of them.
    EXPECT_EQ(crm->count("CLOUDLOG", flag_set("MSGSENT")), 4);
    EXPECT_EQ(crm->count("CLOUDLOG", flag_set("MSGREAD")), 0);
    // One reply per row, each with context.id naming that row's id; each reply must quote its
    // row's request body, so quotes also find rows written late.
    std::string replies;
    for (int row = 1; row <= 4; ++row)
        replies += std::string(replies.empty() ? "" : ",") + "{\"from\":\"4915112345\",\"id\":\"wamid.R"
            + std::to_string(row) + "\",\"timestamp\":\"1765800000\",\"type\":\"text\",\"context\":{\"id\":\""
            + id(row) + "\"},\"text\":{\"body\":\"ok\"}}";
    EXPECT_EQ(
        test::post_webhook(port, relay_load::envelope("\"messages\":[" + replies + "]"), k_key).status, 200);
    auto rows = messages();
    for (int row = 1; row <= 4; ++row)
        EXPECT_EQ(field(rows["wamid.R" + std::to_string(row)], "MSGTXT"),
            "Reply to: quote " + std::to_string(row) + "\\r\\rok");
}

TEST_P(PayloadTest, ChangeWithStatusesAndMessagesHandlesOnlyTheStatuses)
{
    crm->add_sent_message(1, "wamid.S1", "{}");
    EXPECT_EQ(test::post_webhook(port, test::payload("statuses_and_messages.json"), k_key).status, 200);
    EXPECT_EQ(crm->count("CLOUDLOG", flag_set("MSGDELIVERED")), 1);
    const auto rows = messages();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->first, "wamid.MIXED001");
}

// PHONENO is VARCHAR(20) and LONG002's is 33 characters: only its insert fails, LONG001 and
// LONG003 are stored and the answer is still 200.
TEST_P(PayloadTest, OneMessageTooLongForItsColumnFailsAlone)
{
    const std::string body = test::payload("too_long.json");
    EXPECT_EQ(test::post_webhook(port, body, k_key).status, 200);
    const auto rows = messages();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.count("wamid.LONG001"));
    EXPECT_TRUE(rows.count("wamid.LONG003"));
    const auto errors = log.entries();
    // Four entries: received, the error of type 1, and the two saved entries.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[1].event_type, 1u);
    EXPECT_EQ(
        errors[1].message.rfind("Column 'PHONENO': text of 33 characters is too long for VARCHAR(20)", 0), 0u)
        << errors[1].message;
    // The error ends with its stage, "Saving Incoming Message", and the whole body, after two
    // carriage returns.
    const std::string tail = "\r\rSaving Incoming Message " + body;
    ASSERT_GT(errors[1].message.size(), tail.size());
    EXPECT_EQ(errors[1].message.substr(errors[1].message.size() - tail.size()), tail);
    EXPECT_EQ(log.starting_with("Message saved to CRM.WHATSAPPMSG ").size(), 2u);
}

// The database refuses one row after its trigger wrote elsewhere: that row
// and what its trigger wrote are undone, the others are kept.
TEST_P(PayloadTest, RowTheDatabaseRefusesIsUndoneAloneWithWhatItsTriggerWrote)
{
    // The trigger writes to TRIGGERED before it raises for SEV002, so the counts show the refused
    // row's undo also removes its trigger's write: three rows there, none for SEV002.
    crm->exec("CREATE TABLE TRIGGERED (WHATSAPPID VARCHAR(100))");
    crm->exec("CREATE EXCEPTION ROW_REFUSED 'refused'");
    crm->exec("CREATE TRIGGER WHATSAPPMSG_REFUSE FOR WHATSAPPMSG AFTER INSERT AS BEGIN "
              "INSERT INTO TRIGGERED (WHATSAPPID) VALUES (NEW.WHATSAPPID); "
              "IF (NEW.WHATSAPPID = 'wamid.SEV002') THEN EXCEPTION ROW_REFUSED; END");
    const std::string body = test::payload("several.json");
    EXPECT_EQ(test::post_webhook(port, body, k_key).status, 200);
    const auto rows = messages();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows.count("wamid.SEV002"));
    EXPECT_EQ(crm->count("TRIGGERED"), 3);
    EXPECT_EQ(crm->count("TRIGGERED", "WHATSAPPID = 'wamid.SEV002'"), 0);
    EXPECT_EQ(log.starting_with("Message saved to CRM.WHATSAPPMSG ").size(), 3u);
}

// A wrong signature is answered 404 and logs a single warning of type 2, with nothing stored.
TEST_P(PayloadTest, FailedSignatureStoresNothingAndLogsOneWarning)
{
    const std::string body = test::payload("text.json");
    const auto answer = test::post_webhook(port, body, "another key");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].event_type, 2u);
    EXPECT_EQ(
        entries[0].message.rfind("Message validation failed: Failed to calcualte sha256 finger print", 0),
        0u);
}

// A blank body logs nothing; a body that is not a JSON object logs the received entry and a
// warning with the parse error and its offset; valid JSON with nothing to store logs only the
// received entry; every case is answered 200.
TEST_P(PayloadTest, BodiesWithNothingToStore)
{
    const std::string not_json = "Payload not stored, the body is not a JSON object: ";
    // Nine characters of {"entry": come first, so offset 1008 is the thousandth '[', where the
    // depth limit is reached.
    const std::string deep = "{\"entry\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
    const struct {
        const char* name;
        std::string body;
        bool logged;
        std::string warning;
    } cases[] = {
        { "blank", " \r\n\t ", false, "" },
        { "not json", "this is not JSON", true, not_json + "syntax error at offset 0" },
        { "cut short", "{\"entry\":[", true, not_json + "incomplete JSON at offset 10" },
        { "nested too deep", deep, true, not_json + "too deep at offset 1008" },
        { "json without entries", "{\"object\":\"whatsapp_business_account\"}", true, "" },
        { "change without messages", "{\"entry\":[{\"changes\":[{\"value\":{\"contacts\":[]}}]}]}", true,
            "" },
        { "array", "[1,2,3]", true, not_json + "the document is not an object" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so expect_received sees only this post's entries.
        log.clear();
        const auto answer = test::post_webhook(port, c.body, k_key);
        EXPECT_EQ(answer.status, 200);
        if (!c.logged)
            EXPECT_TRUE(log.entries().empty());
        else if (c.warning.empty())
            expect_received(c.body);
        else
            expect_received(c.body, { c.warning });
    }
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
}

// Entries that would become rows without an id are skipped, each with its
// reason; a text with a lone surrogate escape keeps its message.
TEST_P(PayloadTest, MessagesWithoutATextIdAreSkippedAndTheOthersStored)
{
    const std::string body = "{\"entry\":[{\"changes\":[{\"value\":{\"messages\":[1,\"two\",null,"
                             "{\"id\":7,\"type\":\"text\"},{\"id\":\" \",\"type\":\"text\"},"
                             "{\"id\":\"wamid.LONE\",\"timestamp\":\"0\",\"type\":\"text\","
                             "\"text\":{\"body\":\"a\\ud800b\"}}]}}]}]}";
    EXPECT_EQ(test::post_webhook(port, body, k_key).status, 200);
    const auto rows = messages();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(field(rows.at("wamid.LONE"), "MSGTXT"), "a\\uFFFDb");

    const std::string at = "entry[0].changes[0].value.messages[";
    const std::string not_object = "Incoming message skipped, it is not an object: " + at;
    const std::string no_id = "Incoming message skipped, it has no text id: " + at;
    const auto entries = log.entries();
    // Seven entries: received, the five warnings in array order with their index, and one saved
    // entry.
    ASSERT_EQ(entries.size(), 7u);
    const std::vector<std::string> warnings
        = { not_object + "0]", not_object + "1]", not_object + "2]", no_id + "3]", no_id + "4]" };
    for (std::size_t n = 0; n < warnings.size(); ++n) {
        EXPECT_EQ(entries[1 + n].message, warnings[n]);
        EXPECT_EQ(entries[1 + n].event_type, 2u);
    }
    EXPECT_EQ(entries[6].message, "Message saved to CRM.WHATSAPPMSG a\\uFFFDb");
}

// The platform delivers at least once: a message whose id a row holds is
// answered 200 and not stored again, also after a restart of the relay.
TEST_P(PayloadTest, RedeliveredMessagesAreStoredOnce)
{
    // Joins messages made by relay_load::message_json into one envelope, in the order given.
    const auto body = [](const std::vector<std::string>& ids) {
        std::string messages;
        for (const auto& id : ids)
            messages += (messages.empty() ? "" : ",") + relay_load::message_json(id, 0, 1, 0);
        return relay_load::envelope("\"messages\":[" + messages + "]");
    };
    const auto post = [&](const std::string& text) { return test::post_webhook(port, text, k_key).status; };
    const auto repeats = [&] { return log.starting_with("Message already in CRM.WHATSAPPMSG ").size(); };
    const auto saved = [&] { return log.starting_with("Message saved to CRM.WHATSAPPMSG ").size(); };
    // several.json holds four messages: the first post stores them, the second finds all four as
    // repeats.
    const std::string first = test::payload("several.json");
    // One repeat, one new id twice, and an id that differs from a stored one in case only.
    const std::string mixed = body({ "wamid.SEV002", "wamid.NEW001", "wamid.NEW001", "wamid.sev001" });

    EXPECT_EQ(post(first), 200);
    EXPECT_EQ(post(first), 200);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 4);
    EXPECT_EQ(saved(), 4u);
    EXPECT_EQ(repeats(), 4u);
    // SEV002 is a repeat, NEW001 is stored and then a repeat within the same post, and sev001 is
    // stored as new, so ids match by exact case: six rows, six saved and six repeat entries.
    EXPECT_EQ(post(mixed), 200);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 6);
    EXPECT_EQ(saved(), 6u);
    const auto entries = log.starting_with("Message already in CRM.WHATSAPPMSG ");
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[4].message, "Message already in CRM.WHATSAPPMSG wamid.SEV002");
    EXPECT_EQ(entries[4].event_type, 4u);
    EXPECT_EQ(entries[5].message, "Message already in CRM.WHATSAPPMSG wamid.NEW001");

    // The table is the truth: a restarted relay finds them all again.
    ASSERT_NO_FATAL_FAILURE(start_worker());
    EXPECT_EQ(post(first), 200);
    EXPECT_EQ(post(mixed), 200);
    EXPECT_EQ(post(body({ "wamid.NEW001", "wamid.NEW002", "wamid.SEV003" })), 200);
    EXPECT_EQ(saved(), 1u);
    // All four of several.json, all four of mixed, then NEW001 and SEV003 are repeats; NEW002 is
    // the one saved.
    EXPECT_EQ(repeats(), 4u + 4u + 2u);
    const auto rows = crm->rows("SELECT WHATSAPPID FROM WHATSAPPMSG");
    std::map<std::string, int> per_id;
    for (const auto& row : rows)
        ++per_id[row.at("WHATSAPPID")];
    // Seven ids: SEV001 to SEV004, NEW001, sev001 and NEW002, each in exactly one row.
    EXPECT_EQ(per_id.size(), 7u);
    for (const auto& [id, count] : per_id)
        EXPECT_EQ(count, 1) << id;
}

TEST_P(PayloadTest, ConcurrentPayloadsAreAllStored)
{
    std::vector<std::thread> senders;
    std::atomic<int> ok { 0 };
    for (int n = 0; n < 8; ++n)
        senders.emplace_back([&, n] {
            std::string body = test::payload("text.json");
            // 13 is the length of "wamid.TEXT001", replaced by an id of the same length per
            // thread, so the eight messages differ only in their id.
            body.replace(body.find("wamid.TEXT001"), 13, "wamid.PAR00" + std::to_string(n));
            if (test::post_webhook(port, body, k_key).status == 200)
                ++ok;
        });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 8);
}

// Another transaction of the CRM holds the row that the payload's work
// needs: a lock conflict, a failure that passes once that transaction ends.
TEST_P(PayloadTest, LockConflictRollsBackThePayloadAndALaterDeliveryStoresOnce)
{
    // The trigger fires only on SEV003's insert, the third message of several.json, and updates a
    // row the other transaction holds, so that insert meets a lock conflict.
    crm->exec("CREATE TABLE BUSYROW (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER)");
    crm->exec("INSERT INTO BUSYROW (ID, N) VALUES (1, 0)");
    crm->exec("CREATE TRIGGER WHATSAPPMSG_BUSY FOR WHATSAPPMSG AFTER INSERT AS BEGIN "
              "IF (NEW.WHATSAPPID = 'wamid.SEV003') THEN UPDATE BUSYROW SET N = N + 1 WHERE ID = 1; END");
    crm->add_sent_message(1, "wamid.S1", "{}");

    // A second connection and transaction hold the locks; with AutoCommit off their updates stay
    // uncommitted until Rollback.
    TUniConnection other;
    crm->configure(other);
    TUniTransaction holding;
    holding.DefaultConnection = &other;
    holding.StartTransaction();
    const auto hold = [&](const std::string& sql) {
        TUniQuery query;
        query.Connection = &other;
        query.Transaction = &holding;
        query.UpdateTransaction = &holding;
        query.SpecificOptions["AutoCommit"] = "False";
        query.SQL = sql;
        query.ExecSQL();
    };
    hold("UPDATE BUSYROW SET N = 100 WHERE ID = 1");
    // Holding CLOUDLOG row 1 makes the status post meet a lock conflict as well.
    hold("UPDATE CLOUDLOG SET MSGRESULT = MSGRESULT WHERE ID = 1");

    const std::string messages_body = test::payload("several.json");
    const std::string statuses_body = test::payload("statuses.json");
    // A lock conflict is answered 500, unlike a single bad row, which is answered 200.
    EXPECT_EQ(test::post_webhook(port, messages_body, k_key).status, 500);
    EXPECT_EQ(test::post_webhook(port, statuses_body, k_key).status, 500);
    // The two messages before the failing one are rolled back with it.
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 0);
    EXPECT_EQ(crm->count("CLOUDLOG", flag_set("MSGSENT")), 0);
    EXPECT_TRUE(log.starting_with("Message saved to CRM.WHATSAPPMSG ").empty());
    // Each failed post logs its stage and whole body once.
    std::size_t saving = 0;
    std::size_t status = 0;
    for (const auto& e : log.entries()) {
        saving += e.message.find("\r\rSaving Incoming Message " + messages_body) != std::string::npos;
        status += e.message.find("\r\rSaving Incoming Status Message " + statuses_body) != std::string::npos;
    }
    EXPECT_EQ(saving, 1u);
    EXPECT_EQ(status, 1u);

    // Rollback releases both locks; redelivering both bodies then stores each message once and
    // flags row 1 sent.
    holding.Rollback();
    EXPECT_EQ(test::post_webhook(port, messages_body, k_key).status, 200);
    EXPECT_EQ(test::post_webhook(port, statuses_body, k_key).status, 200);
    for (const char* id : { "wamid.SEV001", "wamid.SEV002", "wamid.SEV003", "wamid.SEV004" })
        EXPECT_EQ(crm->count("WHATSAPPMSG", std::string("WHATSAPPID = '") + id + "'"), 1) << id;
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 4);
    EXPECT_EQ(crm->count("CLOUDLOG", flag_set("MSGSENT")), 1);
    EXPECT_EQ(log.starting_with("Message saved to CRM.WHATSAPPMSG ").size(), 4u);
}

// The third argument names each instance after its schema.
INSTANTIATE_TEST_SUITE_P(Schemas, PayloadTest,
    ::testing::Values(CrmSchema::Current, CrmSchema::SmallintFlags),
    [](const auto& info) { return std::string(test::schema_name(info.param)); });

// Runs against a Firebird server, which the test can stop, and is skipped where none is installed.
class PayloadServerTest : public PayloadTest {
protected:
    void SetUp() override
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP() << "no Firebird server installed";
        ASSERT_NO_FATAL_FAILURE(start(CrmDatabase::Where::Server, CrmSchema::Current));
    }
    // Restarts the server so a test that stopped it leaves it running for the next one.
    void TearDown() override
    {
        if (test::FirebirdServer::available())
            test::FirebirdServer::instance().start();
    }
};

TEST_F(PayloadServerTest, DatabaseDownGives500AndALaterDeliveryStoresOnce)
{
    crm->add_sent_message(1, "wamid.S1", "{}");
    const std::string messages_body = test::payload("several.json");
    const std::string statuses_body = test::payload("statuses.json");
    // One delivery with the database up, so that the pool holds an attachment.
    EXPECT_EQ(test::post_webhook(port, test::payload("text.json"), k_key).status, 200);

    // With the server stopped, the messages post fails while saving and the statuses post while
    // reading the raw message; each logs its stage and body once.
    test::FirebirdServer::instance().stop();
    log.clear();
    EXPECT_EQ(test::post_webhook(port, messages_body, k_key).status, 500);
    EXPECT_EQ(test::post_webhook(port, statuses_body, k_key).status, 500);
    EXPECT_EQ(log.starting_with("Message saved to CRM.WHATSAPPMSG ").size(), 0u);
    const auto errors = log.entries();
    std::size_t saving = 0;
    std::size_t reading = 0;
    for (const auto& e : errors) {
        saving += e.message.find("\r\rSaving Incoming Message " + messages_body) != std::string::npos;
        reading += e.message.find("\r\rReading Raw message " + statuses_body) != std::string::npos;
    }
    EXPECT_EQ(saving, 1u) << testing::PrintToString(errors.size());
    EXPECT_EQ(reading, 1u);

    test::FirebirdServer::instance().start();
    EXPECT_EQ(test::post_webhook(port, messages_body, k_key).status, 200);
    EXPECT_EQ(test::post_webhook(port, statuses_body, k_key).status, 200);
    // Five rows: the one of text.json plus the four of several.json, each once.
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 5);
    for (const char* id : { "wamid.SEV001", "wamid.SEV002", "wamid.SEV003", "wamid.SEV004" })
        EXPECT_EQ(crm->count("WHATSAPPMSG", std::string("WHATSAPPID = '") + id + "'"), 1) << id;
    EXPECT_EQ(crm->count("CLOUDLOG", flag_set("MSGSENT")), 1);
}

} // namespace
