// The background thread that builds one of the relay's indexes of a CRM
// table, on a connection of its own and off the worker's connection lock:
// at start, again after a failure (the pause doubling up to the rebuild
// period), and every rebuild period when the index asks for it.
//
// Threads: Start, Stop and the queries may come from any thread; the build
// runs on the builder's thread alone.
#pragma once

#include "db/uni.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class IndexBuilder {
public:
    struct Options {
        // How often the index is built again; none: once built, it is kept
        // up to date by its owner and the thread ends.
        std::optional<std::chrono::milliseconds> rebuild_period;
        // Pause before a failed build is tried again.
        std::chrono::milliseconds retry_pause { std::chrono::seconds(5) };
    };
    // One build on the open connection: false when it saw Stopping() and
    // published nothing. A failure is thrown.
    using Build = std::function<bool(TUniConnection&)>;

    IndexBuilder(Options options, Build build);
    // Stops and waits for the thread.
    ~IndexBuilder() noexcept;
    IndexBuilder(const IndexBuilder&) = delete;
    IndexBuilder& operator=(const IndexBuilder&) = delete;

    // Starts the thread with a connection made with the settings of `like`
    // (server, database, user, password, options). Does nothing when
    // started or stopped already.
    void Start(const TUniConnection& like);
    void Stop() noexcept;
    // Whether a build should end early.
    bool Stopping() const;

    // Whether the first build is done.
    bool Ready() const;
    // Builds done so far, the first included.
    std::uint64_t Builds() const;
    // Waits until `count` builds are done; false on timeout.
    bool WaitForBuilds(std::uint64_t count, std::chrono::milliseconds timeout) const;

private:
    void Loop();

    const Options m_options;
    const Build m_build;
    TUniConnection m_connection;
    std::thread m_thread;

    // Guards m_stop; the thread waits on m_wake.
    mutable std::mutex m_stop_lock;
    std::condition_variable m_wake;
    bool m_stop = false;

    // Guards m_builds.
    mutable std::mutex m_builds_lock;
    mutable std::condition_variable m_built;
    std::uint64_t m_builds = 0;
};
