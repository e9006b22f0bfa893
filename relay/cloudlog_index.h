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
// - When a look-up finds no row, the rows beyond the highest ID seen and the
//   pending ones (rule 1 below) are read again by key range, on the caller's
//   connection and in its transaction, and the look-up is tried once more.
// - Every candidate row is confirmed by the caller with a read by primary
//   key and the original condition, so an entry gone stale never marks or
//   quotes the wrong row; a 64-bit hash collision costs one more read.
//
// What is indexed: every place of MSGRESULT where "wamid." begins, in any
// case and whatever stands before it (a blank, "=", "/", a quotation mark
// of JSON, a letter), keyed by a hash of its first k_key_chars characters,
// folded as CONTAINING folds them (the engine's upper case: ASCII letters,
// and dotless i and long s, whose upper case is "I" and "S"), or of fewer
// when the characters of an id (letters, digits, + / = - _) end before.
// A look-up hashes the same characters of the id.
//
// Why no row is missed: a row that the original query finds contains the
// id, so "wamid." begins there and the id's first k_key_chars characters
// follow, folded alike; whatever follows them in the row does not enter the
// key. An id of k_key_chars characters or more, all of them ASCII and id
// characters as far as the key reaches (for LIKE no "_" among them, which
// matches any character; "%" is no id character), is therefore answered by
// the index alone, a miss included. The platform's ids are 54 characters
// or more (base64 of the recipient's number and the message's own id; the
// first 40 or so are the same for every message to one number). A shorter
// id is found by the index only where it ends a row's id characters
// ("wamid.S1" inside "wamid.S10" is not); when the index has no candidate
// for it, the original query runs. So does every other id.
//
// The rules under which a look-up still differs from the original query:
// 1. Timing. A row is read when the index is built, and again at a miss
//    while it is new: rows beyond the highest ID seen, and the recent rows
//    that held no platform id yet (empty, or a text the CRM writes before
//    the platform's answer) or whose key was missing (a CRM transaction
//    committing out of key order), for the pending horizon. A row that is
//    filled in or committed later than that, and a row that already held a
//    platform id and is rewritten with another one, is found after the next
//    build: within one rebuild period plus a scan. The CRM writes the
//    platform's answer once, when the send returns, so this is the rare
//    case. A rewrite that changes only the case of letters, or removes the
//    id, is harmless: the confirmation decides.
// 2. Several rows hold the id: the index gives the one with the lowest ID
//    (for a shorter id, of those where it ends the id), the original query
//    the first in the table's storage order (it names no order); for a CRM
//    that inserts rows in key order these are the same.
// 3. MSGRESULT is compared as the CRM's schema has it: CONTAINING by the
//    engine's upper case, LIKE byte for byte. A collation of the column
//    that ignores accents would match letters the index does not fold.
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

// Start, Stop, Ready, Builds and WaitForBuilds come from BuiltIndex.
class CloudlogIndex : public BuiltIndex {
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
    // Stops and waits for the builder, before the members go.
    ~CloudlogIndex() noexcept;
    CloudlogIndex(const CloudlogIndex&) = delete;
    CloudlogIndex& operator=(const CloudlogIndex&) = delete;

    // Looks `id` up: calls `confirm` with each candidate ID, lowest first,
    // until it returns true (the caller reads the row by primary key and the
    // original condition). Without a confirmed candidate, for a complete
    // key, refreshes through `connection` within `transaction` (none: a
    // read-only one of its own) and tries the new candidates. Returns
    // whether a row was confirmed, or Unknown when the index cannot answer
    // and the original query must run.
    // Called by one thread at a time (the caller holds its connection lock);
    // may run beside the builder.
    IndexAnswer Find(TUniConnection& connection, TUniTransaction* transaction, const std::string& id,
        Match match, const std::function<bool(std::int64_t)>& confirm);

    // Entries held and their memory, for benchmarks.
    std::size_t Entries() const;
    std::size_t MemoryBytes() const;

    // The characters of an id that its key covers.
    static constexpr std::size_t k_key_chars = 46;
    struct Key {
        std::uint64_t hash;
        // It covers k_key_chars characters: the index answers a miss.
        bool complete;
    };
    // The key of an id, or nothing when the index leaves it to the original
    // query.
    static std::optional<Key> LookupKey(std::string_view text, Match match);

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
    // Reads the pending ranges again, a few to a query, into their batches.
    void ReadPending(TUniConnection& connection, TUniTransaction& transaction,
        const std::vector<std::pair<std::int64_t, Pending>>& pending, std::vector<Batch>& batches);
    // The keys of one row read, and whether it is still pending.
    static void add_row(std::int64_t id, const std::string& result, bool note_pending, Batch& batch);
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
};
