// The builder thread of a relay index: connection, retries, rebuilds, stop.
#include "relay/index_builder.h"

#include <algorithm>
#include <utility>

IndexBuilder::IndexBuilder(Options options, Build build)
    : m_options(options)
    , m_build(std::move(build))
{
    m_connection.Pooling = false;
}

IndexBuilder::~IndexBuilder() noexcept
{
    Stop();
}

void IndexBuilder::Start(const TUniConnection& like)
{
    std::lock_guard stop_lock(m_stop_lock);
    if (m_thread.joinable() || m_stop)
        return;
    m_connection.ProviderName = like.ProviderName;
    m_connection.Server = like.Server;
    m_connection.Database = like.Database;
    m_connection.Username = like.Username;
    m_connection.Password = like.Password;
    m_connection.SpecificOptions = like.SpecificOptions;
    m_thread = std::thread([this] { Loop(); });
}

void IndexBuilder::Stop() noexcept
{
    std::thread thread;
    {
        std::lock_guard stop_lock(m_stop_lock);
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool IndexBuilder::Stopping() const
{
    std::lock_guard stop_lock(m_stop_lock);
    return m_stop;
}

bool IndexBuilder::Ready() const
{
    return Builds() > 0;
}

std::uint64_t IndexBuilder::Builds() const
{
    std::lock_guard lock(m_builds_lock);
    return m_builds;
}

bool IndexBuilder::WaitForBuilds(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_builds_lock);
    return m_built.wait_for(lock, timeout, [&] { return m_builds >= count; });
}

void IndexBuilder::Loop()
{
    const auto longest = m_options.rebuild_period.value_or(std::chrono::minutes(10));
    auto pause = std::chrono::milliseconds::zero();
    auto retry = m_options.retry_pause;
    for (;;) {
        {
            std::unique_lock stop_lock(m_stop_lock);
            if (m_wake.wait_for(stop_lock, pause, [this] { return m_stop; }))
                return;
        }
        bool built = false;
        try {
            m_connection.Open();
            built = m_build(m_connection);
        } catch (...) {
            // Unreachable database or an unusual table: the original
            // queries serve meanwhile.
        }
        try {
            m_connection.Close();
        } catch (...) {
        }
        if (built) {
            {
                std::lock_guard lock(m_builds_lock);
                ++m_builds;
            }
            m_built.notify_all();
            if (!m_options.rebuild_period)
                return;
            pause = *m_options.rebuild_period;
            retry = m_options.retry_pause;
        } else {
            pause = std::min(retry, longest);
            retry = std::min(retry * 2, longest);
        }
    }
}
