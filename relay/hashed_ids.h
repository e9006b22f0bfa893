// The store of the relay's indexes of CRM tables: row ids by a 64-bit hash
// of the text they are looked up by. A hash only names candidates; the
// owner confirms each with a read of the row by its key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// FNV-1a with a final mix; `fold_case`: ASCII letters hash as lower case.
inline std::uint64_t text_hash(std::string_view text, bool fold_case)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (fold_case && byte >= 'A' && byte <= 'Z')
            byte = static_cast<unsigned char>(byte + ('a' - 'A'));
        h ^= byte;
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// The entries of the last full scan, sorted, and those added since, merged
// in once they are many: a node of the hash map costs about three entries of
// the sorted vector. Not synchronised: the owner's lock guards it.
template <class Id> class HashedIds {
public:
    struct Entry {
        std::uint64_t key;
        Id id;
        auto operator<=>(const Entry&) const = default;
    };

    // The ids under `key`, sorted, each once.
    std::vector<Id> Find(std::uint64_t key) const
    {
        std::vector<Id> ids;
        auto it = std::lower_bound(m_base.begin(), m_base.end(), key,
            [](const Entry& entry, std::uint64_t wanted) { return entry.key < wanted; });
        for (; it != m_base.end() && it->key == key; ++it)
            ids.push_back(it->id);
        const auto [first, last] = m_delta.equal_range(key);
        for (auto d = first; d != last; ++d)
            ids.push_back(d->second);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }

    // Adds the entry unless it is held.
    void Add(std::uint64_t key, const Id& id)
    {
        const auto known = Find(key);
        if (std::binary_search(known.begin(), known.end(), id))
            return;
        m_delta.emplace(key, id);
        if (m_delta.size() >= std::max<std::size_t>(1024, m_base.size() / 8))
            m_base = Merged(std::move(m_base));
    }

    // A full scan's entries take the place of the sorted ones; those added
    // since the last merge stay, whatever the scan saw.
    void Replace(std::vector<Entry> scanned)
    {
        std::sort(scanned.begin(), scanned.end());
        m_base = Merged(std::move(scanned));
        m_base.shrink_to_fit();
    }
    // A scan's entries join all those held.
    void Include(std::vector<Entry> scanned)
    {
        std::sort(scanned.begin(), scanned.end());
        std::vector<Entry> both;
        both.reserve(scanned.size() + m_base.size());
        std::merge(scanned.begin(), scanned.end(), m_base.begin(), m_base.end(), std::back_inserter(both));
        m_base = Merged(std::move(both));
        m_base.shrink_to_fit();
    }

    std::size_t size() const { return m_base.size() + m_delta.size(); }
    // A node of the map holds the pair, the next pointer and the hash.
    std::size_t MemoryBytes() const
    {
        return m_base.capacity() * sizeof(Entry) + m_delta.size() * (sizeof(Entry) + 2 * sizeof(void*))
            + m_delta.bucket_count() * sizeof(void*);
    }

private:
    // `sorted` and the added entries in one sorted vector; the map emptied.
    std::vector<Entry> Merged(std::vector<Entry> sorted)
    {
        std::vector<Entry> added;
        added.reserve(m_delta.size());
        for (const auto& [key, id] : m_delta)
            added.push_back(Entry { key, id });
        m_delta.clear();
        std::sort(added.begin(), added.end());
        std::vector<Entry> merged;
        merged.reserve(sorted.size() + added.size());
        std::merge(sorted.begin(), sorted.end(), added.begin(), added.end(), std::back_inserter(merged));
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        return merged;
    }

    std::vector<Entry> m_base;
    std::unordered_multimap<std::uint64_t, Id> m_delta;
};
