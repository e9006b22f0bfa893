// The builder thread of a relay index: connection, retries, rebuilds, stop.
#include "relay/index_builder.h"

#include "db/engine_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

struct IndexBuilder::Shared {
    Shared(Options o, Build b)
        : options(o)
        , build(std::move(b))
    {
        connection.Pooling = false;
    }

    bool stopping()
    {
        std::lock_guard lock(stop_lock);
        return stop;
    }

    const Options options;
    const Build build;
    TUniConnection connection;

    // Guards stop, started and ended; the thread waits on wake, Stop on changed.
    std::mutex stop_lock;
    std::condition_variable wake;
    std::condition_variable changed;
    bool stop = false;
    bool started = false;
    bool ended = false;

    // Held while the build runs, the one call that reaches the owner.
    std::mutex build_lock;

    // Guards builds.
    std::mutex builds_lock;
    std::condition_variable built;
    std::uint64_t builds = 0;
};

IndexBuilder::IndexBuilder(Options options, Build build)
    : m_shared(std::make_shared<Shared>(options, std::move(build)))
{
}

IndexBuilder::~IndexBuilder() noexcept
{
    Stop();
}

void IndexBuilder::Start(const TUniConnection& like)
{
    auto& s = *m_shared;
    std::lock_guard stop_lock(s.stop_lock);
    if (s.started || s.stop)
        return;
    s.connection.ProviderName = like.ProviderName;
    s.connection.Server = like.Server;
    s.connection.Database = like.Database;
    s.connection.Username = like.Username;
    s.connection.Password = like.Password;
    s.connection.SpecificOptions = like.SpecificOptions;
    s.started = true;
    m_thread = std::thread([shared = m_shared] { Loop(shared); });
}

void IndexBuilder::Stop() noexcept
{
    auto& s = *m_shared;
    std::thread thread;
    {
        std::lock_guard stop_lock(s.stop_lock);
        s.stop = true;
        thread = std::move(m_thread);
    }
    s.wake.notify_all();
    if (!thread.joinable())
        return;
    {
        // A build sees the stop at its next batch; none starts after this.
        std::lock_guard build(s.build_lock);
    }
    bool ended = false;
    {
        std::unique_lock stop_lock(s.stop_lock);
        ended = s.changed.wait_for(stop_lock, s.options.stop_grace, [&] { return s.ended; });
    }
    if (ended) {
        thread.join();
    } else {
        // It may not have reached its EngineThread yet, and it still runs
        // in the library after that has gone.
        uni_exit::let_go_engine_thread();
        thread.detach();
    }
}

bool IndexBuilder::Stopping() const
{
    return m_shared->stopping();
}

bool IndexBuilder::Ready() const
{
    return Builds() > 0;
}

std::uint64_t IndexBuilder::Builds() const
{
    std::lock_guard lock(m_shared->builds_lock);
    return m_shared->builds;
}

bool IndexBuilder::WaitForBuilds(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    auto& s = *m_shared;
    std::unique_lock lock(s.builds_lock);
    return s.built.wait_for(lock, timeout, [&] { return s.builds >= count; });
}

void IndexBuilder::Loop(const std::shared_ptr<Shared>& shared)
{
    // Until it ends, exit leaves the engine alone.
    const uni_exit::EngineThread in_engine;
    auto& s = *shared;
    const auto longest = s.options.rebuild_period.value_or(std::chrono::minutes(10));
    auto pause = std::chrono::milliseconds::zero();
    auto retry = s.options.retry_pause;
    for (;;) {
        {
            std::unique_lock stop_lock(s.stop_lock);
            if (s.wake.wait_for(stop_lock, pause, [&] { return s.stop; }))
                break;
        }
        bool built = false;
        try {
            s.connection.Open();
            std::lock_guard build(s.build_lock);
            if (!s.stopping())
                built = s.build(s.connection);
        } catch (...) {
            // Unreachable database or an unusual table: the original
            // queries serve meanwhile.
        }
        try {
            s.connection.Close();
        } catch (...) {
        }
        if (built) {
            {
                std::lock_guard lock(s.builds_lock);
                ++s.builds;
            }
            s.built.notify_all();
            if (!s.options.rebuild_period)
                break;
            pause = *s.options.rebuild_period;
            retry = s.options.retry_pause;
        } else {
            pause = std::min(retry, longest);
            retry = std::min(retry * 2, longest);
        }
    }
    {
        std::lock_guard stop_lock(s.stop_lock);
        s.ended = true;
    }
    s.changed.notify_all();
}
