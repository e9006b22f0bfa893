// The data-access layer against embedded CRM databases: types, parameters,
// posting, transactions and errors.
#include "db/uni.h"

#include "support/crm_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

class UniTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        crm = std::make_unique<test::CrmDatabase>(dir.path());
        crm->configure(conn);
    }

    std::unique_ptr<TUniQuery> query(const std::string& sql)
    {
        auto q = std::make_unique<TUniQuery>();
        q->Connection = &conn;
        q->SQL = sql;
        return q;
    }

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

    auto q = query("SELECT * FROM WHATSAPPMSG WHERE ID = '11' ");
    q->UpdatingTable = "WHATSAPPMSG";
    q->KeyFields = "ID";
    q->Prepare();
    q->Open();
    EXPECT_TRUE(q->IsEmpty());
    q->Append();
    q->FieldByName("ID").SetAsString("0123456789ABCDEF0123456789ABCDEF");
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
    EXPECT_EQ(r->FieldByName("MSGTIMESTAMP").AsString(), "2026-12-16 13:45:30.250");
    EXPECT_EQ(r->FieldByName("MSGJSON").AsString(), json);
    EXPECT_EQ(r->FieldByName("MSGTXT").AsString(), text);
    // Columns that were not assigned are not sent: they are null.
    EXPECT_TRUE(r->FieldByName("PHONENO").IsNull());
    EXPECT_EQ(r->FieldByName("PHONENO").AsString(), "");
    EXPECT_EQ(r->FieldByName("PHONENO").AsInteger(), 0);
    r->Next();
    EXPECT_TRUE(r->Eof());
}

TEST_F(UniTest, ReadsRowThreeAndNullsAsZeroOrEmpty)
{
    crm->exec("INSERT INTO CLOUDSTORE (ID) VALUES (4)");
    auto q = query("SELECT REFRESHKEY, PORTNO, SERVERHOOK, HOOKKEY, PASSWORD FROM CLOUDSTORE WHERE ID = :ID");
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

    try {
        q->FieldByName("NOSUCHCOLUMN");
        FAIL() << "a missing field must throw";
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("NOSUCHCOLUMN"), std::string::npos);
    }
    EXPECT_THROW(q->ParamByName("NOSUCHPARAM"), EDatabaseError);
}

TEST_F(UniTest, NamedParametersRepeatedAndNotInsideQuotesOrComments)
{
    crm->add_sent_message(1, "wamid.ABC:1", "{}");
    crm->add_sent_message(2, "wamid.XYZ", "{}");
    auto q
        = query("SELECT ID, ':NOTAPARAM' AS LITERAL, \"MSGRESULT\" FROM CLOUDLOG -- :COMMENTED\n"
                "WHERE /* :ALSO_COMMENTED */ MSGRESULT CONTAINING :WamID OR MSGRESULT = :WAMID ORDER BY ID");
    q->ParamByName("wamid").SetAsString("abc");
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
    EXPECT_TRUE(q->FieldByName("MSGREAD").AsBoolean());
    q->Post();
    EXPECT_EQ(q->RowsAffected(), 1);
    q->Close();

    auto rows = crm->rows("SELECT ID, MSGRESULT, MSGSENT, MSGDELIVERED, MSGREAD FROM CLOUDLOG ORDER BY ID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("MSGRESULT"), "wamid.A changed");
    EXPECT_EQ(rows[0].at("MSGSENT"), "True");
    EXPECT_EQ(rows[0].at("MSGDELIVERED"), "True");
    EXPECT_EQ(rows[0].at("MSGREAD"), "True");
    EXPECT_EQ(rows[1].at("MSGREAD"), "False");
}

TEST_F(UniTest, EditOfARowDeletedMeanwhileFailsInsteadOfPassing)
{
    crm->add_sent_message(9, "wamid.C", "{}");
    auto q = query("SELECT * FROM CLOUDLOG");
    q->UpdatingTable = "CLOUDLOG";
    q->KeyFields = "ID";
    q->Open();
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
    q->SpecificOptions["AutoCommit"] = "False";
    q->UpdatingTable = "CLOUDLOG";
    q->KeyFields = "ID";
    q->Prepare();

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
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT"), 0) << "visible before commit";
    tr.Rollback();
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT"), 0);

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
    auto q = query("SELECT * FROM CLOUDSTORE WHERE ID = 3;");
    q->Transaction = &tr;
    q->UpdateTransaction = &tr;
    q->UpdatingTable = "CLOUDSTORE";
    q->KeyFields = "ID";
    q->Open();
    EXPECT_FALSE(tr.Active());
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("crm.example.org");
    q->Post();
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(
        crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "crm.example.org");

    // An explicitly started transaction is left to the caller.
    tr.StartTransaction();
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("rolled.back");
    q->Post();
    EXPECT_TRUE(tr.Active());
    tr.Rollback();
    EXPECT_EQ(
        crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "crm.example.org");
}

TEST_F(UniTest, TransactionRolledBackWhenFreedOrConnectionCloses)
{
    {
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
    conn.Close();
    EXPECT_FALSE(tr.Active());
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(crm->count("CLOUDLOG"), 0);
}

TEST_F(UniTest, QueryOnAClosedConnectionOpensIt)
{
    bool after_connect = false;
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

TEST_F(UniTest, PooledConnectionsOnSeveralThreadsAtOnce)
{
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
                    own.Close();
                }
            } catch (const std::exception& e) {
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
    // A value too long for its column is the data's fault: not worth a retry.
    auto q = query("INSERT INTO WHATSAPPMSG (ID, PHONENO) VALUES (:ID, :PHONE)");
    q->ParamByName("ID").SetAsString("X");
    q->ParamByName("PHONE").SetAsString(std::string(21, '1'));
    try {
        q->ExecSQL();
        FAIL() << "an over-long value must fail";
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
        EXPECT_NE(e.ErrorCode(), 0);
        EXPECT_FALSE(e.IsTransient());
        EXPECT_FALSE(e.IsConnectionError());
    }
    // VARCHAR(20) holds twenty characters of four bytes each.
    std::string wide;
    for (int i = 0; i < 20; ++i)
        wide += "😀";
    q->ParamByName("PHONE").SetAsString(wide);
    q->ExecSQL();
    EXPECT_EQ(crm->rows("SELECT PHONENO FROM WHATSAPPMSG")[0].at("PHONENO"), wide);

    auto bad = query("SELECT * FROM NOSUCHTABLE");
    try {
        bad->Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("NOSUCHTABLE"), std::string::npos) << e.what();
        EXPECT_FALSE(e.IsTransient());
    }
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
    try {
        b.ExecSQL();
        FAIL() << "the second update must meet the lock";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(e.IsTransient()) << e.what();
        EXPECT_FALSE(e.IsConnectionError()) << e.what();
    }
    first.Commit();
    b.ExecSQL();
    EXPECT_EQ(crm->count("CLOUDLOG", "MSGSENT AND MSGREAD"), 1);
}

TEST_F(UniTest, KeyTakenOrHeldByAnOpenTransactionIsAKeyViolation)
{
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
    insert(other, &open)->ExecSQL();
    // Held, not yet stored: the same error, so only a read can tell the two apart.
    for (const bool committed : { false, true }) {
        SCOPED_TRACE(committed ? "committed" : "held");
        if (committed)
            open.Commit();
        try {
            insert(conn, nullptr)->ExecSQL();
            FAIL() << "the key is in use";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.IsKeyViolation()) << e.what();
            EXPECT_FALSE(e.IsTransient()) << e.what();
        }
    }
    EXPECT_EQ(crm->count("WHATSAPPMSG"), 1);
    // A lock conflict beside it is worth a retry, not a verdict.
    constexpr intptr_t k_lock_conflict = 335544345;
    constexpr intptr_t k_unique_key_violation = 335544665;
    EXPECT_FALSE(EDatabaseError("lock", { k_lock_conflict, k_unique_key_violation }).IsKeyViolation());
}

TEST_F(UniTest, MissingDatabaseOrLibraryGivesAClearError)
{
    TUniConnection missing;
    missing.Database = (dir.path() / "nothere.fdb").string();
    try {
        missing.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("nothere.fdb"), std::string::npos) << e.what();
        EXPECT_TRUE(e.IsConnectionError());
    }
    EXPECT_FALSE(missing.Connected());

    TUniConnection no_library;
    crm->configure(no_library);
    no_library.SpecificOptions["clientlibrary"] = "/nonexistent/libfbclient.so";
    try {
        no_library.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("/nonexistent/libfbclient.so"), std::string::npos) << text;
        EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    }
    // A library that is no Firebird client.
    TUniConnection wrong_library;
    crm->configure(wrong_library);
    wrong_library.SpecificOptions["ClientLibrary"] = "libz.so.1";
    EXPECT_THROW(wrong_library.Open(), EDatabaseError);
}

TEST_F(UniTest, IdentifiersFromTheCallerCannotChangeTheStatement)
{
    auto q = query("SELECT * FROM CLOUDSTORE WHERE ID = 3");
    q->UpdatingTable = "CLOUDSTORE SET PORTNO = 1; --";
    q->KeyFields = "ID";
    q->Open();
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("x");
    EXPECT_THROW(q->Post(), EDatabaseError);
    q->Cancel();
    EXPECT_EQ(crm->rows("SELECT PORTNO FROM CLOUDSTORE WHERE ID = 3")[0].at("PORTNO"), "8443");

    // Quoted and lower-case names name the same table.
    q->UpdatingTable = "\"CLOUDSTORE\"";
    q->KeyFields = "id";
    q->Edit();
    q->FieldByName("SERVERURL").SetAsString("y");
    q->Post();
    EXPECT_EQ(crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "y");
}

TEST_F(UniTest, DateTimesRoundTripAcrossTheRange)
{
    auto q = query("SELECT CAST(:T AS TIMESTAMP) AS T FROM RDB$DATABASE");
    for (TDateTime value : { 0.0, k_moment, 25569.0, 2.5, -1.25, 73050.999988426 }) {
        q->Close();
        q->ParamByName("T").SetAsDateTime(value);
        q->Open();
        EXPECT_NEAR(q->FieldByName("T").AsDateTime(), value, 1e-8) << value;
    }
    q->Close();
    q->ParamByName("T").SetAsString("1970-01-01 00:00:00");
    q->Open();
    EXPECT_DOUBLE_EQ(q->FieldByName("T").AsDateTime(), 25569.0);
}

} // namespace
