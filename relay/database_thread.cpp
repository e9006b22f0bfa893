// The thread that runs the relay's database work for its callers.
#include "relay/database_thread.h"

#include <pthread.h>

DatabaseThread::DatabaseThread()
    : m_thread([this] { Loop(); })
{
}

DatabaseThread::~DatabaseThread() noexcept
{
    Stop();
}

void DatabaseThread::run_and_wait(const std::function<void()>& work)
{
    std::future<void> done;
    {
        std::lock_guard lock(m_lock);
        // Once stopped, nothing is queued and `done` stays invalid, so the work runs on the
        // caller's thread below.
        if (!m_stop) {
            // The task holds `work` by reference; the caller waits at done.get() until it has run.
            std::packaged_task<void()> task([&work] { work(); });
            done = task.get_future();
            m_queue.push_back(std::move(task));
            m_wake.notify_one();
        }
    }
    if (!done.valid()) {
        work();
        return;
    }
    // Rethrows whatever the work threw, on the caller's thread.
    done.get();
}

void DatabaseThread::Stop() noexcept
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DatabaseThread::Loop()
{
    // Named so that top -H and perf show where the payloads' time goes.
    pthread_setname_np(pthread_self(), "relay-db");
    std::unique_lock lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // Reached only with the queue empty, so work queued before Stop still runs.
        if (m_queue.empty())
            return;
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked during the task, so others can queue work and Stop can proceed.
        lock.unlock();
        task();
        lock.lock();
    }
}
