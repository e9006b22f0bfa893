// The writer and reader of the ACME messages: wire form, reading rules, failures.
#include "acme/acme_messages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

namespace {

// The form is program-wide and only ever switches once, so the null case
// runs in a child process that has not switched it: a fresh run of this
// program, since a forked child would inherit the switch of the tests that
// ran before in this one.
int EmptyTextBeforeAndAfterTheSwitch()
{
    const TKIDProtection header { "https://a/b", "RS256", "", "" };
    const bool before = toJSON(header) == R"({"url":"https://a/b","alg":"RS256","kid":null,"nonce":null})";
    acme_json::SetEmptyTextToString();
    const bool after = toJSON(header) == R"({"url":"https://a/b","alg":"RS256","kid":"","nonce":""})";
    return before && after && acme_json::EmptyTextIsString() ? 0 : 1;
}

TEST(AcmeJsonWriter, EmptyTextIsNullUntilTheFirstSignedRequestThenStaysString)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(EmptyTextBeforeAndAfterTheSwitch()), ::testing::ExitedWithCode(0), "");
}

class AcmeJson : public ::testing::Test {
protected:
    void SetUp() override { acme_json::SetEmptyTextToString(); }
};

TEST_F(AcmeJson, WriterCases)
{
    TACMENewAccount no_contact;
    no_contact.termsOfServiceAgreed = true;
    TACMENewAccount one_contact { { "mailto:a@b.example" }, true };
    TACMENewOrder order { { { "dns", "relay.example" }, { "dns", "www.relay.example" } } };
    TJOSERequest post_as_get { "eyJ1cmwiOiJ4In0", "", "c2ln" };
    TJKSProtection jwk { "https://x/acme/new-acct", "RS256", { "AQAB", "RSA", "n-_" }, "nonce1" };
    TACMERevoke revoke { "MIIB", 0 };
    TACMERevoke negative { "", -5 };
    TACMEHttpChallenge text { "http-01", "tab\there \"quoted\" back\\slash line\nfeed\rcr é€ \x01" };

    struct Case {
        std::string written;
        std::string expected;
    } cases[] = {
        { toJSON(no_contact), R"({"contact":[],"termsOfServiceAgreed":true})" },
        { toJSON(one_contact), R"({"contact":["mailto:a@b.example"],"termsOfServiceAgreed":true})" },
        { toJSON(order),
            R"({"identifiers":[{"type":"dns","value":"relay.example"},{"type":"dns","value":"www.relay.example"}]})" },
        { toJSON(post_as_get), R"({"protected":"eyJ1cmwiOiJ4In0","payload":"","signature":"c2ln"})" },
        { toJSON(jwk),
            R"({"url":"https://x/acme/new-acct","alg":"RS256","jwk":{"e":"AQAB","kty":"RSA","n":"n-_"},"nonce":"nonce1"})" },
        { toJSON(revoke), R"({"certificate":"MIIB","reason":0})" },
        { toJSON(negative), R"({"certificate":"","reason":-5})" },
        { toJSON(text),
            "{\"type\":\"http-01\",\"keyAuthorization\":\"tab\\there \\\"quoted\\\" back\\\\slash "
            "line\\nfeed\\rcr é€ "
            "\x01\"}" },
        { toJSON(std::vector<UTF8String> {}), "[]" },
        { toJSON(std::vector<AnsiString> { "a", "b" }), R"(["a","b"])" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.written, c.expected);
}

TEST_F(AcmeJson, TextRoundTripsThroughWriterAndReader)
{
    const std::string text = "tab\there \"quoted\" back\\slash\r\n é";
    TACMEHttpChallenge written { "http-01", text };
    TACMEHttpChallenge read;
    fromJSON(toJSON(written), read);
    EXPECT_EQ(read.type, "http-01");
    EXPECT_EQ(read.keyAuthorization, text);
}

TEST_F(AcmeJson, ReaderMatchesNamesWithoutCaseAndSkipsUnknownMembers)
{
    TACMEAuthorization authz;
    fromJSON(R"( {
        "IDENTIFIER": {"type": "dns", "value": "relay.example"},
        "unknown": {"a": [1, [2, {"b": [true, null, "x"]}], {}], "c": {"d": {"e": []}}},
        "Status": "pending",
        "challenges": [
            {"type": "http-01", "status": "invalid", "url": "https://x/c/1", "token": "tok",
             "error": {"type": "urn:x", "detail": "bad", "status": 403},
             "validationRecord": [{"url": "http://relay.example/.well-known/acme-challenge/tok", "hostname": "relay.example", "port": "80"}]},
            {"type": "dns-01", "status": "pending", "extra": [[[]]]}
        ],
        "wildcard": false,
        "after": "ignored"
    } )",
        authz);
    EXPECT_EQ(authz.identifier.value, "relay.example");
    EXPECT_EQ(authz.status, "pending");
    ASSERT_EQ(authz.challenges.size(), 2u);
    const TACMEChallenge& c = authz.challenges[0];
    EXPECT_EQ(c.error.detail, "bad");
    EXPECT_EQ(c.error.status, 403);
    ASSERT_EQ(c.ValidationRecord.size(), 1u);
    EXPECT_EQ(c.ValidationRecord[0].url, "http://relay.example/.well-known/acme-challenge/tok");
    EXPECT_EQ(authz.challenges[1].type, "dns-01");
    EXPECT_FALSE(authz.wildcard);
}

TEST_F(AcmeJson, ALaterDuplicateMemberOverwrites)
{
    TACMEOrderInfo order;
    fromJSON(R"({"STATUS":"ready","status":"valid","Type":"t"})", order);
    EXPECT_EQ(order.status, "valid");
    EXPECT_EQ(order.type, "t");
}

TEST_F(AcmeJson, TextMembersTakeLiteralsAndNumbersAsWritten)
{
    struct Case {
        const char* json;
        const char* detail;
    } cases[] = {
        { R"({"detail":"a\nb\rc\td\be\ff\/g\"h\\i"})", "a\nb\rc\td\be\ff/g\"h\\i" },
        { R"({"detail":"\u00e9\u20ac"})", "é€" },
        { R"({"detail":null})", "" },
        { R"({"detail":true})", "1" },
        { R"({"detail":false})", "0" },
        { R"({"detail":400})", "400" },
        { R"({"detail":-1.50e+3})", "-1.50e+3" },
        { R"({"detail":12345678901234567890123})", "12345678901234567890123" },
        { R"({"detail":[1,{"a":2}]})", "" },
        { R"({"detail":{"a":[2]}})", "" },
    };
    for (const Case& c : cases) {
        TACMEOrderInfo order;
        fromJSON(c.json, order);
        EXPECT_EQ(order.detail, c.detail) << c.json;
    }
}

TEST_F(AcmeJson, AnsiMembersLoseWhatTheCodePageLacksUnicodeMembersKeepIt)
{
    const char* json = R"({"detail":"é€ 漢 😀"})";
    TACMEOrderInfo ansi; // AnsiString detail
    fromJSON(json, ansi);
    EXPECT_EQ(ansi.detail, "é€ ? ?");
    TACMEForbidden unicode; // string detail
    fromJSON(json, unicode);
    EXPECT_EQ(unicode.detail, "é€ 漢 😀");
}

TEST_F(AcmeJson, ProblemDocumentFillsTheOrder)
{
    TACMEOrderInfo order;
    fromJSON(
        R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no such order","status":404})", order);
    EXPECT_EQ(order.type, "urn:ietf:params:acme:error:malformed");
    EXPECT_EQ(order.detail, "no such order");
    EXPECT_EQ(order.status, "404");
}

TEST_F(AcmeJson, IntegersAndBooleans)
{
    struct Case {
        const char* value;
        bool fails;
        std::int32_t status;
    } integers[] = {
        { "7", false, 7 },
        { "-7", false, -7 },
        { "\"42\"", false, 42 },
        { "\"\"", false, 0 },
        { "1.0", false, 1 },
        { "2e2", false, 200 },
        { "2E2", true, 0 },
        { "1.5", true, 0 },
        { "\"x\"", true, 0 },
        { "true", true, 0 },
        { "null", true, 0 },
        { "[]", true, 0 },
        { "3000000000", true, 0 },
    };
    for (const Case& c : integers) {
        TChallengeError error;
        const std::string json = std::string(R"({"status":)") + c.value + "}";
        if (c.fails) {
            EXPECT_THROW(fromJSON(json, error), EJSONError) << json;
        } else {
            fromJSON(json, error);
            EXPECT_EQ(error.status, c.status) << json;
        }
    }
    struct BoolCase {
        const char* value;
        bool fails;
        bool wildcard;
    } booleans[] = {
        { "true", false, true },
        { "false", false, false },
        { "null", false, false },
        { "\"true\"", false, true },
        { "\"false\"", false, false },
        { "1", false, true },
        { "0", false, false },
        { "\"2\"", false, true },
        { "\"yes\"", true, false },
        { "{}", true, false },
    };
    for (const BoolCase& c : booleans) {
        TACMEAuthorization authz;
        const std::string json = std::string(R"({"wildcard":)") + c.value + "}";
        if (c.fails) {
            EXPECT_THROW(fromJSON(json, authz), EJSONError) << json;
        } else {
            fromJSON(json, authz);
            EXPECT_EQ(authz.wildcard, c.wildcard) << json;
        }
    }
}

TEST_F(AcmeJson, ReadingClearsFirstAndTheListedFailures)
{
    TACMEOrderInfo order;
    order.status = "stale";
    order.authorizations = { "old" };
    fromJSON("{}", order);
    EXPECT_TRUE(order.status.empty());
    EXPECT_TRUE(order.authorizations.empty());

    // Not an object: cleared, no error.
    order.status = "stale";
    fromJSON("  [1, 2]", order);
    EXPECT_TRUE(order.status.empty());
    fromJSON("<html>not json</html>", order);
    EXPECT_TRUE(order.status.empty());

    const char* failures[] = {
        "",
        " \r\n\t",
        R"({"status" "x"})",
        R"({"status":"x" "detail":"y"})",
        R"({"status":"x")",
        R"({"authorizations":["a")",
        R"({"status":"unterminated)",
        R"({"authorizations":null})",
        R"({"authorizations":"a"})",
        R"({"identifiers":[null]})",
    };
    for (const char* json : failures)
        EXPECT_THROW(fromJSON(json, order), EJSONError) << json;

    TACMEChallenge challenge;
    EXPECT_THROW(fromJSON(R"({"error":null})", challenge), EJSONError);
    EXPECT_THROW(fromJSON(R"({"ValidationRecord":null})", challenge), EJSONError);
}

TEST_F(AcmeJson, DeepUnknownMembersAreSkipped)
{
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += R"({"a":[)";
    for (int i = 0; i < 2000; ++i)
        deep += "]}";
    TACMEOrderInfo order;
    fromJSON(R"({"x":)" + deep + R"(,"status":"valid"})", order);
    EXPECT_EQ(order.status, "valid");
}

// Every description lists its members in declaration order, so the wire
// order is the declaration order.
template <class T> bool DescribedInDeclarationOrder()
{
    const T record {};
    const auto* base = reinterpret_cast<const char*>(&record);
    std::ptrdiff_t last = -1;
    bool ordered = true;
    std::apply(
        [&](const auto&... m) {
            ((ordered = ordered && reinterpret_cast<const char*>(&(record.*(m.field))) - base > last,
                 last = reinterpret_cast<const char*>(&(record.*(m.field))) - base),
                ...);
        },
        describe_members(static_cast<const T*>(nullptr)));
    return ordered;
}

TEST(AcmeJsonRecords, DescriptionsFollowTheDeclarations)
{
    EXPECT_TRUE(DescribedInDeclarationOrder<TJSONWebKey>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TJKSProtection>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TKIDProtection>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TJOSERequest>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMENewAccount>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEIdentifier>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMENewOrder>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEHttpChallenge>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEFinalizeOrder>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMERevoke>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TDirectoryMeta>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEDirectory>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TAccountKey>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEAccountInfo>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEOrderInfo>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TChallengeError>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TValidationRecord>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEChallenge>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEAuthorization>());
    EXPECT_TRUE(DescribedInDeclarationOrder<TACMEForbidden>());
}

} // namespace
