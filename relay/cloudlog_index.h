// The relay's own index from the platform's message id to the CLOUDLOG row
// that holds it, so that a delivery status or a quoted message finds its row
// without a scan of the CRM's whole history. The CRM's database stays as it
// is: the index lives in the relay's memory only.
//
// How it stays right:
// - It is built by one scan at start, in key order and in chunks, on a
//   connection of its own and off the connection lock, and again in the
//   background every rebuild period. Until the first build is done the
//   caller runs its original query.
// - When a look-up finds no row, the rows beyond the highest ID seen, and
//   the recent rows whose MSGRESULT was still empty or that were missing
//   from the key range when it was read (a CRM transaction committing out of
//   key order), are read again by key range, on the caller's connection and
//   in its transaction, and the look-up is tried once more.
// - Every candidate row is confirmed by the caller with a read by primary
//   key and the original condition, so an entry gone stale never marks or
//   quotes the wrong row; a 64-bit hash collision costs one more read.
//
// What is indexed: the tokens of MSGRESULT (maximal runs of printable ASCII
// characters other than blanks and " ' , : ; { } [ ] ( ) < > \ |) that begin
// with "wamid." in any case, the form of the platform's message ids, keyed
// by a hash of the token in lower case. An id that is no single such token,
// holds a character outside ASCII, or for LIKE a wildcard (% or _), is left
// to the original query.
//
// The rule under which a look-up can differ from the original query:
// 1. MSGRESULT of a row that already held an id is rewritten with another
//    id: the new id is not found until the next full rebuild, so for at most
//    one rebuild period plus the length of a scan. Rows that the CRM inserts
//    with MSGRESULT set are found at the first miss after their commit (the
//    range beyond the highest ID, or the missing keys below it, for the
//    pending horizon); rows inserted with MSGRESULT empty and filled in later
//    likewise, while they are pending; after the horizon the next rebuild
//    finds them. A rewrite that changes only the case of letters, or removes
//    the id, is harmless: the confirmation decides.
// 2. The id stands only inside a longer token of a row ("wamid.S1" inside
//    "wamid.S10"): the original query matches that row, the index does not.
//    The platform's ids are whole tokens of the answer the CRM stores.
// 3. Several rows hold the id: the index gives the one with the lowest ID,
//    the original query the first in the table's storage order (it names no
//    order); for a CRM that inserts rows in key order these are the same.
#pragma once

#include "db/uni.h"
#include "relay/hashed_ids.h"
#include "relay/index_builder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CloudlogIndex {
public:
    // CONTAINING (case-insensitive) or LIKE '%id%' (as the collation says).
    enum class Match { Containing, Like };

    struct Options {
        // How often the whole index is built again from a scan.
        std::chrono::milliseconds rebuild_period { std::chrono::minutes(10) };
        // How long a row that was empty, or a key that was missing, is read
        // again at a miss.
        std::chrono::milliseconds pending_horizon { std::chrono::minutes(10) };
        // Pause before a failed build is tried again.
        std::chrono::milliseconds retry_pause { std::chrono::seconds(5) };
        // Rows per chunk of a scan.
        int chunk_rows = 4096;
    };

    CloudlogIndex();
    explicit CloudlogIndex(Options options);
    // Stops and waits for the builder.
    ~CloudlogIndex() noexcept;
    CloudlogIndex(const CloudlogIndex&) = delete;
    CloudlogIndex& operator=(const CloudlogIndex&) = delete;

    // Starts building in the background on a connection of its own, made
    // with the settings of `like` (server, database, user, password,
    // options). Does nothing when started already.
    void Start(const TUniConnection& like);
    // Ends the builder; the index keeps answering with what it holds.
    void Stop() noexcept;

    // Looks `id` up: calls `confirm` with each candidate ID, lowest first,
    // until it returns true (the caller reads the row by primary key and the
    // original condition). Without a confirmed candidate, refreshes through
    // `connection` within `transaction` (none: a read-only one of its own)
    // and tries the new candidates. Returns whether a row was confirmed, or
    // nothing when the index cannot answer and the original query must run.
    // Called by one thread at a time (the caller holds its connection lock);
    // may run beside the builder.
    std::optional<bool> Find(TUniConnection& connection, TUniTransaction* transaction, const std::string& id,
        Match match, const std::function<bool(std::int64_t)>& confirm);

    // Whether the first build is done.
    bool Ready() const;
    // Waits until `count` builds are done; false on timeout.
    bool WaitForBuilds(std::uint64_t count, std::chrono::milliseconds timeout) const;
    // Entries held and their memory, for benchmarks.
    std::size_t Entries() const;
    std::size_t MemoryBytes() const;
    // Builds done so far, the first included.
    std::uint64_t Builds() const;

    // The key of a token, or nothing when `text` is not one indexed token
    // (or, for LIKE, holds a wildcard).
    static std::optional<std::uint64_t> LookupKey(std::string_view text, Match match);

private:
    using Entry = HashedIds<std::int64_t>::Entry;
    struct Pending {
        std::int64_t last; // the range [first, last] of keys
        std::chrono::steady_clock::time_point since;
    };
    // The rows read by one scan or refresh.
    struct Batch {
        std::vector<Entry> entries;
        // Keys whose MSGRESULT was empty, and ranges of missing keys.
        std::vector<std::pair<std::int64_t, std::int64_t>> pending;
        std::optional<std::int64_t> min_id;
        std::optional<std::int64_t> max_id;
    };

    // One full scan on the builder's connection; false when stopped.
    bool Build(TUniConnection& connection);
    // Reads the rows of [first, last] in key order (no bound: from the
    // lowest, to the highest); `note_pending`: note the empty rows and the
    // missing keys from `first` on. `stoppable`: ends early when the builder
    // is asked to stop.
    void ReadRange(TUniConnection& connection, TUniTransaction& transaction,
        std::optional<std::int64_t> first, std::optional<std::int64_t> last, bool note_pending, Batch& batch,
        bool stoppable);
    void Refresh(TUniConnection& connection, TUniTransaction* transaction);

    // Under m_lock.
    void AddLocked(const Batch& batch, std::chrono::steady_clock::time_point now);
    void AddPendingLocked(std::int64_t first, std::int64_t last, std::chrono::steady_clock::time_point since);

    const Options m_options;

    // Guards everything below up to the builder.
    mutable std::mutex m_lock;
    // The entries of the last build and those found by refreshes since.
    HashedIds<std::int64_t> m_ids;
    // The highest ID seen; none while CLOUDLOG was empty.
    std::optional<std::int64_t> m_max_id;
    // First key of the range -> its end and since when it is pending.
    std::map<std::int64_t, Pending> m_pending;

    // Last, so that it stops before what it builds goes.
    IndexBuilder m_builder;
};
