// Message rows whose commit failed without a clear outcome: the server may
// have written them before the connection broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

// The platform delivers such a payload again; its messages then take the
// same WHATSAPPMSG key as before, so the primary key tells whether the
// earlier commit landed, without a search of the table.
class InDoubtRows {
public:
    static constexpr std::size_t k_default_limit = 10000;

    explicit InDoubtRows(std::size_t limit = k_default_limit)
        : m_limit(limit)
    {
    }

    // The key given to the message with this WhatsApp id in a commit that
    // may have landed; empty when there is none.
    std::string KeyFor(const std::string& whatsapp_id) const;
    // Records the key; beyond the limit the oldest record is forgotten.
    void Add(const std::string& whatsapp_id, const std::string& key);
    // The message is known to be stored: its record is no longer needed.
    void Settle(const std::string& whatsapp_id);
    std::size_t size() const { return m_rows.size(); }

private:
    struct Row {
        std::string key;
        std::uint64_t order;
    };
    std::size_t m_limit;
    std::uint64_t m_next = 0;
    std::unordered_map<std::string, Row> m_rows;
    std::map<std::uint64_t, std::string> m_by_age;
};
