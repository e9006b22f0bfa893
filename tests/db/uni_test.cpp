// The data-access layer against embedded CRM databases: types, parameters,
// posting, transactions and errors.
#include "db/uni.h"

#include "db/attachment_pool.h"

#include "support/crm_fixture.h"
#include "support/expect_throw.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Each test gets a fresh embedded CRM database in a temporary folder and a connection that is set
// up for it but not yet opened.
class UniTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The database is made in the temporary folder, and configure points conn at it.
        crm = std::make_unique<test::CrmDatabase>(dir.path());
        crm->configure(conn);
    }

    // Builds a query bound to the fixture's connection, so a test can change its SQL, parameters
    // or connection and drop it when done.
    std::unique_ptr<TUniQuery> query(const std::string& sql)
    {
        auto q = std::make_unique<TUniQuery>();
        q->Connection = &conn;
        q->SQL = sql;
        return q;
    }

    // Members are destroyed in reverse order: conn, then crm, then dir, so the folder goes only
    // after everything using its file is gone.
    test::TempDir dir;
    std::unique_ptr<test::CrmDatabase> crm;
    TUniConnection conn;
};

// 2026-12-16 13:45:30.250 as days since 1899-12-30.
constexpr TDateTime k_moment = 46372.0 + (13 * 3600 + 45 * 60 + 30.25) / 86400.0;

TEST_F(UniTest, AppendPostStoresEveryTypeAndReadsItBack)
{
    const std::string text = "Grüße 😀 \"quoted\" 'single' \\ / \r\n end";
    const std::string json = std::string(40000, 'x') + "😀"; // longer than any VARCHAR message

    // The WHERE clause matches no row, so Open gives an empty set to append to, and UpdatingTable
    // with KeyFields tells Post where to insert.
    auto q = query("SELECT * FROM WHATSAPPMSG WHERE ID = '11' ");
    q->UpdatingTable = "WHATSAPPMSG";
    q->KeyFields = "ID";
    q->Prepare();
    q->Open();
    EXPECT_TRUE(q->IsEmpty());
    q->Append();
    q->FieldByName("ID").SetAsString("0123456789ABCDEF0123456789ABCDEF");
    // Field lookup ignores case: MSGRead finds MSGREAD.
    q->FieldByName("MSGRead").SetAsBoolean(false);
    q->FieldByName("SENDERNAME").SetAsString(text.substr(0, 40));
    q->FieldByName("MSGTIMESTAMP").SetAsDateTime(k_moment);
    q->FieldByName("MSGJSON").SetAsString(json);
    q->FieldByName("MSGTXT").SetAsString(text);
    q->Post();
    q->Close();

    auto r = query("SELECT * FROM WHATSAPPMSG");
    r->Open();
    ASSERT_FALSE(r->IsEmpty());
    EXPECT_EQ(r->FieldByName("id").AsString(), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_FALSE(r->FieldByName("MSGREAD").IsNull());
    EXPECT_FALSE(r->FieldByName("MSGREAD").AsBoolean());
    EXPECT_EQ(r->FieldByName("SENDERNAME").AsString(), text.substr(0, 40));
    EXPECT_NEAR(r->FieldByName("MSGTIMESTAMP").AsDateTime(), k_moment, 1e-9);
    // The milliseconds appear in AsString because they are not zero here; a whole second prints
    // without them.
    EXPECT_EQ(r->FieldByName("MSGTIMESTAMP").AsString(), "2026-12-16 13:45:30.250");
    EXPECT_EQ(r->FieldByName("MSGJSON").AsString(), json);
    EXPECT_EQ(r->FieldByName("MSGTXT").AsString(), text);
    // Columns that were not assigned are not sent: they are null.
    EXPECT_TRUE(r->FieldByName("PHONENO").IsNull());
    EXPECT_EQ(r->FieldByName("PHONENO").AsString(), "");
    EXPECT_EQ(r->FieldByName("PHONENO").AsInteger(), 0);
    // Only one row exists, so one Next reaches the end.
    r->Next();
    EXPECT_TRUE(r->Eof());
}

// Rows to insert need no read first: the query is active without its rows,
// though one matches, and takes rows as after Open.
TEST_F(UniTest, OpenForAppendReadsNothingAndPostsEachRow)
{
    auto q = query("SELECT * FROM CLOUDSTORE WHERE ID = 3");
    q->UpdatingTable = "CLOUDSTORE";
    q->KeyFields = "ID";
    // Row 3 exists, yet nothing is fetched, so each Post below inserts instead of meeting that
    // row.
    q->open_for_append();
    EXPECT_TRUE(q->Active());
    EXPECT_TRUE(q->IsEmpty());
    for (int id : { 4, 5 }) {
        q->Append();
        q->FieldByName("ID").SetAsInteger(id);
        q->FieldByName("SERVERHOOK").SetAsString("hook" + std::to_string(id));
        q->Post();
    }
    q->Close();
    // The existing row 3 plus rows 4 and 5 make three.
    EXPECT_EQ(crm->count("CLOUDSTORE"), 3);
    EXPECT_EQ(crm->count("CLOUDSTORE", "SERVERHOOK = 'hook5'"), 1);
}

// A payload's body is held once for all its rows: as a field and as a
// parameter, into a BLOB and into a VARCHAR column alike.
TEST_F(UniTest, SharedTextReachesEveryRowThatHoldsIt)
{
    // 70000 bytes plus a four-byte emoji is the 70004 bytes checked at the end.
    const auto json = std::make_shared<const std::string>(std::string(70000, 'j') + "😀");
    const auto short_text = std::make_shared<const std::string>("Grüße");
    auto q = query("SELECT * FROM WHATSAPPMSG WHERE ID = '11' ");
    q->UpdatingTable = "WHATSAPPMSG";
    q->KeyFields = "ID";
    q->Open();
    for (const char* id : { "A0000000000000000000000000000001", "A0000000000000000000000000000002" }) {
        q->Append();
        q->FieldByName("ID").SetAsString(id);
        q->FieldByName("MSGJSON").SetAsSharedString(json);
        q->FieldByName("MSGTXT").SetAsSharedString(short_text);
        q->Post();
    }
    q->Close();
    auto insert = query("INSERT INTO WHATSAPPMSG (ID, MSGJSON, MSGTXT) VALUES (:ID, :MSGJSON, :MSGTXT)");
    insert->ParamByName("ID").SetAsString("A0000000000000000000000000000003");
    insert->ParamByName("MSGJSON").SetAsSharedString(json);
    insert->ParamByName("MSGTXT").SetAsSharedString(short_text);
    insert->ExecSQL();

    auto r = query("SELECT ID, MSGJSON, MSGTXT FROM WHATSAPPMSG ORDER BY ID");
    r->Open();
    int rows = 0;
    // The row count grows with each Next, so it ends as the number of rows read: two by Post and
    // one by INSERT.
    for (; !r->Eof(); r->Next(), ++rows) {
        EXPECT_EQ(r->FieldByName("MSGJSON").AsString(), *json) << r->FieldByName("ID").AsString();
        EXPECT_EQ(r->FieldByName("MSGTXT").AsString(), *short_text);
    }
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(json->size(), 70004u); // nobody wrote through the shared text
}

TEST_F(UniTest, ReadsRowThreeAndNullsAsZeroOrEmpty)
{
    // Row 4 holds only its ID, so every other column read in the second half is null.
    crm->exec("INSERT INTO CLOUDSTORE (ID) VALUES (4)");
    auto q = query("SELECT REFRESHKEY, PORTNO, SERVERHOOK, HOOKKEY, PASSWORD FROM CLOUDSTORE WHERE ID = :ID");
    // Parameter names match regardless of case: id finds :ID.
    q->ParamByName("id").SetAsInteger(3);
    q->Open();
    ASSERT_FALSE(q->IsEmpty());
    EXPECT_EQ(q->FieldByName("PORTNO").AsInteger(), 8443);
    EXPECT_EQ(q->FieldByName("SERVERHOOK").AsString(), "webhook");
    EXPECT_EQ(q->FieldByName("HookKey").AsString(), "verify-token");
    EXPECT_EQ(q->FieldByName("REFRESHKEY").AsString(), "hmac-key");
    EXPECT_EQ(q->FieldByName("PASSWORD").AsString(), "");

    q->Close();
    q->ParamByName("ID").SetAsInteger(4);
    q->Open();
    EXPECT_TRUE(q->FieldByName("PORTNO").IsNull());
    EXPECT_EQ(q->FieldByName("PORTNO").AsInteger(), 0);
    EXPECT_EQ(q->FieldByName("SERVERHOOK").AsString(), "");
    EXPECT_FALSE(q->FieldByName("SERVERHOOK").AsBoolean());

    // The error message must name the missing column.
    ASSERT_THROW_MSG(q->FieldByName("NOSUCHCOLUMN"), EDatabaseError, test::HasSubstr("NOSUCHCOLUMN"))
        << "a missing field must throw";
    EXPECT_THROW(q->ParamByName("NOSUCHPARAM"), EDatabaseError);
}

TEST_F(UniTest, NamedParametersRepeatedAndNotInsideQuotesOrComments)
{
    // Row 1's result contains 'wamid.ABC:1', which CONTAINING matches against 'abc' without regard
    // to case; row 2 matches neither condition.
    crm->add_sent_message(1, "wamid.ABC:1", "{}");
    crm->add_sent_message(2, "wamid.XYZ", "{}");
    auto q
        = query("SELECT ID, ':NOTAPARAM' AS LITERAL, \"MSGRESULT\" FROM CLOUDLOG -- :COMMENTED\n"
                "WHERE /* :ALSO_COMMENTED */ MSGRESULT CONTAINING :WamID OR MSGRESULT = :WAMID ORDER BY ID");
    // :WamID and :WAMID are one parameter, so one assignment fills both places.
    q->ParamByName("wamid").SetAsString("abc");
    // Names inside a quoted literal or a comment are not parameters, so asking for them throws.
    EXPECT_THROW(q->ParamByName("NOTAPARAM"), EDatabaseError);
    EXPECT_THROW(q->ParamByName("COMMENTED"), EDatabaseError);
    q->Open();
    ASSERT_FALSE(q->IsEmpty());
    EXPECT_EQ(q->FieldByName("ID").AsInteger(), 1);
    EXPECT_EQ(q->FieldByName("LITERAL").AsString(), ":NOTAPARAM");
    q->Next();
    EXPECT_TRUE(q->Eof());

    // An unset parameter is null; a parameter can be cleared again.
    auto like = query("SELECT COUNT(*) FROM CLOUDLOG WHERE MSGRESULT LIKE :MSGID");
    like->ParamByName("MSGID").SetAsString("%" + std::string("XYZ") + "%");
    like->Open();
    EXPECT_EQ(like->Fields(0).AsInteger(), 1);
    like->Close();
    like->ParamByName("MSGID").Clear();
    like->Open();
    // A null pattern makes LIKE unknown for every row, so the count drops from 1 to 0.
    EXPECT_EQ(like->Fields(0).AsInteger(), 0);
}

TEST_F(UniTest, EditPostUpdatesOnlyAssignedColumnsByKey)
{
    crm->add_sent_message(7, "wamid.A", "{\"text\":{\"body\":\"hi\"}}");
    crm->add_sent_message(8, "wamid.B", "{}");
    crm->exec("UPDATE CLOUDLOG SET MSGSENT = TRUE WHERE ID = 7");
    // Someone else changes a column the query does not assign; it must survive.
    auto q = query("SELECT * FROM CLOUDLOG WHERE MSGRESULT CONTAINING :WAMID ");
    q->UpdatingTable = "CLOUDLOG";
    q->KeyFields = "ID";
    q->ParamByName("WamID").SetAsString("wamid.A");
    q->Open();
    crm->exec("UPDATE CLOUDLOG SET MSGRESULT = 'wamid.A changed' WHERE ID = 7");
    q->Edit();
    q->FieldByName("MSGREAD").SetAsBoolean(true);
    q->FieldByName("MSGDELIVERED").SetAsBoolean(true);
    // An assigned value reads back at once, before Post.
    EXPECT_TRUE(q->FieldByName("MSGREAD").AsBoolean());
    q->Post();
    // The key matches one row, so one row is affected.
    EXPECT_EQ(q->RowsAffected(), 1);
    q->Close();

    auto rows = crm->rows("SELECT ID, MSGRESULT, MSGSENT, MSGDELIVERED, MSGREAD FROM CLOUDLOG ORDER BY ID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("MSGRESULT"), "wamid.A changed");
    EXPECT_EQ(rows[0].at("MSGSENT"), "True");
    EXPECT_EQ(rows[0].at("MSGDELIVERED"), "True");
    EXPECT_EQ(rows[0].at("MSGREAD"), "True");
    // Row 8 was never edited and keeps its false flag.
    EXPECT_EQ(rows[1].at("MSGREAD"), "False");
}

TEST_F(UniTest, EditOfARowDeletedMeanwhileFailsInsteadOfPassing)
{
    crm->add_sent_message(9, "wamid.C", "{}");
    auto q = query("SELECT * FROM CLOUDLOG");
    q->UpdatingTable = "CLOUDLOG";
    q->KeyFields = "ID";
    q->Open();
    // The row disappears after Open, so the keyed UPDATE finds no row, and Post must raise that as
    // an error rather than succeed with zero rows.
    crm->exec("DELETE FROM CLOUDLOG");
    q->Edit();
    q->FieldByName("MSGSENT").SetAsBoolean(true);
    EXPECT_THROW(q->Post(), EDatabaseError);
}

TEST_F(UniTest, TransactionWithoutAutoCommitKeepsNothingUntilCommit)
{
    crm->add_sent_message(1, "wamid.1", "{}");
    crm->add_sent_message(2, "wamid.2", "{}");
    TUniTransaction tr;
    tr.DefaultConnection = &conn;
    auto q = query("SELECT * FROM CLOUDLOG WHERE MSGRESULT CONTAINING :WAMID ");
    q->Transaction = &tr;
    q->UpdateTransaction = &tr;
    // The query's own transaction, together with AutoCommit False, keeps each post pending until
    // Commit or Rollback.
    q->SpecificOptions["AutoCommit"] = "False";
    q->UpdatingTable = "CLOUDLOG";
    q->KeyFields = "ID";
    q->Prepare();

    // Each call starts the transaction first and then reopens the query with the new id, so Open,
    // Edit and Post all run inside it.
    auto mark = [&](const std::string& id) {
        tr.StartTransaction();
        q->Close();
        q->ParamByName("WamID").SetAsString(id);
        q->Open();
        q->Edit();
        q->FieldByName("MSGSENT").SetAsBoolean(true);
        q->Post();
        q->Close();
    };
    mark("wamid.1");
    // Nothing is committed yet, so the count sees no MSGSENT row.
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT"), 0) << "visible before commit";
    tr.Rollback();
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT"), 0);

    // Row 1's mark was rolled back, so after Commit only row 2 is marked.
    mark("wamid.2");
    tr.Commit();
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT AND ID = 2"), 1);
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT"), 1);
}

TEST_F(UniTest, AutomaticCommitWithAndWithoutTransaction)
{
    // No transaction at all: each statement commits on its own.
    auto insert = query("INSERT INTO CLOUDLOG (ID, MSGRESULT) VALUES (:ID, :R)");
    insert->ParamByName("ID").SetAsInteger(1);
    insert->ParamByName("R").SetAsString("one");
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 1);
    EXPECT_EQ(crm->count("CLOUDLOG"), 1);

    // A transaction that is not started: started and committed around the post.
    TUniTransaction tr;
    tr.DefaultConnection = &conn;
    // A trailing semicolon in the text is accepted.
    auto q = query("SELECT * FROM CLOUDSTORE WHERE ID = 3;");
    q->Transaction = &tr;
    q->UpdateTransaction = &tr;
    q->UpdatingTable = "CLOUDSTORE";
    q->KeyFields = "ID";
    q->Open();
    // Open alone does not start the transaction.
    EXPECT_FALSE(tr.Active());
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("crm.example.org");
    q->Post();
    // Post started the transaction, committed it and ended it again.
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(
        crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "crm.example.org");

    // An explicitly started transaction is left to the caller.
    tr.StartTransaction();
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("rolled.back");
    q->Post();
    // A transaction started explicitly stays active after Post, and rolling it back brings back
    // the earlier URL.
    EXPECT_TRUE(tr.Active());
    tr.Rollback();
    EXPECT_EQ(
        crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "crm.example.org");
}

TEST_F(UniTest, RowsAffectedCountsTheRowsOfDataStatementsOnly)
{
    crm->add_sent_message(1, "wamid.A", "{}");
    crm->add_sent_message(2, "wamid.B", "{}");
    TUniTransaction tr;
    tr.DefaultConnection = &conn;
    tr.StartTransaction();
    // Statements other than INSERT, UPDATE and DELETE report 0. The DELETE with ID > 100 also
    // reports 0, because it is a data statement that touches no row.
    const struct {
        const char* sql;
        int rows;
    } cases[] = {
        { "SAVEPOINT S1", 0 },
        { "UPDATE CLOUDLOG SET MSGSENT = TRUE", 2 },
        { "INSERT INTO CLOUDLOG (ID, MSGRESULT) VALUES (3, 'x')", 1 },
        { "RELEASE SAVEPOINT S1", 0 },
        { "SAVEPOINT S2", 0 },
        { "DELETE FROM CLOUDLOG WHERE ID > 100", 0 },
        { "ROLLBACK TO SAVEPOINT S2", 0 },
        { "DELETE FROM CLOUDLOG WHERE ID = 3", 1 },
    };
    // One query runs every statement in turn by replacing its SQL text.
    auto q = query("");
    q->Transaction = &tr;
    q->SpecificOptions["AutoCommit"] = "False";
    for (const auto& c : cases) {
        q->SQL = c.sql;
        q->ExecSQL();
        EXPECT_EQ(q->RowsAffected(), c.rows) << c.sql;
    }
    tr.Commit();
    // Rows 1 and 2 keep the flag set by the UPDATE, and row 3 was inserted and then deleted.
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT"), 2);
}

TEST_F(UniTest, TransactionRolledBackWhenFreedOrConnectionCloses)
{
    {
        // Leaving the block frees the started transaction, which rolls back the insert of ID 5.
        TUniTransaction tr;
        tr.DefaultConnection = &conn;
        tr.StartTransaction();
        auto q = query("INSERT INTO CLOUDLOG (ID) VALUES (5)");
        q->Transaction = &tr;
        q->ExecSQL();
    }
    EXPECT_EQ(crm->count("CLOUDLOG"), 0);

    TUniTransaction tr;
    tr.DefaultConnection = &conn;
    tr.StartTransaction();
    auto q = query("INSERT INTO CLOUDLOG (ID) VALUES (6)");
    q->Transaction = &tr;
    q->ExecSQL();
    // Closing the connection also ends its transaction, so ID 6 is gone.
    conn.Close();
    EXPECT_FALSE(tr.Active());
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(crm->count("CLOUDLOG"), 0);
}

TEST_F(UniTest, QueryOnAClosedConnectionOpensIt)
{
    bool after_connect = false;
    // AfterConnect runs when the query opens the connection, which Prepare already does.
    conn.AfterConnect = [&] { after_connect = true; };
    EXPECT_FALSE(conn.Connected());
    auto q = query("SELECT COUNT(*) FROM CLOUDSTORE");
    q->Prepare();
    EXPECT_TRUE(conn.Connected());
    EXPECT_TRUE(after_connect);
    q->Open();
    EXPECT_EQ(q->Fields(0).AsInteger(), 1);

    // Closing the connection closes its queries; opening again prepares again,
    // and the fields the caller holds stay valid.
    TField& count = q->Fields(0);
    conn.Close();
    EXPECT_FALSE(q->Active());
    q->Open();
    EXPECT_TRUE(conn.Connected());
    // Reading through the old reference gives the value of the new open.
    EXPECT_EQ(count.AsInteger(), 1);
}

TEST_F(UniTest, QueryTextAndConnectionCanChange)
{
    auto q = query("SELECT PORTNO FROM CLOUDSTORE WHERE ID = :ID");
    q->ParamByName("ID").SetAsInteger(3);
    q->Open();
    EXPECT_EQ(q->FieldByName("PORTNO").AsInteger(), 8443);
    q->Close();
    q->SQL = "SELECT SERVERHOOK FROM CLOUDSTORE WHERE ID = :ID";
    q->Open();
    EXPECT_EQ(q->FieldByName("SERVERHOOK").AsString(), "webhook") << "the parameter value is kept";

    {
        TUniConnection other;
        crm->configure(other);
        // Binding the query to another connection makes the next Open use and open that one.
        q->Connection = &other;
        q->Open();
        EXPECT_TRUE(other.Connected());
        EXPECT_EQ(q->FieldByName("SERVERHOOK").AsString(), "webhook");
    }
    // The other connection is gone; the query goes back to the first one.
    q->Connection = &conn;
    q->Open();
    EXPECT_EQ(q->FieldByName("SERVERHOOK").AsString(), "webhook");
}

TEST_F(UniTest, StatementsStayPreparedWithTheAttachmentThroughThePool)
{
    conn.Pooling = true;
    // The server's id of the statement for `text` on this attachment, -1 when none.
    const auto statement_id = [&](const std::string& text) {
        auto mon = query("SELECT MON$STATEMENT_ID FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = "
                         "CURRENT_CONNECTION AND CAST(MON$SQL_TEXT AS VARCHAR(200)) = :T");
        mon->ParamByName("T").SetAsString(text);
        mon->Open();
        return mon->IsEmpty() ? -1 : mon->Fields(0).AsLargeInt();
    };
    // The text as the server sees it, with :ID replaced by ?.
    const std::string text = "SELECT PORTNO FROM CLOUDSTORE WHERE ID = ?";
    auto q = query("SELECT PORTNO FROM CLOUDSTORE WHERE ID = :ID");
    q->ParamByName("ID").SetAsInteger(3);
    q->Open();
    const auto prepared = statement_id(text);
    ASSERT_GT(prepared, 0);

    // Closing the pooled connection returns the attachment to the pool, and opening other reopens
    // conn with that same attachment.
    conn.Close();
    auto other = query(q->SQL);
    other->ParamByName("ID").SetAsInteger(3);
    other->Open();
    q->Open();
    EXPECT_EQ(q->FieldByName("PORTNO").AsInteger(), 8443);
    EXPECT_EQ(other->FieldByName("PORTNO").AsInteger(), 8443);
    EXPECT_EQ(statement_id(text), prepared) << "taken back from the pool with the attachment, and shared";

    // Bounded: the least recently used ones are released.
    for (size_t i = 0; i < 2 * uni_detail::StatementCache::k_capacity; ++i)
        query("SELECT " + std::to_string(i) + " FROM RDB$DATABASE")->Open();
    // Twice the cache capacity of distinct statements forces evictions, so the attachment may hold
    // at most two statements beyond capacity.
    auto count = query("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    count->Open();
    EXPECT_LE(count->Fields(0).AsInteger(), static_cast<int>(uni_detail::StatementCache::k_capacity) + 2);
}

TEST_F(UniTest, PooledConnectionsOnSeveralThreadsAtOnce)
{
    // Four threads of ten inserts each; the ids t * 1000 + i never collide, so all 40 rows must be
    // stored.
    constexpr int k_threads = 4;
    constexpr int k_rounds = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            try {
                TUniConnection own;
                crm->configure(own);
                own.Pooling = true;
                for (int i = 0; i < k_rounds; ++i) {
                    TUniQuery q;
                    q.Connection = &own;
                    q.SQL = "INSERT INTO CLOUDLOG (ID, MSGRESULT) VALUES (:ID, :R)";
                    q.ParamByName("ID").SetAsInteger(t * 1000 + i);
                    q.ParamByName("R").SetAsString("thread " + std::to_string(t));
                    q.ExecSQL();
                    // Closing after each insert hands the attachment back to the pool, so the
                    // threads take and return attachments at the same time.
                    own.Close();
                }
            } catch (const std::exception& e) {
                // The exception text is reported, and failures counts the threads that threw for
                // the final check.
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(crm->count("CLOUDLOG"), k_threads * k_rounds);
}

TEST_F(UniTest, ErrorsCarryFirebirdTextAndClassification)
{
    // VARCHAR(20) holds twenty characters of four bytes each.
    auto q = query("INSERT INTO WHATSAPPMSG (ID, PHONENO) VALUES (:ID, :PHONE)");
    q->ParamByName("ID").SetAsString("X");
    std::string wide;
    for (int i = 0; i < 20; ++i)
        wide += "😀";
    q->ParamByName("PHONE").SetAsString(wide);
    q->ExecSQL();
    // Twenty emoji are 80 bytes, and all of them must come back unchanged.
    EXPECT_EQ(crm->rows("SELECT PHONENO FROM WHATSAPPMSG")[0].at("PHONENO"), wide);

    auto bad = query("SELECT * FROM NOSUCHTABLE");
    const auto e = test::thrown<EDatabaseError>([&] { bad->Open(); });
    ASSERT_TRUE(e);
    // The error text must carry the server's message naming the table. A missing table is not
    // worth a retry, and the connection stays open.
    EXPECT_NE(std::string(e->what()).find("NOSUCHTABLE"), std::string::npos) << e->what();
    EXPECT_FALSE(e->IsTransient());
    EXPECT_TRUE(conn.Connected());
}

TEST_F(UniTest, LockConflictBetweenTwoConnectionsIsTransient)
{
    crm->add_sent_message(1, "wamid.1", "{}");
    TUniConnection other;
    crm->configure(other);
    TUniTransaction first;
    first.DefaultConnection = &conn;
    first.StartTransaction();
    auto a = query("UPDATE CLOUDLOG SET MSGSENT = TRUE WHERE ID = 1");
    a->Transaction = &first;
    a->ExecSQL();

    TUniQuery b;
    b.Connection = &other;
    b.SQL = "UPDATE CLOUDLOG SET MSGREAD = TRUE WHERE ID = 1";
    const auto e = test::thrown<EDatabaseError>([&] { b.ExecSQL(); });
    ASSERT_TRUE(e) << "the second update must meet the lock";
    EXPECT_TRUE(e->IsTransient()) << e->what();
    EXPECT_FALSE(e->IsConnectionError()) << e->what();
    // Once the first commits, the same statement goes through, and row 1 ends with both flags set.
    first.Commit();
    b.ExecSQL();
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT AND MSGREAD"), 1);
}

TEST_F(UniTest, KeyTakenOrHeldByAnOpenTransactionIsAKeyViolation)
{
    // Builds the insert of key K1 on connection c; when given a transaction, the insert stays
    // uncommitted in it.
    auto insert = [](TUniConnection& c, TUniTransaction* t) {
        auto q = std::make_unique<TUniQuery>();
        q->Connection = &c;
        if (t) {
            q->Transaction = t;
            q->SpecificOptions["AutoCommit"] = "False";
        }
        q->SQL = "INSERT INTO WHATSAPPMSG (ID) VALUES ('K1')";
        return q;
    };
    TUniConnection other;
    crm->configure(other);
    TUniTransaction open;
    open.DefaultConnection = &other;
    open.StartTransaction();
    // K1 is inserted by the other connection and held there uncommitted.
    insert(other, &open)->ExecSQL();
    // Held, not yet stored: the same error, so only a read can tell the two apart.
    for (const bool committed : { false, true }) {
        SCOPED_TRACE(committed ? "committed" : "held");
        if (committed)
            open.Commit();
        // An insert on conn without a transaction must fail as a key violation in both rounds, and
        // it is never reported as transient.
        const auto e = test::thrown<EDatabaseError>([&] { insert(conn, nullptr)->ExecSQL(); });
        ASSERT_TRUE(e) << "the key is in use";
        EXPECT_TRUE(e->IsKeyViolation()) << e->what();
        EXPECT_FALSE(e->IsTransient()) << e->what();
    }
    // Only the committed K1 from the other connection is stored.
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 1);
    // A lock conflict beside it is worth a retry, not a verdict.
    constexpr intptr_t k_lock_conflict = 335544345;
    constexpr intptr_t k_unique_key_violation = 335544665;
    // A status list with a lock conflict ahead of the unique key code does not count as a key
    // violation.
    EXPECT_FALSE(EDatabaseError("lock", { k_lock_conflict, k_unique_key_violation }).IsKeyViolation());
}

TEST_F(UniTest, MissingDatabaseOrLibraryGivesAClearError)
{
    TUniConnection missing;
    // The file does not exist; the error must name it and count as a connection error.
    missing.Database = (dir.path() / "nothere.fdb").string();
    const auto missing_error = test::thrown<EDatabaseError>([&] { missing.Open(); });
    ASSERT_TRUE(missing_error);
    EXPECT_NE(std::string(missing_error->what()).find("nothere.fdb"), std::string::npos)
        << missing_error->what();
    EXPECT_TRUE(missing_error->IsConnectionError());
    EXPECT_FALSE(missing.Connected());

    TUniConnection no_library;
    crm->configure(no_library);
    // Option names match regardless of case: clientlibrary here, ClientLibrary below.
    no_library.SpecificOptions["clientlibrary"] = "/nonexistent/libfbclient.so";
    const auto no_library_error = test::thrown<EDatabaseError>([&] { no_library.Open(); });
    ASSERT_TRUE(no_library_error);
    const std::string text = no_library_error->what();
    EXPECT_NE(text.find("/nonexistent/libfbclient.so"), std::string::npos) << text;
    // The system's reason for the failed load appears in the message beside the path.
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    // A library that is no Firebird client.
    TUniConnection wrong_library;
    crm->configure(wrong_library);
    wrong_library.SpecificOptions["ClientLibrary"] = "libz.so.1";
    // libz.so.1 loads but is not a Firebird client, and Open must still throw.
    EXPECT_THROW(wrong_library.Open(), EDatabaseError);
}

TEST_F(UniTest, IdentifiersFromTheCallerCannotChangeTheStatement)
{
    auto q = query("SELECT * FROM CLOUDSTORE WHERE ID = 3");
    // A table name that carries extra SQL is quoted as one identifier. The post therefore fails on
    // an unknown name, and PORTNO keeps 8443.
    q->UpdatingTable = "CLOUDSTORE SET PORTNO = 1; --";
    q->KeyFields = "ID";
    q->Open();
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("x");
    EXPECT_THROW(q->Post(), EDatabaseError);
    // Cancel drops the failed edit so that the row can be edited again below.
    q->Cancel();
    EXPECT_EQ(crm->rows("SELECT PORTNO FROM CLOUDSTORE WHERE ID = 3")[0].at("PORTNO"), "8443");

    // Quoted and lower-case names name the same table.
    q->UpdatingTable = "\"CLOUDSTORE\"";
    // The lower-case key field id names column ID.
    q->KeyFields = "id";
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("y");
    q->Post();
    EXPECT_EQ(crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "y");
}

TEST_F(UniTest, DateTimesRoundTripAcrossTheRange)
{
    // CAST sends the parameter to the server as a TIMESTAMP and reads it back, so each value goes
    // through both conversions.
    auto q = query("SELECT CAST(:T AS TIMESTAMP) AS T FROM RDB$DATABASE");
    // The values cover day 0, days before it, and 73050.999988426, which is 86399 seconds into day
    // 73050, one second before its midnight.
    for (TDateTime value : { 0.0, k_moment, 25569.0, 2.5, -1.25, 73050.999988426 }) {
        q->Close();
        q->ParamByName("T").SetAsDateTime(value);
        q->Open();
        EXPECT_NEAR(q->FieldByName("T").AsDateTime(), value, 1e-8) << value;
    }
    q->Close();
    q->ParamByName("T").SetAsString("1970-01-01 00:00:00");
    q->Open();
    // Text in the format that AsString writes gives exactly 25569, the day of 1970-01-01.
    EXPECT_DOUBLE_EQ(q->FieldByName("T").AsDateTime(), 25569.0);
}

// What a CRM made before BOOLEAN existed, or with other habits, holds: each
// value goes in as the column's own type, by Post and by parameter alike.
class ConversionTest : public UniTest {
protected:
    // A value of one of four kinds, put through the setter of its kind into either a field or a
    // parameter.
    struct Given {
        enum Kind { Boolean, Integer, Text, Moment } kind;
        bool boolean = false;
        int64_t integer = 0;
        std::string text;
        TDateTime moment = 0;

        template <class Target> void assign_to(Target& target) const
        {
            switch (kind) {
            case Boolean:
                target.SetAsBoolean(boolean);
                break;
            case Integer:
                target.SetAsLargeInt(integer);
                break;
            case Text:
                target.SetAsString(text);
                break;
            case Moment:
                target.SetAsDateTime(moment);
                break;
            }
        }
    };
    // Each helper builds a Given of one kind and leaves the other members at zero or empty.
    static Given boolean(bool v) { return { Given::Boolean, v, 0, {}, 0 }; }
    static Given integer(int64_t v) { return { Given::Integer, false, v, {}, 0 }; }
    static Given text(std::string v) { return { Given::Text, false, 0, std::move(v), 0 }; }
    static Given moment(TDateTime v) { return { Given::Moment, false, 0, {}, v }; }

    void SetUp() override
    {
        UniTest::SetUp();
        // One column for each type the conversions must reach: BOOLEAN, three integer sizes, fixed
        // point, floating point, date and time types, CHAR, VARCHAR, text BLOB and a single-byte
        // character set.
        crm->exec("CREATE TABLE CONVERSIONS (ID INTEGER NOT NULL PRIMARY KEY, FLAG_B BOOLEAN, "
                  "FLAG_S SMALLINT, FLAG_I INTEGER, FLAG_L BIGINT, AMOUNT NUMERIC(9,2), "
                  "RATIO DOUBLE PRECISION, T TIMESTAMP, D DATE, TM TIME, KEY_C CHAR(32), "
                  "NAME_V VARCHAR(10), NOTE BLOB SUB_TYPE TEXT, LATIN VARCHAR(5) CHARACTER SET WIN1252)");
    }

    // Stores the value in row `id`, by Post or by an INSERT parameter.
    void store(bool by_post, int id, const std::string& column, const Given& given)
    {
        if (by_post) {
            // By Post: a query on ID -1 matches nothing, so one appended row carries the ID and
            // the value.
            auto q = query("SELECT * FROM CONVERSIONS WHERE ID = -1");
            q->UpdatingTable = "CONVERSIONS";
            q->KeyFields = "ID";
            q->Open();
            q->Append();
            q->FieldByName("ID").SetAsInteger(id);
            given.assign_to(q->FieldByName(column));
            try {
                q->Post();
            } catch (...) {
                // Nothing assigned is lost: the row is still there to mend.
                EXPECT_FALSE(q->IsEmpty());
                EXPECT_EQ(q->FieldByName("ID").AsInteger(), id);
                throw;
            }
        } else {
            // By parameter: the column name goes into the text, and the value goes in as :VALUE.
            auto q = query("INSERT INTO CONVERSIONS (ID, " + column + ") VALUES (:ID, :VALUE)");
            q->ParamByName("ID").SetAsInteger(id);
            given.assign_to(q->ParamByName("VALUE"));
            q->ExecSQL();
        }
    }
};

TEST_F(ConversionTest, ValuesGoInAsTheColumnsTypeAndReadBack)
{
    // Each case gives the column, the value, its AsString read back, and its Boolean reading where
    // it has one. For example 12.345 into NUMERIC(9,2) rounds to 12.35, Booleans go into numeric
    // columns as 1 or 0, and a timestamp keeps only its day in DATE and only its time, on day 0,
    // in TIME.
    const struct {
        const char* column;
        Given given;
        const char* stored; // AsString of the column read back
        std::optional<bool> as_boolean; // AsBoolean, where the column has one
    } cases[] = {
        { "FLAG_B", boolean(true), "True", true },
        { "FLAG_S", boolean(true), "1", true },
        { "FLAG_S", boolean(false), "0", false },
        { "FLAG_I", boolean(true), "1", true },
        { "FLAG_L", boolean(false), "0", false },
        { "FLAG_S", integer(-2), "-2", true },
        { "FLAG_I", text(" 17 "), "17", true },
        { "FLAG_B", text("false"), "False", false },
        { "FLAG_B", integer(3), "True", true },
        { "NAME_V", boolean(true), "1", true },
        { "NAME_V", integer(-42), "-42", {} },
        { "AMOUNT", text("12.345"), "12.35", true },
        { "AMOUNT", text("-7.5"), "-7.50", true },
        { "AMOUNT", integer(3), "3.00", true },
        { "AMOUNT", boolean(true), "1.00", true },
        { "RATIO", text("2.5e1"), "25", true },
        { "T", moment(k_moment), "2026-12-16 13:45:30.250", {} },
        { "T", text("2026-12-16 13:45:30"), "2026-12-16 13:45:30", {} },
        { "D", moment(k_moment), "2026-12-16 00:00:00", {} },
        { "TM", moment(k_moment), "1899-12-30 13:45:30.250", {} },
        { "KEY_C", text("0123456789ABCDEF0123456789ABCDEF"), "0123456789ABCDEF0123456789ABCDEF", {} },
        { "KEY_C", text("K1"), "K1", {} },
        { "NOTE", integer(5), "5", {} },
        { "NOTE", boolean(false), "0", false },
        { "LATIN", text("éàüçñ"), "éàüçñ", {} },
    };
    // Ids keep counting across both rounds, so each case gets its own row: 1 to 25 by post and 26
    // to 50 by parameter.
    int id = 0;
    for (const bool by_post : { true, false }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(by_post ? "post " : "parameter ") + c.column + " <- " + c.stored);
            ++id;
            store(by_post, id, c.column, c.given);
            auto r = query(std::string("SELECT ") + c.column + " FROM CONVERSIONS WHERE ID = :ID");
            r->ParamByName("ID").SetAsInteger(id);
            r->Open();
            ASSERT_FALSE(r->IsEmpty());
            EXPECT_EQ(r->Fields(0).AsString(), c.stored);
            if (c.as_boolean) {
                EXPECT_EQ(r->Fields(0).AsBoolean(), *c.as_boolean);
            }
        }
    }
    // A key of CHAR type finds its row again for an update by key.
    crm->exec("DELETE FROM CONVERSIONS WHERE KEY_C = 'K1' AND ID > " + std::to_string(std::size(cases)));
    // The DELETE leaves only the post round's K1 row. CHAR(32) pads 'K1' with blanks, yet the
    // update by KEY_C must still find that row.
    auto q = query("SELECT ID, KEY_C FROM CONVERSIONS WHERE KEY_C = 'K1'");
    q->UpdatingTable = "CONVERSIONS";
    q->KeyFields = "KEY_C";
    q->Open();
    q->Edit();
    q->FieldByName("KEY_C").SetAsString("K2");
    q->Post();
    EXPECT_EQ(crm->count("CONVERSIONS", "KEY_C = 'K2'"), 1);
}

TEST_F(ConversionTest, AValueThatCannotGoInNamesTheColumnAndBothTypes)
{
    // Each case lists words the error must contain: the value as given, the column's type and, for
    // lengths, the character count.
    const struct {
        const char* column;
        Given given;
        std::vector<std::string> words;
    } cases[] = {
        { "FLAG_S", text("yes"), { "text 'yes'", "SMALLINT" } },
        { "FLAG_S", integer(70000), { "integer 70000", "out of range", "SMALLINT" } },
        { "FLAG_I", text("12.5.3"), { "text '12.5.3'", "INTEGER" } },
        { "AMOUNT", text("1e40"), { "text '1e40'", "NUMERIC(9,2)" } },
        { "T", boolean(true), { "boolean True", "TIMESTAMP" } },
        { "FLAG_B", moment(k_moment), { "date and time", "BOOLEAN" } },
        { "FLAG_B", text("maybe"), { "text 'maybe'", "BOOLEAN" } },
        { "RATIO", text("1,5"), { "text '1,5'", "DOUBLE PRECISION" } },
        { "NAME_V", text("eleven char"), { "11 characters", "too long", "VARCHAR(10)" } },
        { "KEY_C", text(std::string(33, 'K')), { "33 characters", "CHAR(32)" } },
        { "LATIN", text("éàüçñé"), { "6 characters", "VARCHAR(5)" } },
    };
    for (const bool by_post : { true, false }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(by_post ? "post " : "parameter ") + c.column + " " + c.words[0]);
            const auto e = test::thrown<EDatabaseError>([&] { store(by_post, 1, c.column, c.given); });
            EXPECT_TRUE(e) << "stored";
            if (!e)
                continue;
            const std::string message = e->what();
            // A Post error names the column, and a parameter error names the parameter VALUE.
            EXPECT_NE(message.find(by_post ? std::string("Column '") + c.column + "'" : "Parameter 'VALUE'"),
                std::string::npos)
                << message;
            for (const auto& word : c.words)
                EXPECT_NE(message.find(word), std::string::npos) << message;
            EXPECT_FALSE(e->IsTransient());
        }
    }
    // No failed case may leave a row behind, by either path.
    EXPECT_EQ(crm->count("CONVERSIONS"), 0);
}

TEST_F(ConversionTest, AValueThatCannotBeReadNamesTheFieldAndItsType)
{
    crm->exec("INSERT INTO CONVERSIONS (ID, NAME_V, FLAG_S, T) VALUES (1, 'abc', 2, '2026-12-16 10:00:00')");
    auto q = query("SELECT NAME_V, FLAG_S, T FROM CONVERSIONS");
    q->Open();
    // A SMALLINT holding 2 reads as true.
    EXPECT_TRUE(q->FieldByName("FLAG_S").AsBoolean());
    EXPECT_EQ(q->FieldByName("T").AsString(), "2026-12-16 10:00:00");
    // Each read of the text 'abc' as another type must name the field, its type and the type that
    // was asked for.
    const struct {
        std::function<void()> read;
        std::vector<std::string> words;
    } cases[] = {
        { [&] { q->FieldByName("NAME_V").AsInteger(); },
            { "'NAME_V'", "VARCHAR(10)", "an integer", "'abc'" } },
        { [&] { q->FieldByName("NAME_V").AsBoolean(); }, { "'NAME_V'", "VARCHAR(10)", "a Boolean" } },
        { [&] { q->FieldByName("NAME_V").AsDateTime(); }, { "'NAME_V'", "a date and time" } },
    };
    for (const auto& c : cases) {
        const auto e = test::thrown<EDatabaseError>(c.read);
        EXPECT_TRUE(e) << c.words[0] << " read";
        if (!e)
            continue;
        for (const auto& word : c.words)
            EXPECT_NE(std::string(e->what()).find(word), std::string::npos) << e->what();
    }
}

} // namespace
