// One long-lived thread that runs the database work handed to it, for
// callers on threads that live for one request only.
//
// The embedded Firebird engine keeps about 250 bytes for every thread that
// ever called it and frees them only when the process ends; the server's
// connection threads, one new thread per request, would grow the relay by
// that much per request without end (bench/results/2026-12-17-memory.md).
//
// Any thread may call Run; the work runs one piece at a time, in the order
// given. The destructor (or Stop) ends the thread after the work queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

class DatabaseThread {
public:
    DatabaseThread();
    ~DatabaseThread() noexcept;
    DatabaseThread(const DatabaseThread&) = delete;
    DatabaseThread& operator=(const DatabaseThread&) = delete;

    // Runs `work` on the thread, waits for it and returns what it
    // returned; throws what it threw. Once stopped, runs it on the caller's thread.
    template <typename Work> std::invoke_result_t<Work&> Run(Work&& work)
    {
        std::packaged_task<std::invoke_result_t<Work&>()> task(std::ref(work));
        auto result = task.get_future();
        run_and_wait([&task] { task(); });
        return result.get();
    }
    void Stop() noexcept;

private:
    // `work` on the thread, or on the caller's once stopped; throws what it threw.
    void run_and_wait(const std::function<void()>& work);
    void Loop();

    // Guards m_queue and m_stop.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void()>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};
