// A query's private state: parameters, statement and fetched rows.
#include "db/query_impl.h"

#include "db/uni_access.h"

namespace uni_detail {

void QueryImpl::parse(const std::string& text)
{
    // Parses only when the text changed; parameters whose names remain keep their TUniParam, names
    // new to the text start empty, and dropped names are removed.
    if (parsed && parsed_from == text)
        return;
    sql = parse_named_parameters(text);
    std::map<std::string, TUniParam> kept;
    for (const auto& name : sql.positions) {
        // A name that repeats in positions gets one entry.
        if (kept.count(name))
            continue;
        auto it = params.find(name);
        kept.emplace(name, it != params.end() ? std::move(it->second) : TUniParam());
    }
    params = std::move(kept);
    parsed_from = text;
    parsed = true;
    // A statement of another text is of no use.
    release_statement();
}

const Value& QueryImpl::value(size_t index) const
{
    static const Value null_value;
    // Outside Browse the edit row is read; past the last row, a shared null value.
    if (state != QueryState::Browse)
        return edit_row[index];
    if (position >= rows.size())
        return null_value;
    return rows[position][index];
}

void QueryImpl::assign(size_t index, Value v)
{
    if (state == QueryState::Browse)
        throw EDatabaseError("Field '" + columns[index].name
            + "' cannot be modified: the data set is not in edit or insert mode");
    edit_row[index] = std::move(v);
    assigned[index] = true;
}

void QueryImpl::release_statement() noexcept
{
    statement.reset();
    // Also leaves the connection's list, keeping bound set exactly while listed.
    if (bound)
        Access::of(*bound).queries.erase(self);
    bound = nullptr;
}

} // namespace uni_detail
