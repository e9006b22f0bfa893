// Pool of idle attachments, keyed by the settings they were opened with.
//
// Any thread may take and give. The pool's mutex guards the idle list only;
// attachments are pinged and detached outside it. A reaper thread, started
// with the first pooled attachment, detaches those idle longer than the idle
// timeout. At process exit the idle attachments are detached before the
// client library shuts down.
//
// An attachment travels with the statements prepared on it, so that the same
// text is prepared once per attachment and not at every use. One idle for
// less than a second is handed out without a ping: its user replaces it at
// the first start of a transaction that finds it gone.
#pragma once

#include "db/fb_client.h"

#include <chrono>
#include <compare>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace uni_detail {

struct PoolKey {
    std::string library;
    std::string server;
    std::string database;
    std::string user;
    size_t password_hash = 0;
    auto operator<=>(const PoolKey&) const = default;
};

struct PreparedStatement {
    StatementPtr statement;
    MetadataPtr input;
    MetadataPtr output;
    bool has_cursor = false;
    // False for statements that change no rows (savepoints, DDL, transaction
    // control): asking a server for their count would cost a round trip.
    bool counts_rows = true;
};

// The statements of one attachment by their text, the least recently used
// dropped beyond the capacity. Used by one thread at a time, as the
// attachment is.
class StatementCache {
public:
    static constexpr size_t k_capacity = 32;

    std::shared_ptr<PreparedStatement> find(const std::string& sql);
    void add(const std::string& sql, std::shared_ptr<PreparedStatement> statement);
    void drop(const std::string& sql) noexcept;
    void clear() noexcept;
    size_t size() const { return m_index.size(); }

private:
    using Entry = std::pair<std::string, std::shared_ptr<PreparedStatement>>;
    std::list<Entry> m_entries; // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

// An attachment and what was prepared on it; the statements are released
// before the attachment is detached.
struct PooledAttachment {
    AttachmentPtr attachment;
    StatementCache statements;
    // Handed out without a ping: not known to be alive.
    bool unchecked = false;
};

// An idle attachment for `key`, or none. One idle for a second or longer is
// handed out only when it answers a ping.
PooledAttachment pool_take(const PoolKey& key, ClientLibrary& library);
// Keeps `attachment` for later use, or detaches it when the pool is full or
// the process is ending.
void pool_give(const PoolKey& key, PooledAttachment attachment);

} // namespace uni_detail

// Tuning and inspection of the pool, for tests and benchmarks.
namespace uni_pool {
void set_idle_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds idle_timeout();
size_t idle_count();
// Detaches every idle attachment now.
void clear();
} // namespace uni_pool
