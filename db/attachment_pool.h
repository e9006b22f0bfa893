// Pool of idle attachments, keyed by the settings they were opened with.
//
// Any thread may take and give. The pool's mutex guards the idle list only;
// attachments are pinged and detached outside it. A reaper thread, started
// with the first pooled attachment, detaches those idle longer than the idle
// timeout. At process exit the idle attachments are detached before the
// client library shuts down.
#pragma once

#include "db/fb_client.h"

#include <chrono>
#include <compare>
#include <cstddef>
#include <string>

namespace uni_detail {

struct PoolKey {
    std::string library;
    std::string server;
    std::string database;
    std::string user;
    size_t password_hash = 0;
    auto operator<=>(const PoolKey&) const = default;
};

// An idle attachment for `key` that still answers a ping, or null.
AttachmentPtr pool_take(const PoolKey& key, ClientLibrary& library);
// Keeps `attachment` for later use, or detaches it when the pool is full or
// the process is ending.
void pool_give(const PoolKey& key, AttachmentPtr attachment);

} // namespace uni_detail

// Tuning and inspection of the pool, for tests and benchmarks.
namespace uni_pool {
void set_idle_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds idle_timeout();
size_t idle_count();
// Detaches every idle attachment now.
void clear();
} // namespace uni_pool
