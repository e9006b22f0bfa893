// Message rows whose commit failed without a clear outcome.
#include "relay/in_doubt_rows.h"

std::string InDoubtRows::KeyFor(const std::string& whatsapp_id) const
{
    auto it = m_rows.find(whatsapp_id);
    return it == m_rows.end() ? std::string() : it->second.key;
}

void InDoubtRows::Add(const std::string& whatsapp_id, const std::string& key)
{
    if (whatsapp_id.empty() || m_limit == 0)
        return;
    // Settling first means a repeated id replaces its record instead of leaving a stale age entry.
    Settle(whatsapp_id);
    // m_by_age is ordered by the counter, so begin() is the oldest: with limit 2 holding a then b,
    // adding c drops a.
    while (m_rows.size() >= m_limit) {
        auto oldest = m_by_age.begin();
        m_rows.erase(oldest->second);
        m_by_age.erase(oldest);
    }
    const std::uint64_t order = m_next++;
    m_rows.emplace(whatsapp_id, Row { key, order });
    m_by_age.emplace(order, whatsapp_id);
}

void InDoubtRows::Settle(const std::string& whatsapp_id)
{
    auto it = m_rows.find(whatsapp_id);
    if (it == m_rows.end())
        return;
    m_by_age.erase(it->second.order);
    m_rows.erase(it);
}
