// Reading and setting a column of the current row.
#include "db/uni_field.h"

#include "db/uni_access.h"

using namespace uni_detail;

// TField is a light handle on one column of a query. It keeps only the owning query and a column
// index, and every call reaches the query's private state through Access. Typed reads go through
// read_field, which turns a conversion error into one naming the field, its SQL type and the
// wanted type. Each setter builds a fresh Value and passes it to QueryImpl::assign, which decides
// which row it lands in and whether the query's state allows it. The handle holds a raw pointer to
// its query, so it must not outlive that query.
TField::TField(TUniQuery& query, size_t index)
    : m_query(&query)
    , m_index(index)
{
}

std::string TField::FieldName() const
{
    return Access::of(*m_query).columns[m_index].name;
}

bool TField::IsNull() const
{
    return Access::of(*m_query).value(m_index).is_null();
}

namespace {

// A reading of the field whose failure names the field and both types.
template <class Read>
auto read_field(const TField& field, QueryImpl& qi, size_t index, const char* wanted, Read read)
{
    try {
        // Only EDatabaseError is rewrapped here; any other exception from the read passes through
        // unchanged.
        return read(qi.value(index));
    } catch (const EDatabaseError& e) {
        throw read_error(field.FieldName(), qi.columns[index], wanted, e.what());
    }
}

} // namespace

std::string TField::AsString() const
{
    return Access::of(*m_query).value(m_index).as_string();
}

int TField::AsInteger() const
{
    // Reads 64 bits first so that a value outside the 32-bit range is reported with its own number
    // instead of wrapping: 3000000000 is refused, not returned as a negative int.
    int64_t v = AsLargeInt();
    if (v < INT32_MIN || v > INT32_MAX)
        throw EDatabaseError(
            "Value of field '" + FieldName() + "' does not fit an integer: " + std::to_string(v));
    return static_cast<int>(v);
}

int64_t TField::AsLargeInt() const
{
    return read_field(*this, Access::of(*m_query), m_index, "an integer",
        [](const uni_detail::Value& v) { return v.as_large_int(); });
}

bool TField::AsBoolean() const
{
    return read_field(*this, Access::of(*m_query), m_index, "a Boolean",
        [](const uni_detail::Value& v) { return v.as_boolean(); });
}

TDateTime TField::AsDateTime() const
{
    return read_field(*this, Access::of(*m_query), m_index, "a date and time",
        [](const uni_detail::Value& v) { return v.as_date_time(); });
}

void TField::SetAsString(const std::string& value)
{
    uni_detail::Value v;
    v.set_text(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsSharedString(std::shared_ptr<const std::string> value)
{
    uni_detail::Value v;
    v.set_shared_text(std::move(value));
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsInteger(int value)
{
    // Widened to 64 bits, so integer and large-integer assignments store the same kind of Value.
    SetAsLargeInt(value);
}

void TField::SetAsLargeInt(int64_t value)
{
    uni_detail::Value v;
    v.set_integer(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsBoolean(bool value)
{
    uni_detail::Value v;
    v.set_boolean(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsDateTime(TDateTime value)
{
    uni_detail::Value v;
    v.set_date_time(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::Clear()
{
    Access::of(*m_query).assign(m_index, uni_detail::Value());
}
