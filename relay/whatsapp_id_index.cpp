// The WhatsApp id -> WHATSAPPMSG key index: one scan at start, the relay's
// own commits after it.
#include "relay/whatsapp_id_index.h"

#include "relay/use_transaction.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::string_view k_hex = "0123456789ABCDEF";

std::optional<std::array<std::uint8_t, 16>> pack(std::string_view key)
{
    if (key.size() != 32)
        return std::nullopt;
    std::array<std::uint8_t, 16> packed {};
    for (std::size_t n = 0; n < key.size(); ++n) {
        const auto digit = k_hex.find(key[n]);
        if (digit == std::string_view::npos)
            return std::nullopt;
        packed[n / 2] = static_cast<std::uint8_t>(packed[n / 2] << 4 | digit);
    }
    return packed;
}

std::string unpack(const std::array<std::uint8_t, 16>& packed)
{
    std::string key;
    key.reserve(32);
    for (const std::uint8_t byte : packed) {
        key += k_hex[byte >> 4];
        key += k_hex[byte & 0x0F];
    }
    return key;
}

// Ids are compared exactly: their case counts.
std::uint64_t hash_of(std::string_view id)
{
    return text_hash(id, false);
}

} // namespace

WhatsAppIdIndex::WhatsAppIdIndex()
    : WhatsAppIdIndex(Options {})
{
}

WhatsAppIdIndex::WhatsAppIdIndex(Options options)
    : BuiltIndex(IndexBuilder::Options { std::nullopt, options.retry_pause },
        [this](TUniConnection& connection) { return Build(connection); })
    , m_options(options)
{
}

WhatsAppIdIndex::~WhatsAppIdIndex() noexcept
{
    Stop();
}

std::size_t WhatsAppIdIndex::Entries() const
{
    std::lock_guard lock(m_lock);
    return m_ids.size() + m_unsure.size();
}

std::size_t WhatsAppIdIndex::MemoryBytes() const
{
    std::lock_guard lock(m_lock);
    return m_ids.MemoryBytes() + m_unsure.size() * (sizeof(std::uint64_t) + 2 * sizeof(void*))
        + m_unsure.bucket_count() * sizeof(void*);
}

IndexAnswer WhatsAppIdIndex::Find(
    const std::string& id, const std::function<bool(const std::string& key)>& confirm) const
{
    if (!Ready())
        return IndexAnswer::Unknown;
    const std::uint64_t hash = hash_of(id);
    std::vector<Key> candidates;
    {
        std::lock_guard lock(m_lock);
        if (m_unsure.count(hash))
            return IndexAnswer::Unknown;
        candidates = m_ids.Find(hash);
    }
    return std::any_of(
               candidates.begin(), candidates.end(), [&](const Key& key) { return confirm(unpack(key)); })
        ? IndexAnswer::Found
        : IndexAnswer::NotFound;
}

void WhatsAppIdIndex::Add(const std::string& id, const std::string& key)
{
    const auto packed = pack(key);
    std::lock_guard lock(m_lock);
    if (packed)
        m_ids.Add(hash_of(id), *packed);
    else
        m_unsure.insert(hash_of(id));
}

bool WhatsAppIdIndex::Build(TUniConnection& connection)
{
    std::vector<HashedIds<Key>::Entry> scanned;
    std::vector<std::uint64_t> unsure;
    // Each chunk goes on from the key after the last one read, in a
    // transaction of its own: no long transaction holds back the CRM's
    // garbage collection, and a read needs no commit.
    const std::string head
        = "SELECT FIRST " + std::to_string(m_options.chunk_rows) + " ID, WHATSAPPID FROM WHATSAPPMSG";
    std::optional<std::string> last;
    for (;;) {
        if (Stopping())
            return false;
        TUniTransaction transaction;
        transaction.DefaultConnection = &connection;
        transaction.StartTransaction();
        TUniQuery query;
        use_transaction(query, connection, transaction);
        query.SQL = head + (last ? " WHERE ID > :LASTID" : "") + " ORDER BY ID";
        if (last)
            query.ParamByName("LASTID").SetAsString(*last);
        query.Open();
        int rows = 0;
        for (; !query.Eof(); query.Next(), ++rows) {
            last = query.Fields(0).AsString();
            std::string id = query.Fields(1).AsString();
            // A CHAR column pads; the relay stores ids trimmed.
            id.erase(id.find_last_not_of(' ') + 1);
            if (id.empty())
                continue;
            if (const auto packed = pack(*last))
                scanned.push_back({ hash_of(id), *packed });
            else
                unsure.push_back(hash_of(id));
        }
        query.Close();
        transaction.Rollback();
        if (rows < m_options.chunk_rows)
            break;
    }

    // What the relay added meanwhile stays, merged or not: it may have
    // committed a row after the scan had passed its key.
    std::lock_guard lock(m_lock);
    m_ids.Include(std::move(scanned));
    m_unsure.insert(unsure.begin(), unsure.end());
    return true;
}
