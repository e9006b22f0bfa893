// Calls from a worker run on the main thread, with the worker waiting and a
// failure carried back; self-freeing threads.
#include "platform/os/synchronize.h"
#include "platform/os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the main thread's queue until done holds (60 s at most).
bool PumpUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        platform::CheckSynchronize(20ms);
    }
    return true;
}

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
    EXPECT_TRUE(PumpUntil([&] { return finished.load(); }));
    worker.join();
    platform::SetWakeMainThread(nullptr);
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(seen_by_worker, 42);
    EXPECT_EQ(wakes.load(), 1);
}

TEST(Synchronize, AFailureOnTheMainThreadIsRaisedAgainInTheWorker)
{
    std::atomic<bool> finished { false };
    std::string caught;
    std::thread worker([&] {
        try {
            platform::Synchronize([] { throw std::invalid_argument("refused on the main thread"); });
        } catch (const std::invalid_argument& e) {
            caught = e.what();
        }
        finished = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(caught, "refused on the main thread");
}

TEST(Synchronize, OnTheMainThreadItRunsAtOnce)
{
    bool ran = false;
    platform::Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(platform::CheckSynchronize());
    EXPECT_THROW(platform::Synchronize([] { throw std::runtime_error("x"); }), std::runtime_error);
}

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
    EXPECT_TRUE(PumpUntil([&] { return finished.load() == k_workers; }));
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(total, k_workers * 50);
}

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

TEST(ThreadFreeOnTerminate, TheThreadDeletesItsObject)
{
    std::atomic<bool> freed { false };
    std::atomic<bool> ended { false };
    auto* thread = new SelfFreeing(freed);
    thread->OnTerminate = [&](TThread*) { ended = true; };
    thread->FreeOnTerminate = true;
    thread->Start();
    EXPECT_TRUE(PumpUntil([&] { return freed.load(); }));
    EXPECT_TRUE(ended);
}

} // namespace
