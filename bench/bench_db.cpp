// Database layer costs: attach + detach with and without pooling, and
// single-row inserts with a commit each, embedded and over TCP to a local
// Firebird server started for the run.
//
// usage: bench_db [--iterations N] [--embedded-only]
#include "db/attachment_pool.h"
#include "db/uni.h"
#include "support/crm_fixture.h"
#include "support/firebird_server.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work)
{
    auto start = Clock::now();
    // Times the work on the steady clock, so a change of the wall clock during a run cannot skew
    // the result.
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void attach_detach(const test::CrmDatabase& crm, const char* where, bool pooling, int n)
{
    TUniConnection conn;
    crm.configure(conn);
    conn.Pooling = pooling;
    // Emptying the pool first means the run starts with no attachment parked from an earlier
    // measurement. With pooling off, every Open is then a real attach.
    uni_pool::clear();
    double s = seconds_of([&] {
        for (int i = 0; i < n; ++i) {
            conn.Open();
            conn.Close();
        }
    });
    // The per-call figure is the total spread over n; 0.5 s for 50 calls prints 10.000 ms each.
    std::printf("%-9s attach+detach, pooling %-3s  %6d x  %10.3f ms each\n", where, pooling ? "on" : "off", n,
        s * 1000.0 / n);
    // Empties the pool again, so no attachment kept by this run is reused by the next measurement.
    uni_pool::clear();
}

void inserts(const test::CrmDatabase& crm, const char* where, int n)
{
    // Starts from an empty table, so the IDs 0 to n-1 written below meet no rows from earlier work
    // on this database.
    crm.exec("DELETE FROM CLOUDLOG");
    TUniConnection conn;
    crm.configure(conn);
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "INSERT INTO CLOUDLOG (ID, MSGRESULT, CLOUDMSG) VALUES (:ID, :RESULT, :MSG)";
    // Prepared once and rerun with new parameters, so the loop measures executions, not statement
    // preparation.
    q.Prepare();
    double s = seconds_of([&] {
        for (int i = 0; i < n; ++i) {
            q.ParamByName("ID").SetAsInteger(i);
            q.ParamByName("RESULT").SetAsString(
                "{\"messages\":[{\"id\":\"wamid.HBgMNDkxNzYxMjM0NTY3FQIAERgS" + std::to_string(i) + "\"}]}");
            q.ParamByName("MSG").SetAsString("{\"text\":{\"body\":\"Hello\"}}");
            q.ExecSQL();
        }
    });
    // Rows per second is n over the elapsed time; 1000 rows in 2 s prints 500.
    std::printf("%-9s insert + commit, open conn  %6d x  %10.0f rows/s\n", where, n, n / s);

    // The relay's way: every payload opens and closes its (pooled) connection.
    crm.exec("DELETE FROM WHATSAPPMSG");
    // Closed before pooling is switched on, so every Open in the loop below goes through the pool.
    conn.Close();
    conn.Pooling = true;
    s = seconds_of([&] {
        for (int i = 0; i < n; ++i) {
            conn.Open();
            TUniQuery a;
            a.Connection = &conn;
            a.SQL = "SELECT * FROM WHATSAPPMSG WHERE ID = '11' ";
            // UpdatingTable and KeyFields make the dataset writable, so that Append and Post
            // insert into WHATSAPPMSG.
            a.UpdatingTable = "WHATSAPPMSG";
            a.KeyFields = "ID";
            a.Prepare();
            a.Open();
            a.Append();
            a.FieldByName("ID").SetAsString(std::to_string(i));
            a.FieldByName("MSGREAD").SetAsBoolean(false);
            a.FieldByName("PHONENO").SetAsString("4917612345678");
            a.FieldByName("MSGTYPE").SetAsString("text");
            a.FieldByName("MSGJSON").SetAsString(std::string(1500, 'j'));
            a.FieldByName("MSGTXT").SetAsString("Hello");
            a.Post();
            a.Close();
            conn.Close();
        }
    });
    std::printf("%-9s payload open+append+close   %6d x  %10.0f rows/s (pooling on)\n", where, n, n / s);
    uni_pool::clear();
}

} // namespace

int main(int argc, char** argv)
{
    int iterations = 200;
    bool embedded_only = false;
    for (int i = 1; i < argc; ++i) {
        // A flag that takes a value only matches when that value follows; otherwise it falls
        // through to the usage message.
        if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc)
            iterations = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--embedded-only"))
            embedded_only = true;
        else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--embedded-only]\n", argv[0]);
            // Exit status 2 marks bad arguments and 1 a failure while measuring.
            return 2;
        }
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    try {
        test::TempDir dir;
        test::CrmDatabase embedded(dir.path() / "embedded");
        // Unpooled attaches are the slow case, so they get a quarter of the iterations while
        // pooled ones get ten times as many. The default of 200 gives 50, 2000 and 1000 rows.
        attach_detach(embedded, "embedded", false, std::max(1, iterations / 4));
        attach_detach(embedded, "embedded", true, iterations * 10);
        inserts(embedded, "embedded", iterations * 5);

        // With no local server, the TCP figures are left out without an error.
        if (!embedded_only && test::FirebirdServer::available()) {
            test::CrmDatabase tcp(dir.path() / "tcp", test::CrmSettings {}, test::CrmDatabase::Where::Server);
            attach_detach(tcp, "tcp", false, std::max(1, iterations / 4));
            attach_detach(tcp, "tcp", true, iterations * 10);
            inserts(tcp, "tcp", iterations * 5);
        }
    } catch (const std::exception& e) {
        // The temporary directory has already been destroyed by the time this is printed.
        std::fprintf(stderr, "bench_db: %s\n", e.what());
        return 1;
    }
    return 0;
}
