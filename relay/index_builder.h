// The background thread that builds one of the relay's indexes of a CRM
// table, on a connection of its own and off the worker's connection lock:
// at start, again after a failure (the pause doubling up to the rebuild
// period), and every rebuild period when the index asks for it.
//
// Threads: Start, Stop and the queries may come from any thread; the build
// runs on the builder's thread alone. Stop waits for a build to end, but for
// an attach in progress only the stop's grace: such a thread, which may wait
// on another process's lock, is left to end on its own. It touches nothing
// of its owner's from then on, and the process may end without it: exit
// then ends the process at once, without shutting the engine down.
#pragma once

#include "db/uni.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

class IndexBuilder {
public:
    struct Options {
        // How often the index is built again; none: once built, it is kept
        // up to date by its owner and the thread ends.
        std::optional<std::chrono::milliseconds> rebuild_period;
        // Pause before a failed build is tried again.
        std::chrono::milliseconds retry_pause { std::chrono::seconds(5) };
        // How long Stop waits for a thread that is attaching.
        std::chrono::milliseconds stop_grace { std::chrono::seconds(3) };
    };
    // One build on the open connection: false when it saw Stopping() and
    // published nothing. A failure is thrown.
    using Build = std::function<bool(TUniConnection&)>;

    IndexBuilder(Options options, Build build);
    // Stops the thread, as Stop does.
    ~IndexBuilder() noexcept;
    IndexBuilder(const IndexBuilder&) = delete;
    IndexBuilder& operator=(const IndexBuilder&) = delete;

    // Starts the thread with a connection made with the settings of `like`
    // (server, database, user, password, options). Does nothing when
    // started or stopped already.
    void Start(const TUniConnection& like);
    // Ends the thread: at once while it waits, after the build in progress
    // (which sees Stopping), and within the grace while it attaches; else
    // the thread is let go. Afterwards the build is never called again.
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
    // What the thread uses; it keeps it alive when it is let go.
    struct Shared;
    static void Loop(const std::shared_ptr<Shared>& shared);

    const std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

// The answer of an index's look-up: a row was confirmed, none holds the id,
// or the index cannot tell and the caller's own query must run.
enum class IndexAnswer { Found, NotFound, Unknown };

// What an index built by an IndexBuilder offers of it, once for all of them.
// A base goes after the members of the index, so the index's destructor
// calls Stop: no build may run on members that are gone.
class BuiltIndex {
public:
    BuiltIndex(const BuiltIndex&) = delete;
    BuiltIndex& operator=(const BuiltIndex&) = delete;

    // Starts building in the background on a connection of its own, made
    // with the settings of `like` (server, database, user, password,
    // options). Does nothing when started already.
    void Start(const TUniConnection& like) { m_builder.Start(like); }
    // Ends the builder; the index keeps answering with what it holds.
    void Stop() noexcept { m_builder.Stop(); }

    // Whether the first build is done.
    bool Ready() const { return m_builder.Ready(); }
    // Builds done so far, the first included.
    std::uint64_t Builds() const { return m_builder.Builds(); }
    // Waits until `count` builds are done; false on timeout.
    bool WaitForBuilds(std::uint64_t count, std::chrono::milliseconds timeout) const
    {
        return m_builder.WaitForBuilds(count, timeout);
    }

protected:
    BuiltIndex(IndexBuilder::Options options, IndexBuilder::Build build)
        : m_builder(options, std::move(build))
    {
    }
    ~BuiltIndex() = default;

    // Whether a build should end early.
    bool Stopping() const { return m_builder.Stopping(); }

private:
    IndexBuilder m_builder;
};
