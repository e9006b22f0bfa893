// One value of a field or parameter, with the conversions the readers offer.
#pragma once

#include "db/uni.h"

#include <firebird/Interface.h>

#include <cstdint>
#include <memory>
#include <string>

namespace uni_detail {

class Value {
public:
    enum class Kind { Null, Text, Integer, Float, Boolean, DateTime };

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::Null; }

    void set_null() { *this = Value(); }
    void set_text(std::string v);
    // Large text that several rows share (a payload's body): held, not copied.
    void set_shared_text(std::shared_ptr<const std::string> v);
    // `scale`: the value is v * 10^scale (Firebird NUMERIC and DECIMAL).
    void set_integer(int64_t v, int scale = 0);
    void set_float(double v);
    void set_boolean(bool v);
    void set_date_time(TDateTime v);

    std::string as_string() const;
    int64_t as_large_int() const;
    bool as_boolean() const;
    TDateTime as_date_time() const;
    double as_float() const;

    const std::string& text() const { return m_shared ? *m_shared : m_text; }
    int64_t integer() const { return m_integer; }
    int scale() const { return m_scale; }

    bool operator==(const Value& other) const;

private:
    Kind m_kind = Kind::Null;
    std::string m_text;
    std::shared_ptr<const std::string> m_shared;
    int64_t m_integer = 0;
    int m_scale = 0;
    double m_float = 0;
    bool m_boolean = false;
};

// TDateTime counts days from 1899-12-30; Firebird counts days from 1858-11-17
// and time in units of 100 microseconds.
ISC_TIMESTAMP to_timestamp(TDateTime value);
TDateTime from_timestamp(ISC_DATE date, ISC_TIME time);
// "YYYY-MM-DD HH:MM:SS", with ".mmm" when the milliseconds are not zero.
std::string format_date_time(TDateTime value);
// Reads the format above, a date alone, or a time alone; false when it is none.
bool parse_date_time(const std::string& text, TDateTime& value);

} // namespace uni_detail
