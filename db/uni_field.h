// A column of a query's current row.
#pragma once

#include "db/date_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TUniQuery;

namespace uni_detail {
struct Access;
} // namespace uni_detail

// A column of the current row.
class TField {
public:
    TField(TUniQuery& query, size_t index);

    std::string FieldName() const;
    // Null reads as empty text, 0 or false.
    bool IsNull() const;
    std::string AsString() const;
    int AsInteger() const;
    int64_t AsLargeInt() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;

    // Assignments while the query is in edit or append state.
    void SetAsString(const std::string& value);
    // Text that outlives the post and that several rows share: held, not copied.
    void SetAsSharedString(std::shared_ptr<const std::string> value);
    void SetAsInteger(int value);
    void SetAsLargeInt(int64_t value);
    void SetAsBoolean(bool value);
    void SetAsDateTime(TDateTime value);
    void Clear();

private:
    friend struct uni_detail::Access;
    TUniQuery* m_query;
    size_t m_index;
};
