// The relay's own index of the platform's message ids in WHATSAPPMSG, so
// that a message the platform delivers again is found stored without a scan
// of the CRM's table, which may have no index on WHATSAPPID (and the relay
// creates none). The index lives in the relay's memory only.
//
// How it stays right:
// - It is built by one scan at start, in key order and in chunks, on a
//   connection of its own and off the connection lock. Until it is done the
//   caller runs its direct query.
// - The relay adds each row once the commit that wrote it has succeeded,
//   while the scan runs too: a row committed after the scan has passed its
//   key is found all the same. The rows of a payload rolled back, or of a
//   commit without a clear outcome, are never added (InDoubtRows finds the
//   latter).
// - Every candidate row is confirmed by the caller with a read by its key
//   that compares WHATSAPPID exactly, so that neither a row deleted since nor
//   a 64-bit hash collision makes a new message pass for a repeat.
//
// What it does not see: a row that another program inserts after the scan;
// the relay is the one writer of WHATSAPPMSG. The ids of rows whose key is
// not in the relay's form (32 upper-case hexadecimal digits, held in 16
// bytes) are left to the direct query.
#pragma once

#include "db/uni.h"
#include "relay/hashed_ids.h"
#include "relay/index_builder.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Start, Stop, Ready, Builds and WaitForBuilds come from BuiltIndex.
class WhatsAppIdIndex : public BuiltIndex {
public:
    struct Options {
        // Pause before a failed build is tried again.
        std::chrono::milliseconds retry_pause { std::chrono::seconds(5) };
        // Rows per chunk of the scan.
        int chunk_rows = 4096;
    };

    WhatsAppIdIndex();
    explicit WhatsAppIdIndex(Options options);
    // Stops and waits for the builder, before the members go.
    ~WhatsAppIdIndex() noexcept;
    WhatsAppIdIndex(const WhatsAppIdIndex&) = delete;
    WhatsAppIdIndex& operator=(const WhatsAppIdIndex&) = delete;

    // Whether a row holds `id`: calls `confirm` with the key of each
    // candidate row until it returns true (the caller reads the row by its
    // key and compares its WHATSAPPID exactly). Unknown when the index cannot
    // answer and the direct query must run. Safe beside the builder.
    IndexAnswer Find(const std::string& id, const std::function<bool(const std::string& key)>& confirm) const;
    // The row of `id` under `key` is committed.
    void Add(const std::string& id, const std::string& key);

    // Entries held and their memory, for benchmarks.
    std::size_t Entries() const;
    std::size_t MemoryBytes() const;

private:
    using Key = std::array<std::uint8_t, 16>;

    bool Build(TUniConnection& connection);

    const Options m_options;

    // Guards m_ids and m_unsure.
    mutable std::mutex m_lock;
    HashedIds<Key> m_ids;
    // Hashes of the ids of rows whose key has another form.
    std::unordered_set<std::uint64_t> m_unsure;
};
