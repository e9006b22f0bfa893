// JSON object of the library layer: paths with index variables, counts,
// string and integer reads, failed loads and hostile nesting.
#include "platform/ck/yrnckat.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// Runs fn on a thread with a small stack, so that deep recursion would show.
void run_with_stack(std::size_t stack_size, std::function<void()> fn)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      (*static_cast<std::function<void()>*>(arg))();
                      return nullptr;
                  },
                  &fn),
        0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// A webhook notification as the platform sends it, with a few extra members
// for the type rules of the reads.
constexpr const char* k_payload = R"({
  "object": "whatsapp_business_account",
  "entry": [
    {"id": "100", "changes": [
      {"field": "messages", "value": {
        "messaging_product": "whatsapp",
        "metadata": {"display_phone_number": "15550001111", "phone_number_id": "200"},
        "contacts": [{"profile": {"name": "J\u00f6rg \ud83d\ude00"}, "wa_id": "31612345678"}],
        "messages": [
          {"from": "31612345678", "id": "wamid.A", "timestamp": "1735732800", "type": "text",
           "text": {"body": "Hi \"there\"\n\\/"}},
          {"from": "31612345678", "id": "wamid.B", "timestamp": 1735732801, "type": "image",
           "image": {"mime_type": "image/jpeg", "caption": "Caf\u00e9"}}
        ]}}
    ]},
    {"id": "101", "changes": [
      {"field": "messages", "value": {"statuses": [
        {"id": "wamid.S1", "status": "sent"},
        {"id": "wamid.S2", "status": "read"}]}},
      {"field": "messages", "value": {}}
    ]}
  ],
  "types": {"int": 42, "neg": -7, "frac": 1.5, "whole": 2.0, "big": 1e300, "huge": 18446744073709551615,
            "yes": true, "no": false, "nothing": null, "object": {}, "empty": [],
            "digits": "0", "minus": "-5", "plus": "+5", "blank": " 5", "hex": "0x10", "word": "abc",
            "text": "", "over": "99999999999", "overnum": 99999999999}
})";

class JsonTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CkJsonObject_Load(json.get(), k_payload)); }
    void set(int i, int j, int k)
    {
        CkJsonObject_putI(json.get(), i);
        CkJsonObject_putJ(json.get(), j);
        CkJsonObject_putK(json.get(), k);
    }
    std::optional<std::string> string_of(const char* path)
    {
        const char* text = CkJsonObject__stringOf(json.get(), path);
        EXPECT_EQ(CkJsonObject_getLastMethodSuccess(json.get()), text != nullptr) << path;
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }

    CkJsonObjectPtr json { CkJsonObject_Create() };
};

TEST_F(JsonTest, StringReadsFollowPathsAndIndexVariables)
{
    struct Case {
        int i, j, k;
        const char* path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { 0, 0, 0, "entry[i].changes[j].value.metadata.display_phone_number", "15550001111" },
        { 0, 0, 0, "entry[i].changes[j].value.contacts[k].profile.name", "J\xC3\xB6rg \xF0\x9F\x98\x80" },
        { 0, 0, 0, "entry[i].changes[j].value.messages[k].text.body", "Hi \"there\"\n\\/" },
        { 0, 0, 1, "entry[i].changes[j].value.messages[k].image.caption", "Caf\xC3\xA9" },
        { 1, 0, 1, "entry[i].changes[j].value.statuses[k].status", "read" },
        { 9, 9, 9, "entry[1].changes[0].value.statuses[0].id", "wamid.S1" },
        { 0, 0, 0, "object", "whatsapp_business_account" },
        // Absent members and out-of-range elements.
        { 0, 0, 0, "entry[i].changes[j].value.messages[k].context.id", std::nullopt },
        { 0, 0, 2, "entry[i].changes[j].value.messages[k].id", std::nullopt },
        { 2, 0, 0, "entry[i].id", std::nullopt },
        { -1, 0, 0, "entry[i].id", std::nullopt },
        { 1, 1, 0, "entry[i].changes[j].value.statuses[k].id", std::nullopt },
        // A wrong type on the way.
        { 0, 0, 0, "entry.id", std::nullopt },
        { 0, 0, 0, "object[0]", std::nullopt },
        { 0, 0, 0, "object.name", std::nullopt },
        // Malformed paths.
        { 0, 0, 0, "", std::nullopt },
        { 0, 0, 0, "entry[", std::nullopt },
        { 0, 0, 0, "entry[x].id", std::nullopt },
        { 0, 0, 0, "entry[-1].id", std::nullopt },
        { 0, 0, 0, "entry[0]..id", std::nullopt },
        { 0, 0, 0, ".object", std::nullopt },
        { 0, 0, 0, "object.", std::nullopt },
        { 0, 0, 0, "entry]0[.id", std::nullopt },
    };
    for (const Case& c : cases) {
        set(c.i, c.j, c.k);
        EXPECT_EQ(string_of(c.path), c.expected) << c.path << " i=" << c.i << " j=" << c.j << " k=" << c.k;
    }
}

TEST_F(JsonTest, StringReadsOfOtherTypes)
{
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { "types.int", "42" },
        { "types.neg", "-7" },
        { "types.frac", "1.5" },
        { "types.whole", "2" },
        { "types.big", "1e+300" },
        { "types.huge", "18446744073709551615" },
        { "types.yes", "true" },
        { "types.no", "false" },
        { "types.text", "" },
        { "types.nothing", std::nullopt },
        { "types.object", std::nullopt },
        { "types.empty", std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(string_of(c.path), c.expected) << c.path;
    }
}

TEST_F(JsonTest, ArraySizes)
{
    struct Case {
        int i, j;
        const char* path;
        int expected;
    };
    const Case cases[] = {
        { 0, 0, "entry", 2 },
        { 1, 0, "entry[i].changes", 2 },
        { 0, 0, "entry[i].changes[j].value.messages", 2 },
        { 1, 0, "entry[i].changes[j].value.statuses", 2 },
        { 0, 0, "entry[i].changes[j].value.statuses", -1 },
        { 1, 1, "entry[i].changes[j].value.messages", -1 },
        { 0, 0, "types.empty", 0 },
        { 0, 0, "object", -1 },
        { 0, 0, "types.object", -1 },
        { 0, 0, "", -1 },
    };
    for (const Case& c : cases) {
        CkJsonObject_putI(json.get(), c.i);
        CkJsonObject_putJ(json.get(), c.j);
        EXPECT_EQ(CkJsonObject_SizeOfArray(json.get(), c.path), c.expected) << c.path;
        EXPECT_EQ(CkJsonObject_getLastMethodSuccess(json.get()), c.expected >= 0) << c.path;
    }
}

TEST_F(JsonTest, IntegerReads)
{
    struct Case {
        const char* path;
        std::optional<int> expected;
    };
    const Case cases[] = {
        { "entry[0].changes[0].value.messages[0].timestamp", 1735732800 },
        { "entry[0].changes[0].value.messages[1].timestamp", 1735732801 },
        { "types.int", 42 },
        { "types.neg", -7 },
        { "types.whole", 2 },
        { "types.digits", 0 },
        { "types.minus", -5 },
        { "types.frac", std::nullopt },
        { "types.big", std::nullopt },
        { "types.huge", std::nullopt },
        { "types.overnum", std::nullopt },
        { "types.over", std::nullopt },
        { "types.plus", std::nullopt },
        { "types.blank", std::nullopt },
        { "types.hex", std::nullopt },
        { "types.word", std::nullopt },
        { "types.text", std::nullopt },
        { "types.yes", std::nullopt },
        { "types.nothing", std::nullopt },
        { "types.object", std::nullopt },
        { "types.absent", std::nullopt },
    };
    for (const Case& c : cases) {
        const int value = CkJsonObject_IntOf(json.get(), c.path);
        EXPECT_EQ(CkJsonObject_getLastMethodSuccess(json.get()), c.expected.has_value()) << c.path;
        EXPECT_EQ(value, c.expected.value_or(0)) << c.path;
    }
}

TEST(JsonLoadTest, FailedLoadLeavesNothingToRead)
{
    const char* const bad_documents[] = {
        "",
        "   ",
        "not json",
        "{",
        R"({"a": 1} trailing)",
        R"({"a": [1, 2})",
        "[1, 2]",
        "5",
        "\"text\"",
        "null",
        R"({"a": "\xff"})",
        R"({"a": 01})",
    };
    for (const char* bad : bad_documents) {
        const CkJsonObjectPtr json(CkJsonObject_Create());
        ASSERT_TRUE(CkJsonObject_Load(json.get(), R"({"entry": [{"id": "x"}], "a": "y"})"));
        EXPECT_FALSE(CkJsonObject_Load(json.get(), bad)) << bad;
        EXPECT_FALSE(CkJsonObject_getLastMethodSuccess(json.get()));
        EXPECT_EQ(CkJsonObject_SizeOfArray(json.get(), "entry"), -1) << bad;
        EXPECT_EQ(CkJsonObject__stringOf(json.get(), "a"), nullptr) << bad;
        EXPECT_EQ(CkJsonObject__stringOf(json.get(), "entry[0].id"), nullptr) << bad;
    }
    const CkJsonObjectPtr json(CkJsonObject_Create());
    EXPECT_FALSE(CkJsonObject_Load(json.get(), nullptr));
    EXPECT_EQ(CkJsonObject_SizeOfArray(json.get(), "entry"), -1);
}

TEST(JsonLoadTest, FailedLoadSaysWhyAndWhere)
{
    const struct {
        const char* document;
        const char* error;
    } cases[] = {
        { R"({"a": 1,})", "syntax error at offset 8" },
        { R"({"a": 1} x)", "extra data at offset 9" },
        { R"({"a": )", "incomplete JSON at offset 6" },
        { R"({"a": [[[[[[1]]]]]]})", nullptr }, // within the bound
        { "[1, 2]", "the document is not an object" },
    };
    const CkJsonObjectPtr json(CkJsonObject_Create());
    for (const auto& c : cases) {
        EXPECT_EQ(CkJsonObject_Load(json.get(), c.document), c.error == nullptr) << c.document;
        EXPECT_STREQ(CkJsonObject__lastErrorText(json.get()), c.error ? c.error : "") << c.document;
    }
    const std::string deep = R"({"a":)" + std::string(1001, '[') + std::string(1001, ']') + "}";
    EXPECT_FALSE(CkJsonObject_Load(json.get(), deep.c_str()));
    EXPECT_STREQ(CkJsonObject__lastErrorText(json.get()), "too deep at offset 1004");
    EXPECT_EQ(CkJsonObject__lastErrorText(nullptr), nullptr);
}

// The reader refuses a surrogate escape without its other half; a chat text
// may hold one, and the message is read with U+FFFD in its place.
TEST(JsonLoadTest, LoneSurrogateEscapesReadAsReplacementCharacters)
{
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        const char* text;
        std::string read;
    } cases[] = {
        { R"(a\ud800b)", "a" + fffd + "b" },
        { R"(a\uDC00)", "a" + fffd },
        { R"(\ud83d\ude00)", "\xf0\x9f\x98\x80" }, // a pair stays a pair
        { R"(\ud83d\ud83d\ude00)", fffd + "\xf0\x9f\x98\x80" },
        { R"(\ude00\ud83d)", fffd + fffd },
        { R"(\ud800\u0041)", fffd + "A" },
        { R"(\\ud800)", "\\ud800" }, // an escaped backslash, then text
        { R"(\u00e9\n)", "\xc3\xa9\n" },
    };
    const CkJsonObjectPtr json(CkJsonObject_Create());
    for (const auto& c : cases) {
        const std::string document = std::string(R"({"k\ud800": "x", "t": ")") + c.text + "\"}";
        ASSERT_TRUE(CkJsonObject_Load(json.get(), document.c_str())) << c.text;
        const char* read = CkJsonObject__stringOf(json.get(), "t");
        ASSERT_NE(read, nullptr) << c.text;
        EXPECT_EQ(read, c.read) << c.text;
    }
}

TEST(JsonTypeTest, TypeOfEachKindOfValue)
{
    const CkJsonObjectPtr json(CkJsonObject_Create());
    ASSERT_TRUE(CkJsonObject_Load(json.get(),
        R"({"s": "x", "i": 1, "u": 18446744073709551615, "d": 1.5, "o": {}, "a": [1], "b": false, "n": null})"));
    const struct {
        const char* path;
        int type;
    } cases[] = {
        { "s", k_json_type_string },
        { "i", k_json_type_number },
        { "u", k_json_type_number },
        { "d", k_json_type_number },
        { "o", k_json_type_object },
        { "a", k_json_type_array },
        { "a[0]", k_json_type_number },
        { "b", k_json_type_bool },
        { "n", k_json_type_null },
        { "absent", -1 },
        { "a[1]", -1 },
        { "s.deeper", -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CkJsonObject_JsonTypeOf(json.get(), c.path), c.type) << c.path;
    EXPECT_EQ(CkJsonObject_JsonTypeOf(nullptr, "s"), -1);
}

TEST(JsonLoadTest, ReadsBeforeAnyLoadAndNullHandlesFindNothing)
{
    const CkJsonObjectPtr json(CkJsonObject_Create());
    EXPECT_EQ(CkJsonObject_SizeOfArray(json.get(), "entry"), -1);
    EXPECT_EQ(CkJsonObject__stringOf(json.get(), "entry"), nullptr);
    EXPECT_EQ(CkJsonObject_IntOf(json.get(), "entry"), 0);

    EXPECT_FALSE(CkJsonObject_Load(nullptr, "{}"));
    EXPECT_EQ(CkJsonObject_SizeOfArray(nullptr, "entry"), -1);
    EXPECT_EQ(CkJsonObject__stringOf(nullptr, "entry"), nullptr);
    EXPECT_EQ(CkJsonObject_IntOf(nullptr, "entry"), 0);
    EXPECT_FALSE(CkJsonObject_getLastMethodSuccess(nullptr));
    CkJsonObject_putI(nullptr, 1);
    CkJsonObject_Dispose(nullptr);
}

TEST(JsonLoadTest, DeepNestingFailsWithoutExhaustingTheStack)
{
    // 512 KB of stack: a sixteenth of a default thread's.
    constexpr std::size_t k_levels = 100000;
    const std::string arrays = R"({"a":)" + std::string(k_levels, '[') + std::string(k_levels, ']') + "}";
    std::string objects = "{";
    for (std::size_t n = 0; n < k_levels; ++n) {
        objects += R"("a":{)";
    }
    objects += std::string(k_levels + 1, '}');
    std::string within_bound = R"({"a":)" + std::string(990, '[') + "1" + std::string(990, ']') + "}";

    bool arrays_loaded = true;
    bool objects_loaded = true;
    bool bounded_loaded = false;
    int bounded_size = 0;
    run_with_stack(512 * 1024, [&] {
        const CkJsonObjectPtr json(CkJsonObject_Create());
        arrays_loaded = CkJsonObject_Load(json.get(), arrays.c_str());
        objects_loaded = CkJsonObject_Load(json.get(), objects.c_str());
        bounded_loaded = CkJsonObject_Load(json.get(), within_bound.c_str());
        bounded_size = CkJsonObject_SizeOfArray(json.get(), "a[0][0][0]");
    });
    EXPECT_FALSE(arrays_loaded);
    EXPECT_FALSE(objects_loaded);
    EXPECT_TRUE(bounded_loaded);
    EXPECT_EQ(bounded_size, 1);
}

TEST(JsonLoadTest, LargePayloadLoadsWhole)
{
    // About 3 MB: the largest bodies the platform sends.
    constexpr int k_messages = 20000;
    std::string body = R"({"entry":[{"changes":[{"value":{"messages":[)";
    for (int n = 0; n < k_messages; ++n) {
        body += (n != 0 ? "," : "");
        body += R"({"from":"31612345678","id":"wamid.)" + std::to_string(n)
            + R"(","timestamp":"1735732800","type":"text","text":{"body":")" + std::string(100, 'x')
            + R"("}})";
    }
    body += "]}}]}]}";
    ASSERT_GT(body.size(), 2'500'000U);
    const CkJsonObjectPtr json(CkJsonObject_Create());
    ASSERT_TRUE(CkJsonObject_Load(json.get(), body.c_str()));
    EXPECT_EQ(CkJsonObject_SizeOfArray(json.get(), "entry[0].changes[0].value.messages"), k_messages);
    CkJsonObject_putK(json.get(), k_messages - 1);
    EXPECT_STREQ(CkJsonObject__stringOf(json.get(), "entry[0].changes[0].value.messages[k].id"),
        ("wamid." + std::to_string(k_messages - 1)).c_str());
}

} // namespace
