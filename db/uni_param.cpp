// Setting a named parameter, converted to the type Firebird describes.
#include "db/uni_param.h"

#include "db/field_value.h"

// TUniParam always owns one Value, created here, and each setter changes that Value in place, so
// setting a parameter again replaces its earlier value and Clear makes it null. The setters store
// the value as it is given; no conversion to a column type happens in these methods.
TUniParam::TUniParam()
    : m_value(std::make_unique<uni_detail::Value>())
{
}
TUniParam::~TUniParam() noexcept = default;
TUniParam::TUniParam(TUniParam&&) noexcept = default;
TUniParam& TUniParam::operator=(TUniParam&&) noexcept = default;

void TUniParam::SetAsString(const std::string& value)
{
    m_value->set_text(value);
}

void TUniParam::SetAsSharedString(std::shared_ptr<const std::string> value)
{
    m_value->set_shared_text(std::move(value));
}

void TUniParam::SetAsInteger(int value)
{
    m_value->set_integer(value);
}

void TUniParam::SetAsLargeInt(int64_t value)
{
    m_value->set_integer(value);
}

void TUniParam::SetAsBoolean(bool value)
{
    m_value->set_boolean(value);
}

void TUniParam::SetAsDateTime(TDateTime value)
{
    m_value->set_date_time(value);
}

void TUniParam::Clear()
{
    m_value->set_null();
}
