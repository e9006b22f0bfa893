// Values converted to the type that a statement describes for a column or
// parameter, so that a CRM keeps whatever column types it was made with.
#pragma once

#include "db/field_value.h"

#include <string>

namespace uni_detail {

// A column or parameter as Firebird's metadata describes it.
struct SqlType {
    unsigned type = 0;
    int sub_type = 0;
    unsigned length = 0; // bytes
    int scale = 0;
    unsigned char_set = 0;
};

// As SQL writes it: "VARCHAR(20)", "SMALLINT", "BLOB SUB_TYPE TEXT", ...
std::string type_name(const SqlType& type);

// The value's kind and, when short, the value: "boolean True", "text 'abc'".
std::string describe_value(const Value& value);

// Whether convert_for knows the type; other types (arrays, the types of
// later Firebird versions) go to Firebird as the value's own type.
bool converts_to(const SqlType& type);

// `value` in the form `target` takes: a Boolean for BOOLEAN, an integer of
// the target's scale for SMALLINT, INTEGER, BIGINT and NUMERIC, a number for
// FLOAT and DOUBLE PRECISION, a date-time for TIMESTAMP, DATE and TIME, text
// for CHAR, VARCHAR and BLOB. Text that does not fit a CHAR or VARCHAR is
// refused, never cut. Throws EDatabaseError beginning with `what` ("Column
// 'ID'") and naming both types. Null stays null.
Value convert_for(const Value& value, const SqlType& target, const std::string& what);

// The error of a field of type `type` whose value cannot be read as `wanted`
// ("an integer"); `cause` is the reader's own text.
EDatabaseError read_error(
    const std::string& field, const SqlType& type, const std::string& wanted, const std::string& cause);

} // namespace uni_detail
