// The pool of idle attachments: taken back only when still alive, dropped when stale.
#include "db/attachment_pool.h"

#include "db/engine_threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace uni_detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t k_max_idle_per_key = 4;
// Idle at most this long, an attachment is taken without a ping.
constexpr auto k_unchecked_idle = std::chrono::seconds(1);

std::atomic<int64_t> g_timeout_ms { 5000 };

std::chrono::milliseconds current_timeout()
{
    return std::chrono::milliseconds(g_timeout_ms.load());
}

struct Idle {
    PooledAttachment attachment;
    Clock::time_point since;
};

class Pool {
public:
    std::optional<Idle> take(const PoolKey& key)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_idle.find(key);
        if (it == m_idle.end())
            return {};
        // The most recently used one is the most likely to be alive.
        std::optional<Idle> result(std::move(it->second.back()));
        it->second.pop_back();
        if (it->second.empty())
            m_idle.erase(it);
        return result;
    }

    // A refused attachment is detached when `attachment` goes, outside the lock.
    void give(const PoolKey& key, PooledAttachment attachment)
    {
        {
            std::lock_guard lock(m_mutex);
            // With others idle, the reaper wakes before this one's time
            // anyway; waking it at every hand-back would cost each payload
            // a thread switch.
            const bool reaper_asleep = m_idle.empty();
            auto& list = m_idle[key];
            if (!m_closed && list.size() < k_max_idle_per_key) {
                list.push_back({ std::move(attachment), Clock::now() });
                if (!m_reaper.joinable())
                    m_reaper = std::thread([this] { reap(); });
                else if (reaper_asleep)
                    m_wake.notify_all();
                return;
            }
            if (list.empty())
                m_idle.erase(key);
        }
    }

    // Detaches all idle attachments; with `closing`, the pool keeps none from now on.
    void drain(bool closing)
    {
        std::vector<PooledAttachment> doomed;
        std::thread reaper;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [key, list] : m_idle)
                for (auto& idle : list)
                    doomed.push_back(std::move(idle.attachment));
            m_idle.clear();
            if (closing) {
                m_closed = true;
                reaper = std::move(m_reaper);
            }
            m_wake.notify_all();
        }
        if (reaper.joinable())
            reaper.join();
        doomed.clear();
    }

    void wake()
    {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }

    size_t count()
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (auto& [key, list] : m_idle)
            n += list.size();
        return n;
    }

private:
    void reap()
    {
        std::unique_lock lock(m_mutex);
        while (!m_closed) {
            std::vector<PooledAttachment> expired;
            auto now = Clock::now();
            auto timeout = current_timeout();
            auto next = now + std::chrono::hours(1);
            for (auto it = m_idle.begin(); it != m_idle.end();) {
                auto& list = it->second;
                for (auto idle = list.begin(); idle != list.end();) {
                    if (now - idle->since >= timeout) {
                        expired.push_back(std::move(idle->attachment));
                        idle = list.erase(idle);
                    } else {
                        next = std::min(next, idle->since + timeout);
                        ++idle;
                    }
                }
                it = list.empty() ? m_idle.erase(it) : std::next(it);
            }
            if (!expired.empty()) {
                lock.unlock();
                expired.clear();
                lock.lock();
                continue;
            }
            m_wake.wait_until(lock, next);
        }
    }

    // Guards m_idle, m_closed and m_reaper.
    std::mutex m_mutex;
    std::map<PoolKey, std::vector<Idle>> m_idle;
    bool m_closed = false;
    std::thread m_reaper;
    std::condition_variable m_wake;
};

// Created at the first hand-back, which follows the first attach, so the exit
// handler registered then runs before the client library's own shutdown.
// Never deleted: other threads may still reach it while the process ends.
std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

Pool* existing_pool()
{
    std::lock_guard lock(g_pool_mutex);
    return g_pool;
}

Pool& pool()
{
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool) {
        g_pool = new Pool();
        // A thread of ours still inside the engine could hold what a detach
        // needs: then the process ends without detaching.
        ::on_exit(
            [](int status, void*) {
                end_now_if_engine_busy(status);
                g_pool->drain(true);
            },
            nullptr);
    }
    return *g_pool;
}

bool alive(Firebird::IAttachment* attachment, ClientLibrary& library)
{
    Status status(library);
    attachment->ping(status.get());
    return !status.failed();
}

} // namespace

std::shared_ptr<PreparedStatement> StatementCache::find(const std::string& sql)
{
    auto it = m_index.find(sql);
    if (it == m_index.end())
        return {};
    m_entries.splice(m_entries.begin(), m_entries, it->second);
    return it->second->second;
}

void StatementCache::add(const std::string& sql, std::shared_ptr<PreparedStatement> statement)
{
    drop(sql);
    m_entries.emplace_front(sql, std::move(statement));
    m_index.emplace(sql, m_entries.begin());
    if (m_entries.size() > k_capacity) {
        m_index.erase(m_entries.back().first);
        m_entries.pop_back();
    }
}

void StatementCache::drop(const std::string& sql) noexcept
{
    auto it = m_index.find(sql);
    if (it == m_index.end())
        return;
    m_entries.erase(it->second);
    m_index.erase(it);
}

void StatementCache::clear() noexcept
{
    m_index.clear();
    m_entries.clear();
}

PooledAttachment pool_take(const PoolKey& key, ClientLibrary& library)
{
    Pool* p = existing_pool();
    if (!p)
        return {};
    while (auto idle = p->take(key)) {
        if (Clock::now() - idle->since < k_unchecked_idle) {
            idle->attachment.unchecked = true;
            return std::move(idle->attachment);
        }
        if (alive(idle->attachment.attachment.get(), library))
            return std::move(idle->attachment);
    }
    return {};
}

void pool_give(const PoolKey& key, PooledAttachment attachment)
{
    attachment.unchecked = false;
    pool().give(key, std::move(attachment));
}

} // namespace uni_detail

namespace uni_pool {

void set_idle_timeout(std::chrono::milliseconds timeout)
{
    uni_detail::g_timeout_ms = timeout.count();
    if (auto* p = uni_detail::existing_pool())
        p->wake();
}

std::chrono::milliseconds idle_timeout()
{
    return uni_detail::current_timeout();
}

size_t idle_count()
{
    auto* p = uni_detail::existing_pool();
    return p ? p->count() : 0;
}

void clear()
{
    if (auto* p = uni_detail::existing_pool())
        p->drain(false);
}

} // namespace uni_pool
