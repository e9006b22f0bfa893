// The data-access layer against a real Firebird server on loopback: round
// trips over TCP, a server that is down, pooling, and lost connections.
#include "db/uni.h"

#include "db/attachment_pool.h"
#include "support/crm_fixture.h"
#include "support/expect_throw.h"
#include "support/firebird_server.h"
#include "support/test_support.h"

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t connection_id(TUniConnection& conn)
{
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "SELECT CURRENT_CONNECTION FROM RDB$DATABASE";
    q.Open();
    return q.Fields(0).AsLargeInt();
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP() << "firebird3.0-server is not installed";
    }

    void SetUp() override
    {
        if (!test::FirebirdServer::available())
            GTEST_SKIP();
        server().start();
        crm = std::make_unique<test::CrmDatabase>(
            dir.path(), test::CrmSettings {}, test::CrmDatabase::Where::Server);
        crm->configure(conn);
        uni_pool::clear();
    }

    void TearDown() override
    {
        conn.Close();
        uni_pool::clear();
        uni_pool::set_idle_timeout(std::chrono::seconds(5));
        if (test::FirebirdServer::available())
            server().start();
    }

    static test::FirebirdServer& server() { return test::FirebirdServer::instance(); }

    test::TempDir dir;
    std::unique_ptr<test::CrmDatabase> crm;
    TUniConnection conn;
};

TEST_F(ServerTest, RoundTripOverTcp)
{
    const std::string name = "Zoë 😀 \u4e2d\u6587";
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "SELECT * FROM WHATSAPPMSG WHERE ID = '11' ";
    q.UpdatingTable = "WHATSAPPMSG";
    q.KeyFields = "ID";
    q.Open();
    q.Append();
    q.FieldByName("ID").SetAsString("A1");
    q.FieldByName("MSGREAD").SetAsBoolean(true);
    q.FieldByName("SENDERNAME").SetAsString(name);
    q.FieldByName("MSGTIMESTAMP").SetAsDateTime(46372.5);
    q.FieldByName("MSGJSON").SetAsString(std::string(70000, '{'));
    q.Post();
    q.Close();

    auto rows = crm->rows("SELECT * FROM WHATSAPPMSG");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("SENDERNAME"), name);
    EXPECT_EQ(rows[0].at("MSGREAD"), "True");
    EXPECT_EQ(rows[0].at("MSGTIMESTAMP"), "2026-12-16 12:00:00");
    EXPECT_EQ(rows[0].at("MSGJSON").size(), 70000u);
}

TEST_F(ServerTest, ServerThatIsDownFailsClearlyAndQuickly)
{
    server().stop();
    auto started = Clock::now();
    const auto e = test::thrown<EDatabaseError>([&] { conn.Open(); });
    ASSERT_TRUE(e) << "no server, no connection";
    EXPECT_TRUE(e->IsConnectionError()) << e->what();
    EXPECT_TRUE(e->IsTransient());
    EXPECT_NE(std::string(e->what()).find("127.0.0.1"), std::string::npos) << e->what();
    // Refused at once; the bound only tells that from the 10 s default connect timeout.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
    EXPECT_FALSE(conn.Connected());

    // A peer that takes the connection and never answers: the connect timeout ends the wait.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    TUniConnection silent;
    silent.Server = "127.0.0.1/" + std::to_string(ntohs(address.sin_port));
    silent.Database = "/tmp/none.fdb";
    silent.Username = "SYSDBA";
    silent.Password = "x";
    silent.SpecificOptions["ConnectTimeout"] = "2";
    started = Clock::now();
    EXPECT_THROW(silent.Open(), EDatabaseError);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8)) << "the 2 s timeout, not the 10 s default";
    ::close(listener);
}

TEST_F(ServerTest, WrongPasswordIsRefused)
{
    conn.Password = "wrong";
    ASSERT_THROW_MSG(conn.Open(), EDatabaseError, test::HasSubstr("password"));
}

TEST_F(ServerTest, PoolingReusesAttachmentsAndReapsIdleOnes)
{
    conn.Open();
    const auto first = connection_id(conn);
    conn.Close();
    conn.Open();
    EXPECT_NE(connection_id(conn), first) << "without pooling every open attaches anew";
    conn.Close();

    conn.Pooling = true;
    conn.Open();
    const auto pooled = connection_id(conn);
    conn.Close();
    EXPECT_EQ(uni_pool::idle_count(), 1u);
    conn.Open();
    EXPECT_EQ(connection_id(conn), pooled);
    EXPECT_EQ(uni_pool::idle_count(), 0u);

    // Different settings never share an attachment.
    TUniConnection other;
    crm->configure(other);
    other.Pooling = true;
    other.Username = "sysdba";
    other.Open();
    EXPECT_NE(connection_id(other), pooled);
    other.Close();

    // A transaction left open does not travel to the next user.
    TUniTransaction tr;
    tr.DefaultConnection = &conn;
    tr.StartTransaction();
    TUniQuery insert;
    insert.Connection = &conn;
    insert.Transaction = &tr;
    insert.SQL = "INSERT INTO CLOUDLOG (ID) VALUES (1)";
    insert.ExecSQL();
    conn.Close();
    EXPECT_FALSE(tr.Active());
    EXPECT_EQ(crm->count("CLOUDLOG"), 0);

    uni_pool::set_idle_timeout(std::chrono::milliseconds(50));
    EXPECT_TRUE(test::wait_until([] { return uni_pool::idle_count() == 0; }));
}

TEST_F(ServerTest, PooledAttachmentOfAKilledServerIsNeverHandedOut)
{
    conn.Pooling = true;
    // Its first use: a query whose statement it keeps prepared, or a
    // transaction started before any statement, as a payload does.
    for (const bool transaction_first : { false, true }) {
        SCOPED_TRACE(transaction_first ? "transaction first" : "query first");
        conn.Open();
        const auto before = connection_id(conn);
        conn.Close();
        ASSERT_EQ(uni_pool::idle_count(), 1u);

        server().kill();
        server().start();
        conn.Open();
        TUniTransaction transaction;
        transaction.DefaultConnection = &conn;
        if (transaction_first)
            transaction.StartTransaction();
        EXPECT_NE(connection_id(conn), before);
        if (transaction.Active())
            transaction.Commit();
        conn.Close();
    }
    EXPECT_EQ(crm->count("CLOUDSTORE"), 1);
}

TEST_F(ServerTest, LostConnectionIsAConnectionErrorAndIsNotPooled)
{
    conn.Pooling = true;
    conn.Open();
    connection_id(conn);
    server().kill();
    const auto e = test::thrown<EDatabaseError>([&] { connection_id(conn); });
    ASSERT_TRUE(e) << "the server is gone";
    EXPECT_TRUE(e->IsConnectionError()) << e->what();
    EXPECT_TRUE(e->IsTransient());
    conn.Close();
    EXPECT_EQ(uni_pool::idle_count(), 0u);

    server().start();
    conn.Open();
    EXPECT_EQ(crm->count("CLOUDSTORE"), 1);
    EXPECT_GT(connection_id(conn), 0);
}

TEST_F(ServerTest, OpenConnectionRecoversOnceTheServerIsBack)
{
    // The relay keeps the connection open from reading its settings until the
    // first payload; a server restart in between must not cost that payload.
    conn.Open();
    connection_id(conn);
    server().kill();
    server().start();
    EXPECT_THROW(connection_id(conn), EDatabaseError);
    EXPECT_GT(connection_id(conn), 0) << "a broken attachment is replaced at the next use";

    uni_pool::set_idle_timeout(std::chrono::milliseconds(1));
    server().kill();
    server().start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(connection_id(conn), 0) << "an idle attachment is checked before use";
}

TEST(PoolExitTest, ProcessEndsCleanlyWithPooledAttachments)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    test::CrmDatabase crm(dir.path());
    EXPECT_EXIT(
        {
            TUniConnection conn;
            crm.configure(conn);
            conn.Pooling = true;
            conn.Open();
            connection_id(conn);
            conn.Close();
            std::exit(uni_pool::idle_count() == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// The service blocks SIGTERM and SIGINT in every thread and waits for them on
// one; the client library installs handlers of its own at its first attach,
// which must neither take the signal away nor shut the attachments down.
TEST(SignalTest, BlockedTerminationSignalsReachTheWaitingThread)
{
    test::TempDir dir;
    test::CrmDatabase crm(dir.path());
    std::string output;
    EXPECT_EQ(test::run_program(DB_SIGNAL_PROBE, { crm.file().string() }, {}, &output), 0) << output;
}

// A program that leaves SIGTERM at its default (a test or bench program) still
// ends by it while its threads attach, and the engine is not shut down under
// them; the next attach, from another process in the same lock folder, comes
// at once.
TEST(SignalTest, AnUnhandledSignalEndsTheProgramWhileItAttaches)
{
    test::TempDir dir;
    test::CrmDatabase crm(dir.path());
    for (int i = 0; i < 5; ++i) {
        test::ChildProcess probe(DB_SIGNAL_PROBE, { crm.file().string(), "unblocked" },
            test::inherited_environment(), { "/dev/null", dir.path() / "out", {} });
        ASSERT_TRUE(probe.started());
        EXPECT_EQ(probe.wait(), 128 + SIGTERM) << test::read_file(dir.path() / "out");
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(crm.count("WHATSAPPMSG"), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    }
}

} // namespace
