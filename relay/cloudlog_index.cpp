// The id -> CLOUDLOG ID index: tokens, scans by key range, refresh at a miss.
#include "relay/cloudlog_index.h"

#include "relay/use_transaction.h"

#include <algorithm>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_id_prefix = "wamid.";
// Pending ranges read again at a miss; beyond it the lowest keys are dropped.
constexpr std::size_t k_pending_limit = 64;
// Below the highest ID, the keys of a build's last rows that may still be
// filled in or committed.
constexpr std::int64_t k_recent_window = 4096;

bool is_token_char(unsigned char c)
{
    if (c <= 32 || c >= 127)
        return false;
    switch (c) {
    case '"':
    case '\'':
    case ',':
    case ':':
    case ';':
    case '{':
    case '}':
    case '[':
    case ']':
    case '(':
    case ')':
    case '<':
    case '>':
    case '\\':
    case '|':
        return false;
    default:
        return true;
    }
}

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool indexed(std::string_view token)
{
    if (token.size() <= k_id_prefix.size())
        return false;
    for (std::size_t i = 0; i < k_id_prefix.size(); ++i)
        if (lower(static_cast<unsigned char>(token[i])) != static_cast<unsigned char>(k_id_prefix[i]))
            return false;
    return true;
}

// CONTAINING ignores the case of letters.
std::uint64_t key_of(std::string_view token)
{
    return text_hash(token, true);
}

// Calls `add` with the key of every indexed token of `text`.
template <class Add> void for_each_key(std::string_view text, Add add)
{
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !is_token_char(static_cast<unsigned char>(text[i])))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i])))
            ++i;
        const std::string_view token = text.substr(start, i - start);
        if (indexed(token))
            add(key_of(token));
    }
}

bool blank(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

} // namespace

CloudlogIndex::CloudlogIndex()
    : CloudlogIndex(Options {})
{
}

CloudlogIndex::CloudlogIndex(Options options)
    : m_options(options)
    , m_builder(IndexBuilder::Options { options.rebuild_period, options.retry_pause },
          [this](TUniConnection& connection) { return Build(connection); })
{
}

CloudlogIndex::~CloudlogIndex() noexcept
{
    Stop();
}

std::optional<std::uint64_t> CloudlogIndex::LookupKey(std::string_view text, Match match)
{
    if (!indexed(text))
        return std::nullopt;
    for (char c : text) {
        if (!is_token_char(static_cast<unsigned char>(c)))
            return std::nullopt;
        if (match == Match::Like && (c == '%' || c == '_'))
            return std::nullopt;
    }
    return key_of(text);
}

void CloudlogIndex::Start(const TUniConnection& like)
{
    m_builder.Start(like);
}

void CloudlogIndex::Stop() noexcept
{
    m_builder.Stop();
}

bool CloudlogIndex::Ready() const
{
    return m_builder.Ready();
}

bool CloudlogIndex::WaitForBuilds(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    return m_builder.WaitForBuilds(count, timeout);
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

std::uint64_t CloudlogIndex::Builds() const
{
    return m_builder.Builds();
}

std::optional<bool> CloudlogIndex::Find(TUniConnection& connection, TUniTransaction* transaction,
    const std::string& id, Match match, const std::function<bool(std::int64_t)>& confirm)
{
    const auto key = LookupKey(id, match);
    if (!key)
        return std::nullopt;
    if (!m_builder.Ready())
        return std::nullopt;
    std::vector<std::int64_t> tried;
    {
        std::lock_guard lock(m_lock);
        tried = m_ids.Find(*key);
    }
    for (const auto candidate : tried)
        if (confirm(candidate))
            return true;

    Refresh(connection, transaction);
    std::vector<std::int64_t> fresh;
    {
        std::lock_guard lock(m_lock);
        fresh = m_ids.Find(*key);
    }
    for (const auto candidate : fresh)
        if (std::find(tried.begin(), tried.end(), candidate) == tried.end() && confirm(candidate))
            return true;
    return false;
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
        if (stoppable && m_builder.Stopping())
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
            bool any_key = false;
            for_each_key(result, [&](std::uint64_t key) {
                batch.entries.push_back(Entry { key, id });
                any_key = true;
            });
            if (note_pending && !any_key && blank(result))
                batch.pending.emplace_back(id, id);
            if (!batch.min_id)
                batch.min_id = id;
            batch.max_id = batch.max_id ? std::max(*batch.max_id, id) : id;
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
    if (m_builder.Stopping())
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
        for (std::size_t n = 0; n < pending.size(); ++n)
            ReadRange(connection, *t, pending[n].first, pending[n].second.last, true, again[n], false);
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
