// A named parameter of a query.
#pragma once

#include "db/date_time.h"

#include <cstdint>
#include <memory>
#include <string>

namespace uni_detail {
class Value;
struct Access;
} // namespace uni_detail

class TUniParam {
public:
    TUniParam();
    ~TUniParam() noexcept;
    TUniParam(TUniParam&&) noexcept;
    TUniParam& operator=(TUniParam&&) noexcept;

    void SetAsString(const std::string& value);
    // Text that outlives the execution and that several rows share: held, not copied.
    void SetAsSharedString(std::shared_ptr<const std::string> value);
    void SetAsInteger(int value);
    void SetAsLargeInt(int64_t value);
    void SetAsBoolean(bool value);
    void SetAsDateTime(TDateTime value);
    void Clear();

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::Value> m_value;
};
