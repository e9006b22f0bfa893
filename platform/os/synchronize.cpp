// The main-thread call queue behind Synchronize.
#include "platform/os/synchronize.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Statics are initialised on the thread that runs main().
const std::thread::id g_main_thread = std::this_thread::get_id();

struct Call {
    const std::function<void()>* method = nullptr;
    std::exception_ptr failure;
    bool done = false;
};

struct Queue {
    // Guards calls, the done flags of the calls in it, and wake.
    std::mutex lock;
    std::deque<std::shared_ptr<Call>> calls;
    std::function<void()> wake;
    // Signalled when a call is queued (the main thread waits on it).
    std::condition_variable queued;
    // Signalled when calls have run (their workers wait on it).
    std::condition_variable ran;
};

Queue& queue()
{
    static Queue q;
    return q;
}

} // namespace

bool IsMainThread()
{
    return std::this_thread::get_id() == g_main_thread;
}

void Synchronize(const std::function<void()>& method)
{
    if (IsMainThread()) {
        method();
        return;
    }
    auto call = std::make_shared<Call>();
    call->method = &method;
    Queue& q = queue();
    std::function<void()> wake;
    {
        std::lock_guard guard(q.lock);
        q.calls.push_back(call);
        wake = q.wake;
    }
    q.queued.notify_all();
    if (wake)
        wake();
    std::unique_lock guard(q.lock);
    q.ran.wait(guard, [&] { return call->done; });
    // Taken out of the call, so that only this thread touches the exception
    // from here on, whenever the main thread drops the call.
    if (auto failure = std::exchange(call->failure, nullptr))
        std::rethrow_exception(failure);
}

bool CheckSynchronize(std::chrono::milliseconds timeout)
{
    if (!IsMainThread())
        return false;
    Queue& q = queue();
    std::deque<std::shared_ptr<Call>> calls;
    {
        std::unique_lock guard(q.lock);
        if (q.calls.empty() && timeout.count() > 0)
            q.queued.wait_for(guard, timeout, [&] { return !q.calls.empty(); });
        calls.swap(q.calls);
    }
    for (const auto& call : calls) {
        try {
            (*call->method)();
        } catch (...) {
            call->failure = std::current_exception();
        }
        {
            std::lock_guard guard(q.lock);
            call->done = true;
        }
        q.ran.notify_all();
    }
    return !calls.empty();
}

void SetWakeMainThread(std::function<void()> wake)
{
    Queue& q = queue();
    std::lock_guard guard(q.lock);
    q.wake = std::move(wake);
}

} // namespace platform
