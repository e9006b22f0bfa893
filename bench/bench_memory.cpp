// Memory of the embedded engine under one database operation repeated: the
// resident size of this process and the engine's own counters (MON$MEMORY_USAGE
// of the database and of the attachment) every K iterations, and their slope
// in bytes per iteration, so that what grows under the relay's soak can be
// bisected in a minute without timing.
//
// usage: bench_memory [--op OP] [--iterations N] [--every K] [--keep-open] [--thread-each] [--hand-over]
//   OP: payload (the relay's rows of one message delivery: savepoint, the
//   empty SELECT, the INSERT with its BLOBs, commit), open (from the pool and
//   back), transaction (start, commit), savepoint, select, insert (the
//   INSERT without BLOBs), blob (the INSERT with one BLOB), status (a
//   CLOUDLOG row read by key and updated), quote (a CLOUDLOG row with its
//   BLOB read, as the quoted-text look-up does), containing (the status
//   look-up by CONTAINING), prepare (a new statement text every time), ping.
//   Each iteration takes the connection from the pool and gives it back
//   unless --keep-open. --thread-each: every iteration on a new thread, as
//   the relay's server gives each connection a thread of its own;
//   --hand-over: those threads hand the work to the relay's DatabaseThread.
//   FIREBIRD names the engine root (its firebird.conf).
#include "db/attachment_pool.h"
#include "db/uni.h"
#include "relay/database_thread.h"
#include "relay/in_doubt_rows.h"
#include "relay/wa_message_store.h"
#include "support/crm_fixture.h"
#include "support/test_support.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}

struct Sample {
    double iteration = 0;
    std::int64_t rss = 0;
    std::int64_t db_used = 0;
    std::int64_t db_allocated = 0;
    std::int64_t att_used = 0;
};

// The engine's counters of the database (group 0) and of this attachment (1).
Sample sample(TUniConnection& conn, int iteration)
{
    Sample s;
    s.iteration = iteration;
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "SELECT (SELECT M.MON$MEMORY_USED FROM MON$DATABASE D JOIN MON$MEMORY_USAGE M "
            "ON M.MON$STAT_ID = D.MON$STAT_ID), "
            "(SELECT M.MON$MEMORY_ALLOCATED FROM MON$DATABASE D JOIN MON$MEMORY_USAGE M "
            "ON M.MON$STAT_ID = D.MON$STAT_ID), "
            "(SELECT M.MON$MEMORY_USED FROM MON$ATTACHMENTS A JOIN MON$MEMORY_USAGE M "
            "ON M.MON$STAT_ID = A.MON$STAT_ID WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION) "
            "FROM RDB$DATABASE";
    q.Open();
    s.db_used = q.Fields(0).AsLargeInt();
    s.db_allocated = q.Fields(1).AsLargeInt();
    s.att_used = q.Fields(2).AsLargeInt();
    q.Close();
    s.rss = resident_bytes();
    return s;
}

// Least-squares slope of y over the iterations, from the samples after the
// first fifth (the page cache and the statement cache filling up).
double slope(const std::vector<Sample>& samples, std::int64_t Sample::*y)
{
    const size_t from = samples.size() / 5;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        const double x = samples[i].iteration;
        const double v = static_cast<double>(samples[i].*y);
        n += 1;
        sx += x;
        sy += v;
        sxx += x * x;
        sxy += x * v;
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

class Driver {
public:
    explicit Driver(const test::CrmDatabase& crm)
    {
        crm.configure(m_conn);
        m_conn.Pooling = true;
        for (int id = 1; id <= 100; ++id)
            crm.add_sent_message(id,
                "{\"messages\":[{\"id\":\"wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEj" + std::to_string(id)
                    + "AA==\"}]}",
                "{\"text\":{\"body\":\"Ihr Termin " + std::to_string(id) + "\"}}");
    }

    TUniConnection& connection() { return m_conn; }

    std::function<void(int)> op(const std::string& name)
    {
        const std::map<std::string, std::function<void(int)>> ops = {
            { "payload", [this](int n) { payload(n); } },
            { "open", [](int) {} },
            { "transaction", [this](int) { in_transaction([](TUniTransaction&) {}); } },
            { "savepoint",
                [this](int) {
                    in_transaction([this](TUniTransaction& t) { exec(t, "SAVEPOINT WHATSAPPMSG_ROW"); });
                } },
            { "select",
                [this](int) {
                    in_transaction([this](TUniTransaction& t) {
                        TUniQuery q;
                        q.Connection = &m_conn;
                        q.Transaction = &t;
                        q.SpecificOptions["AutoCommit"] = "False";
                        q.SQL = "SELECT * FROM WHATSAPPMSG WHERE ID = '11' ";
                        q.Open();
                    });
                } },
            { "insert", [this](int n) { insert(n, false); } },
            { "blob", [this](int n) { insert(n, true); } },
            { "status",
                [this](int n) {
                    in_transaction([&](TUniTransaction& t) {
                        TUniQuery q;
                        q.Connection = &m_conn;
                        q.Transaction = &t;
                        q.UpdateTransaction = &t;
                        q.SpecificOptions["AutoCommit"] = "False";
                        q.SQL = "SELECT * FROM CLOUDLOG WHERE ID = :ID";
                        q.UpdatingTable = "CLOUDLOG";
                        q.KeyFields = "ID";
                        q.ParamByName("ID").SetAsInteger(1 + n % 100);
                        q.Open();
                        q.Edit();
                        q.FieldByName("MSGDELIVERED").SetAsBoolean(n % 2 == 0);
                        q.Post();
                    });
                } },
            { "quote",
                [this](int n) {
                    TUniQuery q;
                    q.Connection = &m_conn;
                    q.SQL = "SELECT CLOUDMSG FROM CLOUDLOG WHERE ID = :ID";
                    q.ParamByName("ID").SetAsInteger(1 + n % 100);
                    q.Open();
                    (void)q.Fields(0).AsString();
                } },
            { "containing",
                [this](int n) {
                    TUniQuery q;
                    q.Connection = &m_conn;
                    q.SQL = "SELECT ID FROM CLOUDLOG WHERE MSGRESULT CONTAINING :WAMID";
                    q.ParamByName("WAMID").SetAsString(
                        "wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEj" + std::to_string(1 + n % 100));
                    q.Open();
                } },
            { "prepare",
                [this](int n) {
                    TUniQuery q;
                    q.Connection = &m_conn;
                    q.SQL = "SELECT " + std::to_string(n) + " FROM RDB$DATABASE";
                    q.Open();
                } },
            { "ping", [this](int) { in_transaction([](TUniTransaction&) {}); } },
        };
        auto it = ops.find(name);
        return it == ops.end() ? nullptr : it->second;
    }

private:
    void in_transaction(const std::function<void(TUniTransaction&)>& work)
    {
        TUniTransaction t;
        t.DefaultConnection = &m_conn;
        t.StartTransaction();
        work(t);
        t.Commit();
    }

    void exec(TUniTransaction& t, const std::string& sql)
    {
        TUniQuery q;
        q.Connection = &m_conn;
        q.Transaction = &t;
        q.SpecificOptions["AutoCommit"] = "False";
        q.SQL = sql;
        q.ExecSQL();
    }

    void insert(int n, bool blob)
    {
        in_transaction([&](TUniTransaction& t) {
            TUniQuery q;
            q.Connection = &m_conn;
            q.Transaction = &t;
            q.SpecificOptions["AutoCommit"] = "False";
            q.SQL = blob ? "INSERT INTO WHATSAPPMSG (ID, WHATSAPPID, MSGJSON) VALUES (:ID, :W, :J)"
                         : "INSERT INTO WHATSAPPMSG (ID, WHATSAPPID) VALUES (:ID, :W)";
            q.ParamByName("ID").SetAsString("M" + std::to_string(n));
            q.ParamByName("W").SetAsString("wamid.MEM." + std::to_string(n));
            if (blob)
                q.ParamByName("J").SetAsString(m_body);
            q.ExecSQL();
        });
    }

    void payload(int n)
    {
        WAMessageStore store(m_conn, m_in_doubt, m_stored_ids);
        for (int k = 0; k < 1 + n % 3; ++k) {
            WhatsAppMessageRow row;
            row.WHATSAPPID = "wamid.MEM." + std::to_string(n) + "." + std::to_string(k);
            row.PHONENO = "4915112345";
            row.MSGTYPE = "text";
            row.MSGJSON = m_shared_body;
            row.MSGTXT = "Hallo " + std::to_string(n);
            store.StoreMessageRow(row);
        }
        store.Finish(true);
    }

    TUniConnection m_conn;
    InDoubtRows m_in_doubt;
    // Never built: it only learns the rows stored here, as the relay's does.
    WhatsAppIdIndex m_stored_ids;
    std::string m_body = std::string(600, 'j');
    std::shared_ptr<const std::string> m_shared_body = std::make_shared<const std::string>(m_body);
};

} // namespace

int main(int argc, char** argv)
{
    std::string op_name = "payload";
    int iterations = 20000;
    int every = 1000;
    bool keep_open = false;
    bool thread_each = false;
    bool hand_over = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--op") && i + 1 < argc)
            op_name = argv[++i];
        else if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc)
            iterations = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--every") && i + 1 < argc)
            every = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--keep-open"))
            keep_open = true;
        else if (!std::strcmp(argv[i], "--thread-each"))
            thread_each = true;
        else if (!std::strcmp(argv[i], "--hand-over"))
            hand_over = thread_each = true;
        else {
            std::fprintf(stderr,
                "usage: %s [--op OP] [--iterations N] [--every K] [--keep-open] [--thread-each] "
                "[--hand-over]\n",
                argv[0]);
            return 2;
        }
    }
    try {
        test::TempDir dir;
        test::CrmDatabase crm(dir.path() / "memory");
        Driver driver(crm);
        auto op = driver.op(op_name);
        if (!op) {
            std::fprintf(stderr, "bench_memory: unknown op %s\n", op_name.c_str());
            return 2;
        }
        auto& conn = driver.connection();
        // The ping op: every use of the open connection pings it first.
        if (op_name == "ping") {
            keep_open = true;
            uni_pool::set_idle_timeout(std::chrono::milliseconds(0));
        }
        conn.Open();
        DatabaseThread database;
        std::vector<Sample> samples;
        std::printf(
            "op=%s iterations=%d keep_open=%d thread_each=%d hand_over=%d\n%10s %10s %12s %12s %12s\n",
            op_name.c_str(), iterations, keep_open ? 1 : 0, thread_each ? 1 : 0, hand_over ? 1 : 0,
            "iteration", "rss_kb", "db_used", "db_alloc", "att_used");
        for (int n = 0; n <= iterations; ++n) {
            if (n % every == 0) {
                samples.push_back(sample(conn, n));
                const auto& s = samples.back();
                std::printf("%10d %10lld %12lld %12lld %12lld\n", n, static_cast<long long>(s.rss / 1024),
                    static_cast<long long>(s.db_used), static_cast<long long>(s.db_allocated),
                    static_cast<long long>(s.att_used));
                std::fflush(stdout);
            }
            if (n == iterations)
                break;
            const auto iteration = [&] {
                if (!keep_open)
                    conn.Open();
                op(n);
                if (!keep_open)
                    conn.Close();
            };
            if (thread_each) {
                std::exception_ptr failure;
                std::thread([&] {
                    try {
                        if (hand_over)
                            database.Run(iteration);
                        else
                            iteration();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }).join();
                if (failure)
                    std::rethrow_exception(failure);
            } else {
                iteration();
            }
        }
        std::printf("slope_bytes_per_iteration rss=%.1f db_used=%.1f db_alloc=%.1f att_used=%.1f\n",
            slope(samples, &Sample::rss), slope(samples, &Sample::db_used),
            slope(samples, &Sample::db_allocated), slope(samples, &Sample::att_used));
        conn.Close();
        uni_pool::clear();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_memory: %s\n", e.what());
        return 1;
    }
    return 0;
}
