// Many chatrelay programs on embedded CRMs, all in one lock folder, each
// stopped by SIGTERM or SIGINT at a random moment of its first seconds: each
// ends within the worker's watchdog pause after its signal, and afterwards
// the engine serves another process's attach at once.
//
// Minutes long: it runs when STOP_STORM_RUNS gives the number of programs
// (tools/ci_stress.sh sets it); STOP_STORM_PARALLEL (default 8) of them run
// at once.
#include "relay/yrn_wa_thread.h"
#include "support/relay_process.h"
#include "support/settings_file.h"
#include "support/worker_with_crm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int env_number(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// One program of the storm in a folder of its own, with its own CRM.
struct Stopped {
    fs::path folder;
    std::unique_ptr<test::RelayProcess> relay;
    Clock::time_point signal_at;
    int signal = SIGTERM;
    std::optional<Clock::time_point> sent;
};

TEST(StopStorm, EveryProgramEndsInTimeAndTheEngineStaysFree)
{
    const int runs = env_number("STOP_STORM_RUNS", 0);
    if (runs <= 0)
        GTEST_SKIP() << "STOP_STORM_RUNS is not set";
    const auto parallel = static_cast<std::size_t>(std::max(1, env_number("STOP_STORM_PARALLEL", 8)));
    // The worker's pause, then the builders' grace, then the slack of a busy machine.
    const auto limit = TYRNWAThread::k_watchdog_period + test::k_settle_timeout;

    test::TempDir dir;
    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<int> moment_ms(0, 3000);
    std::deque<Stopped> running;
    int started = 0;
    int ended = 0;
    auto longest = Clock::duration::zero();

    const auto start_one = [&] {
        Stopped one;
        one.folder = dir.path() / std::to_string(started);
        test::prepare_relay_folder(one.folder);
        test::CrmSettings settings;
        settings.port = test::free_port();
        const test::CrmDatabase crm(one.folder / "db", settings);
        test::write_settings(one.folder, crm);
        test::copy_tls_files(one.folder);
        one.signal = started % 2 ? SIGINT : SIGTERM;
        one.relay = std::make_unique<test::RelayProcess>(one.folder, one.folder / "relay.log");
        ASSERT_TRUE(one.relay->started());
        one.signal_at = Clock::now() + std::chrono::milliseconds(moment_ms(random));
        running.push_back(std::move(one));
        ++started;
    };

    while (ended < runs) {
        while (started < runs && running.size() < parallel)
            ASSERT_NO_FATAL_FAILURE(start_one());
        const auto now = Clock::now();
        for (auto it = running.begin(); it != running.end();) {
            if (!it->sent && now >= it->signal_at) {
                it->relay->signal(it->signal);
                it->sent = Clock::now();
            }
            const int code = it->sent ? it->relay->wait(0ms) : -1;
            if (it->sent && code != -1) {
                EXPECT_EQ(code, 0) << test::read_file(it->folder / "relay.log");
                longest = std::max(longest, Clock::now() - *it->sent);
                ++ended;
                it = running.erase(it);
                continue;
            }
            if (it->sent && Clock::now() - *it->sent > limit) {
                ADD_FAILURE() << "program " << it->folder << " did not end "
                              << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                              << " s after its signal\n"
                              << test::read_file(it->folder / "relay.log");
                return;
            }
            ++it;
        }
        std::this_thread::sleep_for(10ms);
    }

    // Another process's attachment in the same lock folder comes at once.
    const auto before = Clock::now();
    const test::CrmDatabase after(dir.path() / "after");
    EXPECT_EQ(after.count("WHATSAPPMSG"), 0);
    const auto attach = Clock::now() - before;
    EXPECT_LT(attach, 20s);
    std::printf("stop storm: %d programs, %zu at once, longest stop %.1f s, attach afterwards %.1f s\n", runs,
        parallel, std::chrono::duration<double>(longest).count(),
        std::chrono::duration<double>(attach).count());
}

} // namespace
