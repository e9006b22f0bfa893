// Plays the service's signal handling against the client library: SIGTERM
// and SIGINT blocked before any thread starts, one wait for them, and the
// attachment still usable after the signal.
//
// usage: db_signal_probe <database file>; exit 0 when all held.
#include "db/uni.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

int64_t connection_id(TUniConnection& conn)
{
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "SELECT CURRENT_CONNECTION FROM RDB$DATABASE";
    q.Open();
    return q.Fields(0).AsLargeInt();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        TUniConnection conn;
        conn.Database = argv[1];
        conn.Username = "SYSDBA";
        conn.Open();
        connection_id(conn);
        ::kill(::getpid(), SIGTERM);
        timespec wait {};
        wait.tv_sec = 5;
        if (sigtimedwait(&set, nullptr, &wait) != SIGTERM) {
            std::fprintf(stderr, "the signal did not reach the waiting thread\n");
            return 4;
        }
        connection_id(conn);
        conn.Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 5;
    }
    return 0;
}
