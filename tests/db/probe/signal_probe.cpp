// Plays the service's signal handling against the client library: SIGTERM
// and SIGINT blocked before any thread starts, one wait for them, and the
// attachment still usable after the signal.
//
// usage: db_signal_probe <database file>; exit 0 when all held.
//
// With "unblocked" after the file, plays a program that leaves the signals
// at their defaults (a test or bench program): threads attach and detach
// over and over, and the SIGTERM it sends itself must end it as it would
// without the client library, at once and while the threads are inside the
// engine; exit 6 when it lives on.
#include "db/uni.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int64_t connection_id(TUniConnection& conn)
{
    TUniQuery q;
    q.Connection = &conn;
    q.SQL = "SELECT CURRENT_CONNECTION FROM RDB$DATABASE";
    q.Open();
    return q.Fields(0).AsLargeInt();
}

[[noreturn]] void attach_over_and_over(const char* file)
{
    for (;;) {
        try {
            TUniConnection conn;
            conn.Database = file;
            conn.Username = "SYSDBA";
            conn.Pooling = false;
            conn.Open();
            conn.Close();
        } catch (const std::exception&) {
        }
    }
}

int unblocked(const char* file)
{
    {
        TUniConnection conn;
        conn.Database = file;
        conn.Username = "SYSDBA";
        conn.Open();
        connection_id(conn);
    }
    for (int i = 0; i < 3; ++i)
        std::thread([file] { attach_over_and_over(file); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::fprintf(stderr, "SIGTERM did not end the program\n");
    return 6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[2]) == "unblocked")
        return unblocked(argv[1]);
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
