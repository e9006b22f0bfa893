// Calls from a worker run on the main thread, with the worker waiting and a
// failure carried back; self-freeing threads, and what escapes a thread's body.
#include "platform/os/eabort.h"
#include "platform/os/event_log.h"
#include "platform/os/synchronize.h"
#include "platform/os/thread.h"

#include "support/expect_throw.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The test thread plays the main thread, serving queued calls in run_main_thread_until, while the
// worker blocks inside Synchronize. A single Synchronize call wakes the main thread exactly once.
TEST(Synchronize, RunsOnTheMainThreadWhileTheWorkerWaits)
{
    ASSERT_TRUE(platform::IsMainThread());
    std::atomic<int> wakes { 0 };
    platform::SetWakeMainThread([&] { ++wakes; });
    std::atomic<bool> finished { false };
    bool ran_on_main = false;
    int value = 0;
    int seen_by_worker = -1;
    std::thread worker([&] {
        EXPECT_FALSE(platform::IsMainThread());
        platform::Synchronize([&] {
            ran_on_main = platform::IsMainThread();
            value = 42;
        });
        // The call has run by the time Synchronize returns.
        seen_by_worker = value;
        finished = true;
    });
    EXPECT_TRUE(test::run_main_thread_until([&] { return finished.load(); }));
    worker.join();
    // The wake callback captures the local wakes by reference, so it is cleared before wakes goes
    // out of scope.
    platform::SetWakeMainThread(nullptr);
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(seen_by_worker, 42);
    EXPECT_EQ(wakes.load(), 1);
}

// The exception thrown by the call on the main thread is raised again in the worker with the same
// type and message, and test::thrown catches it there.
TEST(Synchronize, AFailureOnTheMainThreadIsRaisedAgainInTheWorker)
{
    std::atomic<bool> finished { false };
    std::string caught;
    std::thread worker([&] {
        if (const auto e = test::thrown<std::invalid_argument>([] {
                platform::Synchronize([] { throw std::invalid_argument("refused on the main thread"); });
            }))
            caught = e->what();
        finished = true;
    });
    EXPECT_TRUE(test::run_main_thread_until([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(caught, "refused on the main thread");
}

// On the main thread the call runs directly, so nothing is left queued for CheckSynchronize. An
// exception from the call leaves Synchronize unchanged.
TEST(Synchronize, OnTheMainThreadItRunsAtOnce)
{
    bool ran = false;
    platform::Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(platform::CheckSynchronize());
    EXPECT_THROW(platform::Synchronize([] { throw std::runtime_error("x"); }), std::runtime_error);
}

// Eight workers each make 50 calls, so total must reach 8 × 50 = 400. total is a plain int because
// every increment runs on the main thread.
TEST(Synchronize, ManyWorkersAtOnce)
{
    constexpr int k_workers = 8;
    std::atomic<int> finished { 0 };
    int total = 0; // touched on the main thread only
    std::vector<std::thread> workers;
    for (int i = 0; i < k_workers; ++i) {
        workers.emplace_back([&] {
            for (int call = 0; call < 50; ++call)
                platform::Synchronize([&] { ++total; });
            ++finished;
        });
    }
    EXPECT_TRUE(test::run_main_thread_until([&] { return finished.load() == k_workers; }));
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(total, k_workers * 50);
}

// Signals its own deletion through the flag, so the test can see the object freed without holding
// a pointer it may use.
class SelfFreeing : public TThread {
public:
    explicit SelfFreeing(std::atomic<bool>& freed)
        : m_freed(freed)
    {
    }
    ~SelfFreeing() override { m_freed = true; }
    using TThread::Start;

protected:
    void Execute() override { }

private:
    std::atomic<bool>& m_freed;
};

// The object is never deleted by the test: with FreeOnTerminate set, freed turning true shows it
// was deleted. OnTerminate has run by then as well.
TEST(ThreadFreeOnTerminate, TheThreadDeletesItsObject)
{
    std::atomic<bool> freed { false };
    std::atomic<bool> ended { false };
    auto* thread = new SelfFreeing(freed);
    thread->OnTerminate = [&](TThread*) { ended = true; };
    thread->FreeOnTerminate = true;
    thread->Start();
    EXPECT_TRUE(test::run_main_thread_until([&] { return freed.load(); }));
    EXPECT_TRUE(ended);
}

// Starts in its constructor and waits for the thread in its destructor, so a temporary runs its
// body to the end. OnTerminate captures ended by reference, so ended must outlive the thread.
class Running : public TThread {
public:
    Running(std::function<void()> body, std::atomic<bool>& ended)
        : m_body(std::move(body))
    {
        OnTerminate = [&ended](TThread*) { ended = true; };
        Start();
    }
    ~Running() override { WaitFor(); }

protected:
    void Execute() override { m_body(); }

private:
    std::function<void()> m_body;
};

// No thread ends in silence: what escapes its body goes to the system log in
// the framework's form, and the end handler runs all the same. The silent
// abort ends an operation that has reported already.
TEST(ThreadFailure, WhatEscapesTheBodyIsLoggedExceptTheSilentAbort)
{
    test::LogCapture log;
    // The expected text comes from an identical system_error, so the check does not depend on how
    // the library formats what().
    const std::string system_text = std::system_error(EIO, std::generic_category(), "disk").what();
    const struct {
        const char* name;
        std::function<void()> body;
        const char* logged; // nullptr: nothing
    } cases[] = {
        { "system error", [] { throw std::system_error(EIO, std::generic_category(), "disk"); },
            system_text.c_str() },
        { "no exception object", [] { throw 42; }, "Unknown exception" },
        { "silent abort", [] { throw EAbort(); }, nullptr },
        { "no failure", [] {}, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::atomic<bool> ended { false };
        // A temporary: WaitFor here ensures the thread has ended before ended and the log are
        // read, and the destructor waits again.
        Running(c.body, ended).WaitFor();
        EXPECT_TRUE(ended);
        const auto entries = log.entries();
        if (!c.logged) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        // Failures escaping a plain thread are logged under the program's short name as an error
        // with category 0 and id 0.
        EXPECT_EQ(entries[0].source, program_invocation_short_name);
        EXPECT_EQ(entries[0].message, c.logged);
        EXPECT_EQ(entries[0].event_type, platform::event_log::k_type_error);
        EXPECT_EQ(entries[0].category, 0);
        EXPECT_EQ(entries[0].event_id, 0u);
    }
}

} // namespace
