// JSON object of the library layer, over Boost.JSON.
#include "platform/ck/yrnckat.h"

#include "platform/ck/ck_path.h"

#include <boost/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace bjson = boost::json;

// Webhook payloads nest a handful of levels; the bound keeps a hostile body
// from running the parser's recursion deep into the connection thread's stack.
constexpr std::size_t k_max_json_depth = 1000;

// Parsed state behind an HCkJsonObject handle. Path lookups read root, and the index variables set
// through putI, putJ and putK are resolved at each lookup, not when the document is loaded.
struct CkJsonObjectImpl {
    // The document lives in a monotonic arena referenced without ownership, so
    // Boost.JSON frees it in one go instead of walking it recursively.
    // Declared before the root, so that the root goes first.
    std::optional<bjson::monotonic_resource> arena;
    // Engaged only after a Load whose text parsed and was an object; every lookup finds nothing
    // while it is empty.
    std::optional<bjson::value> root;
    ck::IndexVariables indexes;
    // Backing store for the pointer __stringOf returns, which stays valid until the next
    // __stringOf call or Dispose.
    std::string last_text;
    std::string last_error;
    // Set by Load, SizeOfArray, __stringOf and IntOf, and read through getLastMethodSuccess.
    bool last_success = false;

    // The root's storage lives in the arena, so the root must be released before the arena is
    // destroyed.
    void clear() noexcept
    {
        root.reset();
        arena.reset();
    }
};

namespace {

// Resolves a path against the loaded object step by step. It returns nullptr when nothing is
// loaded, when the path is malformed, when a step meets the wrong kind of value, or when a member
// or element is missing. An empty path yields no steps and so returns the root itself.
const bjson::value* find_value(const CkJsonObjectImpl& obj, const char* path)
{
    if (!obj.root || path == nullptr) {
        return nullptr;
    }
    const std::optional<std::vector<ck::PathStep>> steps = ck::parse_json_path(path, obj.indexes);
    if (!steps) {
        return nullptr;
    }
    const bjson::value* current = &*obj.root;
    for (const ck::PathStep& step : *steps) {
        if (step.is_index) {
            const bjson::array* array = current->if_array();
            // A negative index can only come from i, j or k, because literal indexes are parsed as
            // non-negative.
            if (array == nullptr || step.index < 0 || static_cast<std::size_t>(step.index) >= array->size()) {
                return nullptr;
            }
            current = &(*array)[static_cast<std::size_t>(step.index)];
        } else {
            const bjson::object* object = current->if_object();
            if (object == nullptr) {
                return nullptr;
            }
            const auto it = object->find(step.name);
            if (it == object->end()) {
                return nullptr;
            }
            current = &it->value();
        }
    }
    return current;
}

// Reads the four hexadecimal digits starting at `at` as a UTF-16 unit, so "D800" gives 0xD800. It
// returns nullopt when fewer than four characters remain or when any of them is not a hex digit.
std::optional<std::uint16_t> hex_unit(std::string_view json, std::size_t at)
{
    if (at + 4 > json.size())
        return std::nullopt;
    std::uint16_t unit = 0;
    const auto [ptr, ec] = std::from_chars(json.data() + at, json.data() + at + 4, unit, 16);
    if (ec != std::errc() || ptr != json.data() + at + 4)
        return std::nullopt;
    return unit;
}

bool high_surrogate(std::uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool low_surrogate(std::uint16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The text with each surrogate escape that lacks its other half replaced by
// "\uFFFD", or nothing when it has none. The reader refuses such an escape,
// and one bad character in a chat text must not cost the whole message. The
// replacement has the same length, so the reader's offsets stay those of the
// text as sent.
std::optional<std::string> mend_lone_surrogates(std::string_view json)
{
    std::optional<std::string> mended;
    // Each pass starts at a backslash. The increments below always move past the whole escape, so
    // the second backslash of an escaped backslash is never read as the start of an escape.
    for (std::size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
        if (at + 1 >= json.size() || json[at + 1] != 'u') {
            at += 2; // an escape of one character, the backslash's own included
            continue;
        }
        const auto unit = hex_unit(json, at + 2);
        if (!unit || (!high_surrogate(*unit) && !low_surrogate(*unit))) {
            at += 2;
            continue;
        }
        if (high_surrogate(*unit) && json.substr(at + 6, 2) == "\\u") {
            const auto next = hex_unit(json, at + 8);
            if (next && low_surrogate(*next)) {
                at += 12;
                continue;
            }
        }
        // The copy is made only at the first lone surrogate, so a text without one is parsed from
        // the caller's buffer unchanged. Later checks still read json, which the same-length
        // replacements keep aligned with the copy.
        if (!mended)
            mended.emplace(json);
        mended->replace(at, 6, "\\uFFFD");
        at += 6;
    }
    return mended;
}

std::optional<int> int_from_text(std::string_view text)
{
    // from_chars takes a '-' but no '+', no blanks and no other base: the
    // decimal digits the platform sends for its numbers-as-text.
    int value = 0;
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Converts a number, or a string of decimal digits, to int when it fits exactly. For example, 42,
// 42.0 and "42" give 42, while 42.5, 3000000000 and true give nullopt.
std::optional<int> int_from_value(const bjson::value& v)
{
    constexpr auto k_min = std::numeric_limits<int>::min();
    constexpr auto k_max = std::numeric_limits<int>::max();
    switch (v.kind()) {
    case bjson::kind::int64:
        if (v.get_int64() >= k_min && v.get_int64() <= k_max) {
            return static_cast<int>(v.get_int64());
        }
        return std::nullopt;
    case bjson::kind::uint64:
        if (v.get_uint64() <= static_cast<std::uint64_t>(k_max)) {
            return static_cast<int>(v.get_uint64());
        }
        return std::nullopt;
    case bjson::kind::double_: {
        const double d = v.get_double();
        // The range test comes first, so the cast to int is only made on values an int can hold.
        // The round trip then rejects any fraction.
        if (d >= k_min && d <= k_max && static_cast<double>(static_cast<int>(d)) == d) {
            return static_cast<int>(d);
        }
        return std::nullopt;
    }
    case bjson::kind::string:
        return int_from_text(v.get_string());
    default:
        return std::nullopt;
    }
}

} // namespace

HCkJsonObject CkJsonObject_Create()
{
    return new CkJsonObjectImpl();
}

// Replaces any earlier document. On failure the object is left empty, and last_error says why,
// with the offset the parser reached.
bool CkJsonObject_Load(HCkJsonObject obj, const char* json)
{
    if (obj == nullptr) {
        return false;
    }
    obj->clear();
    obj->last_success = false;
    if (json == nullptr) {
        obj->last_error = "no document";
        return false;
    }
    obj->arena.emplace();
    bjson::parse_options options;
    options.max_depth = k_max_json_depth;
    const std::optional<std::string> mended = mend_lone_surrogates(json);
    const std::string_view text = mended ? std::string_view(*mended) : std::string_view(json);
    {
        bjson::stream_parser parser({}, options);
        parser.reset(bjson::storage_ptr(&*obj->arena));
        bjson::error_code ec;
        // write reports how many characters it consumed; on a syntax error that count becomes the
        // offset in last_error, as in "... at offset 17". finish then catches text that is merely
        // incomplete.
        const std::size_t read = parser.write(text.data(), text.size(), ec);
        if (!ec) {
            parser.finish(ec);
        }
        if (ec) {
            obj->last_error = ec.message() + " at offset " + std::to_string(read);
        } else {
            bjson::value parsed = parser.release();
            // A top-level array, string or number parses but is refused, because paths are
            // resolved from an object root.
            if (parsed.is_object()) {
                obj->root.emplace(std::move(parsed));
            } else {
                obj->last_error = "the document is not an object";
            }
        }
    }
    if (!obj->root) {
        obj->clear();
        return false;
    }
    obj->last_error.clear();
    obj->last_success = true;
    return true;
}

const char* CkJsonObject__lastErrorText(HCkJsonObject obj)
{
    return obj != nullptr ? obj->last_error.c_str() : nullptr;
}

// Returns the type code of the value at path: 1 for a string, 2 for any number, 3 for an object, 4
// for an array, 5 for a bool and 6 for null. It returns -1 when the path finds nothing.
int CkJsonObject_JsonTypeOf(HCkJsonObject obj, const char* path)
{
    if (obj == nullptr) {
        return -1;
    }
    const bjson::value* v = find_value(*obj, path);
    if (v == nullptr) {
        return -1;
    }
    switch (v->kind()) {
    case bjson::kind::string:
        return 1;
    case bjson::kind::int64:
    case bjson::kind::uint64:
    case bjson::kind::double_:
        return 2;
    case bjson::kind::object:
        return 3;
    case bjson::kind::array:
        return 4;
    case bjson::kind::bool_:
        return 5;
    default:
        return 6;
    }
}

int CkJsonObject_SizeOfArray(HCkJsonObject obj, const char* path)
{
    if (obj == nullptr) {
        return -1;
    }
    const bjson::value* v = find_value(*obj, path);
    const bjson::array* array = v != nullptr ? v->if_array() : nullptr;
    obj->last_success = array != nullptr;
    if (array == nullptr) {
        return -1;
    }
    // Clamped so that a size above INT_MAX cannot wrap to a negative count.
    return array->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
        ? std::numeric_limits<int>::max()
        : static_cast<int>(array->size());
}

// Returns the scalar at path as text: strings as they are, numbers in decimal, and booleans as
// true or false. It returns nullptr for null, objects, arrays or a missing value.
const char* CkJsonObject__stringOf(HCkJsonObject obj, const char* path)
{
    if (obj == nullptr) {
        return nullptr;
    }
    obj->last_success = false;
    const bjson::value* v = find_value(*obj, path);
    if (v == nullptr) {
        return nullptr;
    }
    switch (v->kind()) {
    case bjson::kind::string:
        obj->last_text.assign(v->get_string().data(), v->get_string().size());
        break;
    case bjson::kind::int64:
        obj->last_text = std::to_string(v->get_int64());
        break;
    case bjson::kind::uint64:
        obj->last_text = std::to_string(v->get_uint64());
        break;
    case bjson::kind::double_: {
        char buffer[32];
        // to_chars without a format gives the shortest text that reads back to the same double, so
        // 0.1 stays "0.1". 32 characters hold any double written this way.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, v->get_double());
        obj->last_text.assign(buffer, result.ptr);
        break;
    }
    case bjson::kind::bool_:
        obj->last_text = v->get_bool() ? "true" : "false";
        break;
    default:
        return nullptr;
    }
    obj->last_success = true;
    return obj->last_text.c_str();
}

// Returns 0 both for a real zero and for failure, so callers must check getLastMethodSuccess to
// tell them apart.
int CkJsonObject_IntOf(HCkJsonObject obj, const char* path)
{
    if (obj == nullptr) {
        return 0;
    }
    const bjson::value* v = find_value(*obj, path);
    const std::optional<int> value = v != nullptr ? int_from_value(*v) : std::nullopt;
    obj->last_success = value.has_value();
    return value.value_or(0);
}

bool CkJsonObject_getLastMethodSuccess(HCkJsonObject obj)
{
    return obj != nullptr && obj->last_success;
}

// Takes effect at the next path lookup: after putI(3), "a[i]" reads a[3].
void CkJsonObject_putI(HCkJsonObject obj, int value)
{
    if (obj != nullptr) {
        obj->indexes.i = value;
    }
}

void CkJsonObject_putJ(HCkJsonObject obj, int value)
{
    if (obj != nullptr) {
        obj->indexes.j = value;
    }
}

void CkJsonObject_putK(HCkJsonObject obj, int value)
{
    if (obj != nullptr) {
        obj->indexes.k = value;
    }
}

void CkJsonObject_Dispose(HCkJsonObject obj)
{
    delete obj;
}
