// The attack on the webhook's connection slots at full size, and what its
// threads cost. The servers run in child processes with the default caps, so
// that their threads, descriptors and memory are their own:
//  1. a sender on 127.0.0.2 posts signed deliveries one after another, alone;
//  2. the same while 1,500 slow connections from 127.0.0.1 press (silent,
//     headers a byte at a time, body a byte at a time; each opened again as
//     soon as it ends), sampling the server;
//  3. 2,048 idle TLS connections held at once from 64 addresses (32 each, so
//     the caps admit them all), with deadlines long enough to hold them: the
//     memory of 2,048 idle connection threads; beside it, 2,048 bare idle threads.
//
//   bench_slow_clients [--seconds S] [--connections N] [--reopen-pause-ms N] [--cert FILE --key FILE]
#include "loadkit/relay_load.h"
#include "loadkit/slow_clients.h"
#include "relay/yrnWhatsAppServer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The HMAC key given to both child servers and used to sign every request sent here, so the good
// sender's signatures match what the server checks.
constexpr const char* k_refresh_key = "bench-hmac-key";
// Also the number of bare threads started in bare_idle_threads, so the two figures compare like
// with like.
constexpr int k_idle_connections = 2048;
// 2,048 / 64 = 32 connections per address, the number each idle Attack opens.
constexpr int k_idle_addresses = 64;

// Figures of one process from /proc: sizes in kB, -1 for a field that could not be read,
// descriptors counted from its fd directory.
struct Sample {
    long rss_kb = 0;
    long virtual_kb = 0;
    long threads = 0;
    long descriptors = 0;
};

// Finds the line of /proc/<pid>/status that starts with "name:"; atol skips the blanks and stops
// at " kB", so "VmRSS:   12345 kB" gives 12345. An unreadable file or a missing field gives -1;
// pid may be "self".
long status_field(const std::string& pid, const char* name)
{
    std::ifstream in("/proc/" + pid + "/status");
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

Sample sample(const std::string& pid)
{
    Sample s;
    s.rss_kb = status_field(pid, "VmRSS");
    s.virtual_kb = status_field(pid, "VmSize");
    s.threads = status_field(pid, "Threads");
    // The error_code overloads make an fd directory that cannot be read or has gone leave the
    // count at 0 instead of throwing.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++s.descriptors;
    return s;
}

// The webhook server in a child process; it runs until the object goes.
class ServerProcess {
public:
    // Two pipes link parent and child: the child writes its bound port up one, and reads the other
    // until the parent closes it. The parent blocks until the port arrives; a short read leaves
    // port 0, which main treats as a failed start. A failing pipe ends the whole process with 1.
    ServerProcess(const std::string& cert, const std::string& key, bool hold_idle)
    {
        int to_child[2];
        int to_parent[2];
        if (pipe(to_child) != 0 || pipe(to_parent) != 0)
            std::exit(1);
        // If fork fails, the parent still closes the write end of to_parent, so its read sees end
        // of file and the port stays 0.
        m_pid = fork();
        if (m_pid == 0) {
            close(to_child[1]);
            close(to_parent[0]);
            run(cert, key, hold_idle, to_child[0], to_parent[1]);
        }
        close(to_child[0]);
        close(to_parent[1]);
        // The only write end of the child's stop pipe; closing it is the child's signal to stop.
        m_stop = to_child[1];
        if (read(to_parent[0], &m_port, sizeof m_port) != sizeof m_port)
            m_port = 0;
        close(to_parent[0]);
    }
    // Closing the stop pipe gives the child end of file, so it leaves its loop, destroys the
    // server and exits; waitpid then reaps it, so the server is gone once the destructor returns.
    ~ServerProcess()
    {
        close(m_stop);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return m_port; }
    std::string pid() const { return std::to_string(m_pid); }

private:
    // Runs in the child and never returns. Port 0 lets the system choose a free port, and
    // BoundPort reports the one chosen.
    [[noreturn]] static void run(
        const std::string& cert, const std::string& key, bool hold_idle, int stop, int report)
    {
        int port = 0;
        {
            // The server lives in this block so that its destructor runs before _exit, which runs
            // none.
            TYRNFMCWhatsAppServer server;
            server.SetPort(0);
            server.SetPathName("webhook");
            server.SetCertificateFile(cert);
            server.SetCertificateKeyfile(key);
            server.SetRefreshKey(k_refresh_key);
            server.SetFingerPrint(true);
            // Only the holding server gets 600 s header and request deadlines, long enough that
            // idle connections stay open for the whole measurement.
            if (hold_idle) {
                WebServerLimits limits = server.Limits();
                limits.header_timeout = 600s;
                limits.request_timeout = 600s;
                server.SetLimits(limits);
            }
            server.OnRawMessage = [](TCustomWhatsAppServer*, const std::string&, bool& broadcast,
                                      TWebhookVerdict&) { broadcast = false; };
            // A server that fails to start reports port 0, skips the wait below and exits with 1.
            try {
                server.SetActive(true);
                port = server.BoundPort();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "server did not start: %s\n", e.what());
            }
            if (write(report, &port, sizeof port) != sizeof port)
                port = 0;
            char byte;
            // read returns 0 once the parent closes its end, and -1 on an error; either ends the
            // wait.
            while (port != 0 && read(stop, &byte, 1) > 0) { }
        }
        // _exit skips the atexit handlers and stdio flushing inherited from the parent.
        _exit(port != 0 ? 0 : 1);
    }

    pid_t m_pid = -1;
    int m_stop = -1;
    int m_port = 0;
};

// ms holds only the latencies of answers with status 200; every other answer counts in failed.
struct Latencies {
    std::vector<double> ms;
    std::size_t failed = 0;

    // Sorts ms in place before asking relay_load::percentile, so afterwards ms.back() is the
    // largest latency.
    double percentile(double p)
    {
        std::sort(ms.begin(), ms.end());
        return relay_load::percentile(ms, p);
    }
};

// Deliveries one after another from 127.0.0.2 until the time is up, calling `between` after each.
template <class Between> Latencies deliver_for(int port, std::chrono::seconds duration, Between between)
{
    // Built once: the same signed bytes of delivery 0, with no sent rows, are posted every time.
    const std::string request = relay_load::signed_request(
        relay_load::make_delivery("bench", 0, 0).body, k_refresh_key, "/webhook");
    Latencies out;
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        const auto answer = slow_clients::exchange_from("127.0.0.2", port, request);
        if (answer.status == 200)
            out.ms.push_back(answer.latency.count());
        else
            ++out.failed;
        // Runs after each answer, so anything done here, such as sampling the server, happens at
        // the pace of the deliveries.
        between();
    }
    return out;
}

// One row of a Markdown table. The percentiles are taken first, as they sort ms, which makes
// back() the maximum; an empty list prints 0 for it.
void print_latencies(const std::string& what, Latencies& l)
{
    const double p50 = l.percentile(50);
    const double p99 = l.percentile(99);
    std::printf("| %s | %zu | %zu | %.1f | %.1f | %.1f |\n", what.c_str(), l.ms.size(), l.failed, p50, p99,
        l.ms.empty() ? 0.0 : l.ms.back());
}

// 2,048 threads that do nothing but wait, as a floor for the connection threads.
Sample bare_idle_threads()
{
    // The baseline is subtracted from rss, virtual size and thread count below, so the result is
    // what the 2,048 threads add.
    const Sample before = sample("self");
    std::mutex mutex;
    std::condition_variable go;
    bool done = false;
    int waiting = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < k_idle_connections; ++i)
        threads.emplace_back([&] {
            // Each thread counts itself in under the lock and wakes the main thread, then sleeps
            // on the same condition variable until done is set.
            std::unique_lock lock(mutex);
            ++waiting;
            go.notify_all();
            go.wait(lock, [&] { return done; });
        });
    {
        std::unique_lock lock(mutex);
        // Samples only once every thread is counted, that is, once all of them exist at the same
        // time.
        go.wait(lock, [&] { return waiting == k_idle_connections; });
    }
    Sample during = sample("self");
    {
        // done is set under the lock, so no thread can test the predicate between its change and
        // the notify_all that follows.
        std::lock_guard lock(mutex);
        done = true;
    }
    go.notify_all();
    for (auto& t : threads)
        t.join();
    during.rss_kb -= before.rss_kb;
    during.virtual_kb -= before.virtual_kb;
    during.threads -= before.threads;
    return during;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    int connections = 1500;
    int reopen_pause_ms = 0;
    // tests/data/tls/ two directories above this source file, as its path was given at compile
    // time.
    const std::string data
        = (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/data/tls/").string();
    std::string cert = data + "bench_cert.pem";
    std::string key = data + "bench_key.pem";
    // An unknown flag, or a flag without its value, prints the usage and returns 2. atoi reads
    // text that is no number as 0, which the clamps raise to 1 for seconds and connections.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--connections" && i + 1 < argc)
            connections = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--reopen-pause-ms" && i + 1 < argc)
            reopen_pause_ms = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--cert" && i + 1 < argc)
            cert = argv[++i];
        else if (arg == "--key" && i + 1 < argc)
            key = argv[++i];
        else {
            std::fprintf(stderr,
                "usage: %s [--seconds S] [--connections N] [--reopen-pause-ms N] [--cert FILE --key FILE]\n",
                argv[0]);
            return 2;
        }
    }
    // The soft limit on open files is raised to the hard limit before the servers are forked, so
    // the children inherit it along with this process.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    // Both servers start before this process has a thread of its own to fork.
    ServerProcess attacked(cert, key, false);
    ServerProcess holding(cert, key, true);
    // A port of 0 means a child did not start; returning runs both destructors, which stop and
    // reap the children.
    if (attacked.port() == 0 || holding.port() == 0)
        return 1;
    // Default limits, the ones the attacked server runs with since it never calls SetLimits; the
    // counts are divided by 1000 to print seconds.
    const WebServerLimits limits;
    std::printf("cores %u; server caps: %zu connections, %zu per address; deadlines: headers %lld s, request "
                "%lld s + %lld s per 64 KiB as it arrives\n\n",
        std::thread::hardware_concurrency(), limits.max_connections, limits.max_connections_per_address,
        static_cast<long long>(limits.header_timeout.count() / 1000),
        static_cast<long long>(limits.request_timeout.count() / 1000),
        static_cast<long long>(limits.body_time_per_64k.count() / 1000));

    std::printf(
        "| good sender (127.0.0.2, one delivery at a time) | answered 200 | not answered | p50 ms | p99 ms "
        "| max ms |\n| --- | --- | --- | --- | --- | --- |\n");
    // The baseline lasts a sixth of the attack, at least 5 s: 60 s gives 10 s, 12 s gives 5 s.
    auto alone = deliver_for(attacked.port(), std::chrono::seconds(std::max(5, seconds / 6)), [] {});
    print_latencies("alone", alone);

    slow_clients::Options options;
    options.port = attacked.port();
    options.connections = connections;
    options.reopen_pause = std::chrono::milliseconds(reopen_pause_ms);
    // The largest body the server takes, so that its declared length would grant the most time.
    options.request
        = relay_load::signed_request(std::string(limits.body_limit, 'x'), k_refresh_key, "/webhook");
    Sample peak;
    Latencies attacked_latencies;
    slow_clients::Counts counts;
    {
        // The slow connections last as long as this object; leaving the block ends them before the
        // idle measurement starts.
        slow_clients::Attack attack(options);
        // After each delivery the attacked child's /proc is read and each figure keeps its
        // maximum; peak starts at zero.
        attacked_latencies = deliver_for(attacked.port(), std::chrono::seconds(seconds), [&] {
            const Sample now = sample(attacked.pid());
            peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
            peak.virtual_kb = std::max(peak.virtual_kb, now.virtual_kb);
            peak.threads = std::max(peak.threads, now.threads);
            peak.descriptors = std::max(peak.descriptors, now.descriptors);
        });
        // Counts and held connections are read while the attack is still running.
        counts = attack.counts();
        auto held = attack.held();
        print_latencies(
            ("under attack: " + std::to_string(connections) + " slow connections from 127.0.0.1").c_str(),
            attacked_latencies);
        std::printf("\nslow clients in %d s: %zu connections opened, %zu refused at once, %zu admitted\n\n",
            seconds, counts.attempts, counts.refused, counts.admitted);
        std::printf("| slow connection | closed by the server | held min s | held max s | answered |\n"
                    "| --- | --- | --- | --- | --- |\n");
        // One row per kind of slow connection; low takes its first value from the first
        // connection, so a kind with none prints 0 for both.
        for (auto kind : slow_clients::k_kinds) {
            std::size_t n = 0;
            std::size_t answered = 0;
            double low = 0;
            double high = 0;
            for (const auto& h : held) {
                if (h.kind != kind)
                    continue;
                const double s = static_cast<double>(h.held.count()) / 1000.0;
                low = n == 0 ? s : std::min(low, s);
                high = std::max(high, s);
                answered += h.answer_bytes != 0 ? 1 : 0;
                ++n;
            }
            std::printf(
                "| %s | %zu | %.2f | %.2f | %zu |\n", slow_clients::kind_name(kind), n, low, high, answered);
        }
    }
    std::printf(
        "\nserver under attack, peak: %ld threads, %ld descriptors, %.1f MiB resident, %.1f MiB virtual\n\n",
        peak.threads, peak.descriptors, static_cast<double>(peak.rss_kb) / 1024.0,
        static_cast<double>(peak.virtual_kb) / 1024.0);

    // 2,048 idle connections, 32 from each of 64 addresses.
    const Sample empty = sample(holding.pid());
    {
        std::vector<std::unique_ptr<slow_clients::Attack>> idle;
        slow_clients::Options quiet;
        quiet.port = holding.port();
        quiet.connections = k_idle_connections / k_idle_addresses;
        quiet.kinds = { slow_clients::Kind::silent };
        for (int a = 1; a <= k_idle_addresses; ++a) {
            quiet.source = "127.0.0." + std::to_string(a);
            idle.push_back(std::make_unique<slow_clients::Attack>(quiet));
        }
        // Waits at most 120 s for all connections to open, then 1 s more before sampling; if fewer
        // opened, the figures are taken anyway and held_open() prints how many.
        const auto until = Clock::now() + 120s;
        auto held_open = [&] {
            std::size_t open = 0;
            for (const auto& a : idle)
                open += a->counts().open;
            return open;
        };
        while (held_open() < static_cast<std::size_t>(k_idle_connections) && Clock::now() < until)
            std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(1s);
        const Sample full = sample(holding.pid());
        // Growth in KiB per connection: 204,800 kB more resident memory over 2,048 connections
        // gives 100 KiB each.
        const double per = static_cast<double>(full.rss_kb - empty.rss_kb) / k_idle_connections;
        std::printf(
            "server holding %zu idle TLS connections: %ld threads, %ld descriptors, %.1f MiB resident "
            "(%.1f KiB each), %.1f MiB virtual (idle server before: %.1f MiB resident, %.1f MiB virtual, "
            "%ld descriptors)\n",
            held_open(), full.threads, full.descriptors, static_cast<double>(full.rss_kb) / 1024.0, per,
            static_cast<double>(full.virtual_kb) / 1024.0, static_cast<double>(empty.rss_kb) / 1024.0,
            static_cast<double>(empty.virtual_kb) / 1024.0, empty.descriptors);
    }
    // Sampled in this process after the idle attacks are destroyed, so their threads do not count.
    const Sample bare = bare_idle_threads();
    std::printf("2048 bare idle threads: %.1f MiB resident, %.1f MiB virtual\n",
        static_cast<double>(bare.rss_kb) / 1024.0, static_cast<double>(bare.virtual_kb) / 1024.0);
    // The exit status depends only on the good sender's deliveries under attack: any not answered
    // 200 gives 1.
    return attacked_latencies.failed == 0 ? 0 : 1;
}
