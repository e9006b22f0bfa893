// The id -> CLOUDLOG ID index: tokens, scans by key range, refresh at a miss.
#include "relay/cloudlog_index.h"

#include "relay/use_transaction.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_id_prefix = "wamid.";
// Pending ranges read again at a miss; beyond it the lowest keys are dropped.
constexpr std::size_t k_pending_limit = 512;
// Pending ranges read by one query: a miss makes at most
// k_pending_limit / k_ranges_per_read of them, beside the rows beyond.
constexpr std::size_t k_ranges_per_read = 32;
// Below the highest ID, the keys of a build's last rows that may still be
// filled in or committed.
constexpr std::int64_t k_recent_window = 4096;

// One character of a text as CONTAINING compares it: ASCII letters in lower
// case, and the two letters outside ASCII whose upper case is an ASCII
// letter (dotless i, long s), which the engine's upper case matches with
// "I" and "S". Every other character outside ASCII gives 0. `size`: its
// bytes in UTF-8.
char folded_at(std::string_view text, std::size_t at, std::size_t& size)
{
    const auto c = static_cast<unsigned char>(text[at]);
    size = 1;
    if (c < 0x80)
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    if (at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if ((c == 0xc4 && next == 0xb1) || (c == 0xc5 && next == 0xbf)) {
            size = 2;
            return c == 0xc4 ? 'i' : 's';
        }
    }
    return 0;
}

// The characters of the platform's ids after the prefix: base64 in either
// alphabet, with its padding, folded.
bool id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=' || c == '-'
        || c == '_';
}

using Key = CloudlogIndex::Key;

// The key of an id whose prefix was read: the hash of its first
// k_key_chars characters, folded, or of all when it ends before; `next`
// gives the folded characters after the prefix, 0 at the end.
template <class Next> Key key_of(Next next)
{
    std::array<char, CloudlogIndex::k_key_chars> head {};
    std::copy(k_id_prefix.begin(), k_id_prefix.end(), head.begin());
    std::size_t length = k_id_prefix.size();
    while (length < head.size()) {
        const char c = next();
        if (!id_char(c))
            break;
        head[length++] = c;
    }
    return Key { text_hash(std::string_view(head.data(), length), false), length == head.size() };
}

// Calls `add` with the key of every place of `text` where "wamid." begins,
// in any case, whatever stands before it.
template <class Add> void for_each_key(std::string_view text, Add add)
{
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size(); i += size) {
        folded_at(text, i, size);
        if (text[i] != 'w' && text[i] != 'W')
            continue;
        std::size_t at = i;
        std::size_t matched = 0;
        for (std::size_t step = 0; matched < k_id_prefix.size() && at < text.size(); ++matched, at += step)
            if (folded_at(text, at, step) != k_id_prefix[matched])
                break;
        if (matched < k_id_prefix.size() || at >= text.size())
            continue;
        add(key_of([&] {
            if (at >= text.size())
                return '\0';
            std::size_t step = 0;
            const char c = folded_at(text, at, step);
            at += step;
            return c;
        }));
    }
}

} // namespace

void CloudlogIndex::add_row(std::int64_t id, const std::string& result, bool note_pending, Batch& batch)
{
    bool holds_id = false;
    for_each_key(result, [&](const Key& key) {
        batch.entries.push_back(Entry { key.hash, id });
        holds_id = holds_id || key.complete;
    });
    // Empty, or a text the CRM writes before the platform's answer.
    if (note_pending && !holds_id)
        batch.pending.emplace_back(id, id);
    if (!batch.min_id)
        batch.min_id = id;
    batch.max_id = batch.max_id ? std::max(*batch.max_id, id) : id;
}

CloudlogIndex::CloudlogIndex()
    : CloudlogIndex(Options {})
{
}

CloudlogIndex::CloudlogIndex(Options options)
    : BuiltIndex(IndexBuilder::Options { options.rebuild_period, options.retry_pause },
        [this](TUniConnection& connection) { return Build(connection); })
    , m_options(options)
{
}

CloudlogIndex::~CloudlogIndex() noexcept
{
    Stop();
}

std::optional<CloudlogIndex::Key> CloudlogIndex::LookupKey(std::string_view text, Match match)
{
    // The id as the query has it: the characters the key covers must be
    // ones a row's key is made of, and for LIKE no wildcard among them.
    if (text.size() <= k_id_prefix.size())
        return std::nullopt;
    const std::size_t covered = std::min(text.size(), k_key_chars);
    for (std::size_t i = 0; i < covered; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char folded = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        if (c >= 0x80 || (i < k_id_prefix.size() ? folded != k_id_prefix[i] : !id_char(folded)))
            return std::nullopt;
        if (match == Match::Like && c == '_')
            return std::nullopt;
    }
    std::size_t i = k_id_prefix.size();
    return key_of([&] {
        if (i >= covered)
            return '\0';
        const auto c = static_cast<unsigned char>(text[i++]);
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
}

std::size_t CloudlogIndex::Entries() const
{
    std::lock_guard lock(m_lock);
    return m_ids.size();
}

std::size_t CloudlogIndex::MemoryBytes() const
{
    std::lock_guard lock(m_lock);
    return m_ids.MemoryBytes() + m_pending.size() * (sizeof(Pending) + 4 * sizeof(void*));
}

IndexAnswer CloudlogIndex::Find(TUniConnection& connection, TUniTransaction* transaction,
    const std::string& id, Match match, const std::function<bool(std::int64_t)>& confirm)
{
    const auto key = LookupKey(id, match);
    if (!key)
        return IndexAnswer::Unknown;
    if (!Ready())
        return IndexAnswer::Unknown;
    std::vector<std::int64_t> tried;
    {
        std::lock_guard lock(m_lock);
        tried = m_ids.Find(key->hash);
    }
    for (const auto candidate : tried)
        if (confirm(candidate))
            return IndexAnswer::Found;
    // A shorter id may stand inside a longer one of a row: only the
    // original query can tell that there is none.
    if (!key->complete)
        return IndexAnswer::Unknown;

    Refresh(connection, transaction);
    std::vector<std::int64_t> fresh;
    {
        std::lock_guard lock(m_lock);
        fresh = m_ids.Find(key->hash);
    }
    for (const auto candidate : fresh)
        if (std::find(tried.begin(), tried.end(), candidate) == tried.end() && confirm(candidate))
            return IndexAnswer::Found;
    return IndexAnswer::NotFound;
}

void CloudlogIndex::ReadRange(TUniConnection& connection, TUniTransaction& transaction,
    std::optional<std::int64_t> first, std::optional<std::int64_t> last, bool note_pending, Batch& batch,
    bool stoppable)
{
    // Each chunk goes on from the key after the last one read.
    const std::string head
        = "SELECT FIRST " + std::to_string(m_options.chunk_rows) + " ID, MSGRESULT FROM CLOUDLOG";
    const std::string tail = std::string(last ? " AND ID <= :LASTID" : "") + " ORDER BY ID";
    TUniQuery query;
    use_transaction(query, connection, transaction);
    std::optional<std::int64_t> next = first;
    for (;;) {
        if (stoppable && Stopping())
            return;
        query.SQL = head + (next ? " WHERE ID >= :FIRSTID" : " WHERE 1 = 1") + tail;
        if (next)
            query.ParamByName("FIRSTID").SetAsLargeInt(*next);
        if (last)
            query.ParamByName("LASTID").SetAsLargeInt(*last);
        query.Open();
        int rows = 0;
        bool at_end = false;
        for (; !query.Eof(); query.Next(), ++rows) {
            const std::int64_t id = query.Fields(0).AsLargeInt();
            const std::string result = query.Fields(1).AsString();
            if (note_pending && next && id > *next)
                batch.pending.emplace_back(*next, id - 1);
            add_row(id, result, note_pending, batch);
            at_end = id == std::numeric_limits<std::int64_t>::max();
            next = id + (at_end ? 0 : 1);
        }
        query.Close();
        if (rows < m_options.chunk_rows || at_end)
            break;
    }
    if (note_pending && last && next && *next <= *last)
        batch.pending.emplace_back(*next, *last);
}

void CloudlogIndex::ReadPending(TUniConnection& connection, TUniTransaction& transaction,
    const std::vector<std::pair<std::int64_t, Pending>>& pending, std::vector<Batch>& batches)
{
    // Always as many ranges per query, the last repeated, so that the text
    // stays the same and prepared.
    std::string sql = "SELECT ID, MSGRESULT FROM CLOUDLOG WHERE";
    for (std::size_t r = 0; r < k_ranges_per_read; ++r)
        sql += std::string(r ? " OR" : "") + " ID BETWEEN :F" + std::to_string(r) + " AND :L"
            + std::to_string(r);
    sql += " ORDER BY ID";
    TUniQuery query;
    use_transaction(query, connection, transaction);
    query.SQL = sql;
    for (std::size_t from = 0; from < pending.size(); from += k_ranges_per_read) {
        const std::size_t count = std::min(k_ranges_per_read, pending.size() - from);
        for (std::size_t r = 0; r < k_ranges_per_read; ++r) {
            const auto& [first, range] = pending[from + std::min(r, count - 1)];
            query.ParamByName("F" + std::to_string(r)).SetAsLargeInt(first);
            query.ParamByName("L" + std::to_string(r)).SetAsLargeInt(range.last);
        }
        // The next key each range expects: a key skipped is still missing.
        std::vector<std::int64_t> next(count);
        for (std::size_t r = 0; r < count; ++r)
            next[r] = pending[from + r].first;
        query.Open();
        for (; !query.Eof(); query.Next()) {
            const std::int64_t id = query.Fields(0).AsLargeInt();
            const std::string result = query.Fields(1).AsString();
            for (std::size_t r = 0; r < count; ++r) {
                if (id < pending[from + r].first || id > pending[from + r].second.last)
                    continue;
                Batch& batch = batches[from + r];
                if (id > next[r])
                    batch.pending.emplace_back(next[r], id - 1);
                add_row(id, result, true, batch);
                next[r] = id + 1;
            }
        }
        query.Close();
        for (std::size_t r = 0; r < count; ++r)
            if (next[r] <= pending[from + r].second.last)
                batches[from + r].pending.emplace_back(next[r], pending[from + r].second.last);
    }
}

bool CloudlogIndex::Build(TUniConnection& connection)
{
    // One transaction per read, so that no long transaction holds back the
    // CRM's garbage collection; a read needs no commit.
    const auto read = [&](std::optional<std::int64_t> first, std::optional<std::int64_t> last,
                          bool note_pending, Batch& batch) {
        TUniTransaction transaction;
        transaction.DefaultConnection = &connection;
        transaction.StartTransaction();
        ReadRange(connection, transaction, first, last, note_pending, batch, true);
        transaction.Rollback();
    };
    const auto started = Clock::now();
    Batch scan;
    read(std::nullopt, std::nullopt, false, scan);
    // The last rows again, noting the ones still empty and the keys missing
    // among them: the CRM may be about to fill or commit them.
    if (scan.max_id) {
        const std::int64_t from = *scan.max_id - *scan.min_id < k_recent_window
            ? *scan.min_id
            : *scan.max_id - (k_recent_window - 1);
        read(from, scan.max_id, true, scan);
    }
    if (Stopping())
        return false;

    std::lock_guard lock(m_lock);
    // What refreshes found stays: beyond the scan, or committed or filled in
    // after the scan had passed its key. An entry of it gone stale lasts
    // until the build after this one.
    m_ids.Replace(std::move(scan.entries));
    if (scan.max_id)
        m_max_id = m_max_id ? std::max(*m_max_id, *scan.max_id) : *scan.max_id;
    for (const auto& [first, last] : scan.pending)
        AddPendingLocked(first, last, started);
    return true;
}

void CloudlogIndex::Refresh(TUniConnection& connection, TUniTransaction* transaction)
{
    const auto now = Clock::now();
    std::optional<std::int64_t> after;
    std::vector<std::pair<std::int64_t, Pending>> pending;
    {
        std::lock_guard lock(m_lock);
        after = m_max_id;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (now - it->second.since > m_options.pending_horizon) {
                it = m_pending.erase(it);
            } else {
                pending.emplace_back(it->first, it->second);
                ++it;
            }
        }
    }

    TUniTransaction own;
    TUniTransaction* t = transaction;
    if (!t) {
        own.DefaultConnection = &connection;
        own.StartTransaction();
        t = &own;
    }
    Batch beyond;
    std::vector<Batch> again(pending.size());
    try {
        if (after && *after == std::numeric_limits<std::int64_t>::max())
            after.reset();
        ReadRange(connection, *t, after ? std::optional(*after + 1) : std::nullopt, std::nullopt, true,
            beyond, false);
        ReadPending(connection, *t, pending, again);
    } catch (...) {
        if (own.Active())
            own.Rollback();
        throw;
    }
    if (own.Active())
        own.Rollback();

    std::lock_guard lock(m_lock);
    AddLocked(beyond, now);
    for (std::size_t n = 0; n < pending.size(); ++n) {
        // The range read again is replaced by what is still missing or empty in it.
        m_pending.erase(pending[n].first);
        AddLocked(again[n], pending[n].second.since);
    }
}

void CloudlogIndex::AddLocked(const Batch& batch, Clock::time_point since)
{
    for (const auto& entry : batch.entries)
        m_ids.Add(entry.key, entry.id);
    if (batch.max_id)
        m_max_id = m_max_id ? std::max(*m_max_id, *batch.max_id) : *batch.max_id;
    for (const auto& [first, last] : batch.pending)
        AddPendingLocked(first, last, since);
}

void CloudlogIndex::AddPendingLocked(std::int64_t first, std::int64_t last, Clock::time_point since)
{
    auto [it, added] = m_pending.emplace(first, Pending { last, since });
    if (!added) {
        it->second.last = std::max(it->second.last, last);
        it->second.since = std::min(it->second.since, since);
    }
    while (m_pending.size() > k_pending_limit)
        m_pending.erase(m_pending.begin());
}
