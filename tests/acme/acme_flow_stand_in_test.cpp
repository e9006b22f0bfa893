// The enrolment and revocation steps against a scripted authority, for the
// answers pebble cannot be made to give, and what each request sends.
#include "acme_flow_support.h"
#include "acme_test_keys.h"
#include "support/acme_stand_in.h"
#include "support/pebble_server.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <system_error>

namespace {

using test::AcmeStandIn;
using test::Enrolment;
using test::HttpReply;

// Content type that json() puts on every reply it builds.
const std::string k_json = "application/json";

HttpReply json(int status, const std::string& body, const std::string& location = {})
{
    HttpReply reply { status, { { "Content-Type", k_json } }, body };
    if (!location.empty())
        reply.headers.emplace_back("Location", location);
    return reply;
}

// The challenges text goes in between the brackets as it is, so callers join several challenge()
// results with commas. The wildcard flag only changes the trailing "wildcard" member, which picks
// which of the two HTTP-01 errors is expected.
std::string authorization(const std::string& name, const std::string& challenges, bool wildcard = false)
{
    return R"({"identifier":{"type":"dns","value":")" + name + R"("},"status":"pending","challenges":[)"
        + challenges + R"(],"wildcard":)" + (wildcard ? "true" : "false") + "}";
}

// Challenge id "2" yields url "{base}/chall/2" and token "token-2", so the tests can tie a
// reported token back to the URL the answer must be posted to. The extra text is spliced in after
// the token member, so it has to begin with a comma.
std::string challenge(
    const std::string& type, const std::string& status, const std::string& id, const std::string& extra = {})
{
    return R"({"type":")" + type + R"(","status":")" + status + R"(","url":"{base}/chall/)" + id
        + R"(","token":"token-)" + id + "\"" + extra + "}";
}

// The comma goes only before the second and later entries, so {"1","2"} gives two authorization
// URLs and {} gives "authorizations":[]. That empty case is an order with nothing to authorize,
// which the registration hands over at once. Every order finalizes at /finalize/1.
std::string pending_order(const std::vector<std::string>& authorizations)
{
    std::string list;
    for (const auto& id : authorizations)
        list += (list.empty() ? "" : ",") + std::string("\"{base}/authz/") + id + "\"";
    return R"({"status":"pending","authorizations":[)" + list + R"(],"finalize":"{base}/finalize/1"})";
}

// The protected header of a JWS body, decoded.
boost::json::object protected_header(const std::string& body)
{
    // The protected member is wrapped as the payload of a made-up envelope so that the same
    // test::jws_payload decoder that reads payloads also decodes the header.
    const auto envelope = boost::json::parse(body).as_object();
    std::string fake = R"({"payload":")" + std::string(envelope.at("protected").as_string()) + "\"}";
    return boost::json::parse(test::jws_payload(fake)).as_object();
}

// A certificate as the authority delivers it (PEM, LF line ends), and its lines.
const std::string& chain_pem()
{
    // Read once on first use; the returned reference stays valid for the whole run, so default
    // arguments and expected values can share it.
    static const std::string pem = test::read_file(test::data_path("tls/root_ca.pem"));
    return pem;
}

// Status 200 with the certificate-chain content type, the one form the download is expected to
// accept; pass other PEM text to test what is inside the chain.
HttpReply chain_reply(const std::string& pem = chain_pem())
{
    return { 200, { { "Content-Type", "application/pem-certificate-chain" } }, pem };
}

// Counts the recorded requests whose method and target both match exactly. The target is the path
// alone, without the base URL.
int requests_to(const AcmeStandIn& server, const std::string& method, const std::string& path)
{
    int count = 0;
    for (const auto& request : server.requests())
        if (request.method == method && request.target == path)
            ++count;
    return count;
}

class AcmeFlowStandIn : public ::testing::Test {
protected:
    // Every test in this fixture needs both keys and a domain name, because no request can be
    // signed and no order named without them.
    void SetUp() override
    {
        e.acme.SetAccountKey(test::account_key_pem());
        e.acme.SetDomainKey(test::domain_key_pem());
        e.acme.SetDomainName("relay.test");
    }

    // The stand-in presents the test certificate for localhost.
    test::ScopedEnv m_ca_bundle { "CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").string() };
    // Serves scripted replies per method and path, records each request it receives, and gives its
    // directory and base URLs.
    AcmeStandIn server;
    Enrolment e { server.directory_url() };
};

TEST_F(AcmeFlowStandIn, ChallengesOfferedAnsweredAndDeclined)
{
    // The contact shows up in the new-account payload checked below as a mailto: entry.
    e.acme.SetContactEmail("admin@relay.test");
    // The domain name set in SetUp comes first in the order, and this list follows it. The
    // repeated "relay.test" is sent twice.
    e.acme.SetSubjectAltNames({ "relay.test", "b.relay.test" });
    // The enrolment reports token-4 but declines to answer it, so /chall/4 must never be posted.
    e.declined = { "token-4" };
    // Three authorizations; the Location becomes the published OrderURL.
    server.set("POST", "/new-order", json(201, pending_order({ "1", "2", "3" }), "{base}/order/1"));
    // Only the http-01 challenge (token-2) out of the three offered is taken up; dns-01 and
    // tls-alpn-01 are skipped.
    server.set("POST", "/authz/1",
        json(200,
            authorization("relay.test",
                challenge("dns-01", "pending", "1") + "," + challenge("http-01", "pending", "2") + ","
                    + challenge("tls-alpn-01", "pending", "3"))));
    // Already valid: counts as offered and raises no event.
    server.set(
        "POST", "/authz/2", json(200, authorization("relay.test", challenge("http-01", "valid", "5"))));
    // A second name with a pending http-01 whose token, token-4, is the declined one.
    server.set(
        "POST", "/authz/3", json(200, authorization("b.relay.test", challenge("http-01", "pending", "4"))));
    // The answer to the ready signal; "processing" is taken without error.
    server.set("POST", "/chall/2", json(200, challenge("http-01", "processing", "2")));

    // The false argument runs the "now" form, on the calling thread; the other tests trace true as
    // "worker" and false as "now".
    e.register_domain(false);
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(e.errors.empty()) << e.errors.front();
    // The registration finishes as soon as the challenges are dealt with. The order is still
    // pending at that point and is not polled further here.
    EXPECT_EQ(e.done, 1);
    EXPECT_EQ(e.status_at_done, osPending);
    EXPECT_EQ(e.acme.OrderURL(), server.base() + "/order/1");
    // Two challenges are reported: token-2 from authz/1 and token-4 from authz/3. The
    // already-valid token-5 from authz/2 is not among them.
    ASSERT_EQ(e.challenges.size(), 2u);
    EXPECT_EQ(e.challenges[0].domain, "relay.test");
    EXPECT_EQ(e.challenges[0].token, "token-2");
    EXPECT_EQ(e.challenges[1].domain, "b.relay.test");
    EXPECT_EQ(e.challenges[1].token, "token-4");

    // The ready signal is the empty object; a declined challenge gets none.
    EXPECT_EQ(server.payloads("/chall/2"), (std::vector<std::string> { "{}" }));
    EXPECT_EQ(requests_to(server, "POST", "/chall/4"), 0);
    EXPECT_EQ(requests_to(server, "POST", "/chall/5"), 0);

    // What was sent on the way: the account with its contact and no update
    // (201), the order with the domain first and a repeated name kept.
    EXPECT_EQ(server.payloads("/new-acct"),
        (std::vector<std::string> {
            R"({"contact":["mailto:admin@relay.test"],"termsOfServiceAgreed":true})" }));
    // A 201 on new-acct means the account is new, so no contact update is posted to the account
    // URL.
    EXPECT_EQ(requests_to(server, "POST", "/acct/1"), 0);
    EXPECT_EQ(server.payloads("/new-order"),
        (std::vector<std::string> {
            R"({"identifiers":[{"type":"dns","value":"relay.test"},)"
            R"({"type":"dns","value":"relay.test"},{"type":"dns","value":"b.relay.test"}]})" }));
    const auto requests = server.requests();
    for (const auto& request : requests) {
        if (request.method != "POST")
            continue;
        const auto header = protected_header(request.body);
        EXPECT_EQ(header.at("url").as_string(), server.base() + request.target);
        if (request.target == "/new-acct") {
            EXPECT_TRUE(header.contains("jwk"));
        } else {
            EXPECT_EQ(header.at("kid").as_string(), server.base() + "/acct/1") << request.target;
        }
    }
}

TEST_F(AcmeFlowStandIn, AuthorizationWithoutHttp01)
{
    // One case per wildcard flag, each with the error text it must produce.
    struct Case {
        bool wildcard;
        std::string error;
    };
    const Case cases[] = {
        { false, "no HTTP Challenge found for relay.test" },
        { true, "HTTP Challenge not supported with wildcard" },
    };
    for (const auto& c : cases) {
        // The fixture's enrolment is reused, so results from the previous case are cleared first.
        e.clear();
        // Two authorizations, but the first one already fails, so the second must never be
        // fetched.
        server.set("POST", "/new-order", json(201, pending_order({ "1", "2" }), "{base}/order/1"));
        server.set("POST", "/authz/1",
            json(200,
                authorization("relay.test",
                    challenge("dns-01", "pending", "1") + "," + challenge("tls-alpn-01", "pending", "2"),
                    c.wildcard)));
        // The error ends the run without calling OnDone and without reporting any challenge.
        e.register_domain(false);
        EXPECT_EQ(e.errors, (std::vector<std::string> { c.error }));
        EXPECT_EQ(e.done, 0);
        EXPECT_TRUE(e.challenges.empty());
        EXPECT_EQ(e.acme.OrderStatus(), osPending);
        // The order is published all the same; no further authorization is fetched.
        EXPECT_EQ(e.acme.OrderURL(), server.base() + "/order/1");
        EXPECT_EQ(requests_to(server, "POST", "/authz/2"), 0);
    }
}

TEST_F(AcmeFlowStandIn, ExistingAccountContactBroughtInLine)
{
    // Contact email sent, and how many account updates that email should add.
    struct Case {
        std::string email;
        int updates;
    };
    const Case cases[] = {
        { "admin@relay.test", 0 },
        { "other@relay.test", 1 },
        { "", 1 },
    };
    int updates = 0;
    for (const auto& c : cases) {
        e.clear();
        e.acme.SetContactEmail(c.email);
        // Status 200 with a Location marks an existing account, whose listed contact is then
        // compared with the email that was set.
        server.set("POST", "/new-acct",
            json(200, R"({"status":"valid","contact":["mailto:admin@relay.test"]})", "{base}/acct/1"));
        server.set("POST", "/acct/1", json(200, R"({"status":"valid"})"));
        server.set("POST", "/new-order", json(201, pending_order({}), "{base}/order/1"));
        e.register_domain(false);
        EXPECT_TRUE(e.errors.empty()) << e.errors.front();
        EXPECT_EQ(e.done, 1); // an order without authorizations is handed over at once
        updates += c.updates;
        const auto sent = server.payloads("/acct/1");
        // The cumulative count from the loop is compared here; the email is printed to show which
        // case broke it.
        ASSERT_EQ(static_cast<int>(sent.size()), updates) << c.email;
        if (c.updates) {
            // The update carries exactly the payload that was sent to new-acct.
            EXPECT_EQ(sent.back(), server.payloads("/new-acct").back());
        }
    }
    // After the empty email, the update clears the contacts with an empty list.
    EXPECT_EQ(server.payloads("/acct/1").back(), R"({"contact":[],"termsOfServiceAgreed":true})");
}

TEST_F(AcmeFlowStandIn, AnOrderWithoutLocationIsNotPublished)
{
    // A 201 order with no Location header and no authorizations.
    server.set("POST", "/new-order", json(201, pending_order({})));
    e.register_domain(false);
    EXPECT_TRUE(e.errors.empty()) << e.errors.front();
    // The registration still completes, with no error.
    EXPECT_EQ(e.done, 1);
    // No order URL: the published one is empty, so Finalize refuses.
    EXPECT_EQ(e.acme.OrderURL(), "");
    // Errors are cleared so that only Finalize's refusal is compared.
    e.clear();
    e.finalize(false);
    EXPECT_EQ(e.errors, (std::vector<std::string> { "No OrderURL, call RegisterDomain first" }));
}

// An account that the authority refuses, or whose URL it does not give,
// ends the registration before any request would be signed with it.
TEST_F(AcmeFlowStandIn, ARefusedAccountEndsTheRegistrationBeforeAnyOrder)
{
    // Each case pairs the authority's answer to new-acct with the error text the user must see.
    const struct {
        const char* name;
        HttpReply answer;
        std::string error;
    } cases[] = {
        { "invalidContact",
            json(400,
                R"({"type":"urn:ietf:params:acme:error:invalidContact",)"
                R"("detail":"contact email \"admin@@relay.test\" is invalid","status":400})"),
            "contact email \"admin@@relay.test\" is invalid (urn:ietf:params:acme:error:invalidContact)" },
        { "without detail", json(403, R"({"type":"urn:ietf:params:acme:error:unauthorized","status":403})"),
            R"(HTTP status 403: {"type":"urn:ietf:params:acme:error:unauthorized","status":403})" },
        { "created without Location", json(201, R"({"status":"valid"})"),
            "No account URL in the answer, HTTP status 201" },
    };
    // The trace names the failing case in gtest's output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.clear();
        server.set("POST", "/new-acct", c.answer);
        e.register_domain(true);
        EXPECT_EQ(e.errors, (std::vector<std::string> { c.error }));
        EXPECT_EQ(e.done, 0);
        // The order status never leaves osNone, because no order was attempted.
        EXPECT_EQ(e.acme.OrderStatus(), osNone);
    }
    // One account request per case, and no order request at all.
    EXPECT_EQ(requests_to(server, "POST", "/new-acct"), 3);
    EXPECT_EQ(requests_to(server, "POST", "/new-order"), 0);
}

// Each order state the registration can meet (the finalisation reads the
// same table after its POST-as-GET of the order).
TEST_F(AcmeFlowStandIn, OrderStates)
{
    // Shared by the "invalid" case through authz/1. The expected error takes the name in brackets,
    // the http-01 challenge's detail, and the first validation record's URL, each ending in CR LF.
    // The dns-01 error and the second record's URL do not appear in it.
    const std::string invalid_authz
        = R"({"identifier":{"type":"dns","value":"relay.test"},"status":"invalid",)"
          R"("challenges":[{"type":"dns-01","status":"invalid","error":{"detail":"not this"}},)"
          R"({"type":"http-01","status":"invalid","url":"{base}/chall/1","token":"t1",)"
          R"("error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"bad answer","status":403},)"
          R"("validationRecord":[{"url":"http://relay.test/.well-known/acme-challenge/t1","hostname":"relay.test"},)"
          R"({"url":"http://second/"}]}]})";
    // done is how often OnDone fires, and certificate is whether the chain reaches OnCertificate.
    struct Case {
        std::string name;
        HttpReply order;
        HttpReply finalize;
        std::vector<std::string> errors;
        TACMEOrderStatus status;
        int done;
        bool certificate;
    };
    // A problem document's detail is shown with its type in parentheses. Statuses the registration
    // cannot act on, such as processing, ready without a finalize URL, or valid without a
    // certificate URL, end with the same generic error and osUnknown.
    const Case cases[] = {
        { "error document",
            json(400,
                R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no way","status":400})"),
            {}, { "no way (urn:ietf:params:acme:error:rejectedIdentifier)" }, osNone, 0, false },
        { "error document without detail",
            json(400, R"({"type":"urn:ietf:params:acme:error:malformed","status":400})"), {},
            { R"(HTTP status 400: {"type":"urn:ietf:params:acme:error:malformed","status":400})" }, osNone, 0,
            false },
        { "processing", json(201, R"({"status":"processing"})", "{base}/order/1"), {}, { "Unknow status" },
            osUnknown, 0, false },
        { "ready without finalize", json(201, R"({"status":"ready"})", "{base}/order/1"), {},
            { "Unknow status" }, osUnknown, 0, false },
        { "valid without certificate", json(201, R"({"status":"valid"})", "{base}/order/1"), {},
            { "Unknow status" }, osUnknown, 0, false },
        { "expired", json(201, R"({"status":"expired"})", "{base}/order/1"), {}, {}, osExpired, 1, false },
        { "invalid",
            json(201, R"({"status":"invalid","authorizations":["{base}/authz/1"]})", "{base}/order/1"), {},
            { "[relay.test] bad answer\r\n http://relay.test/.well-known/acme-challenge/t1\r\n" }, osInvalid,
            0, false },
        { "invalid without a failed HTTP-01", json(201, R"({"status":"invalid","authorizations":[]})"), {},
            { "invalid status" }, osInvalid, 0, false },
        { "valid", json(201, R"({"status":"valid","certificate":"{base}/cert/1"})"), {}, {}, osValid, 0,
            true },
        { "ready, finalized to valid", json(201, R"({"status":"ready","finalize":"{base}/finalize/1"})"),
            json(200, R"({"status":"valid","certificate":"{base}/cert/1"})"), {}, osValid, 0, true },
        { "ready, finalized to ready", json(201, R"({"status":"ready","finalize":"{base}/finalize/1"})"),
            json(200, R"({"status":"ready","finalize":"{base}/finalize/1"})"),
            { "Unexpected \"ready\" state" }, osReady, 0, false },
        { "ready, finalized to processing", json(201, R"({"status":"ready","finalize":"{base}/finalize/1"})"),
            json(200, R"({"status":"processing"})"), { "Unknow status" }, osUnknown, 0, false },
        { "ready, finalize refused", json(201, R"({"status":"ready","finalize":"{base}/finalize/1"})"),
            json(403, R"({"type":"urn:ietf:params:acme:error:badCSR","detail":"names differ","status":403})"),
            { "names differ (urn:ietf:params:acme:error:badCSR)" }, osReady, 0, false },
    };
    // Set once for all cases. Only "invalid" fetches authz/1, and only the cases that reach a
    // certificate URL download /cert/1.
    server.set("POST", "/authz/1", json(200, invalid_authz));
    server.set("POST", "/cert/1", chain_reply());
    // Each case runs on its own enrolment, so order status and order URL never carry over; the
    // server's request log is shared, however.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Enrolment one(server.directory_url());
        one.acme.SetAccountKey(test::account_key_pem());
        one.acme.SetDomainKey(test::domain_key_pem());
        one.acme.SetDomainName("relay.test");
        server.set("POST", "/new-order", c.order);
        // Cases that never finalize leave an empty reply here; no request is expected to reach it.
        server.set("POST", "/finalize/1", c.finalize);
        one.register_domain(false);
        EXPECT_EQ(one.errors, c.errors);
        EXPECT_EQ(one.acme.OrderStatus(), c.status);
        EXPECT_EQ(one.done, c.done);
        // A delivered chain arrives as the PEM's lines; otherwise nothing is delivered.
        EXPECT_EQ(one.certificate, c.certificate ? TextToLines(chain_pem()) : TStrings {});
    }
    // The signing request goes out as base64url without padding.
    const auto finalized = server.payloads("/finalize/1");
    // The first finalize payload comes from "ready, finalized to valid", the first case to reach
    // /finalize/1.
    ASSERT_FALSE(finalized.empty());
    const auto csr = boost::json::parse(finalized.front()).as_object().at("csr").as_string();
    // The length is only a rough check that a real encoded request was sent, not an empty or stub
    // value.
    EXPECT_GT(csr.size(), 300u);
    // None of the padding or standard-alphabet characters may appear.
    EXPECT_EQ(std::string(csr).find_first_of("=+/"), std::string::npos);
}

TEST_F(AcmeFlowStandIn, FinalizeReadsTheOrderAgain)
{
    // The order URL is set by hand; Finalize must read that order, not create a new one.
    e.acme.SetOrderURL(server.base() + "/order/7");
    server.set("POST", "/order/7", json(200, R"({"status":"valid","certificate":"{base}/cert/7"})"));
    // CR LF, LF or CR: a line each.
    server.set("POST", "/cert/7", { 200, {}, "text before\r\n" + chain_pem() + "text after\r" });
    // Worker form, and yet the handlers are checked below to have run on the calling thread.
    e.finalize(true);
    EXPECT_TRUE(e.errors.empty()) << e.errors.front();
    TStrings expected = TextToLines(chain_pem());
    expected.insert(expected.begin(), "text before");
    expected.emplace_back("text after");
    EXPECT_EQ(e.certificate, expected);
    // No handler ran off the main thread, even in the worker form.
    EXPECT_FALSE(e.off_main_thread);
    // A POST-as-GET of the order; no new order.
    EXPECT_EQ(server.payloads("/order/7"), (std::vector<std::string> { "" }));
    EXPECT_EQ(requests_to(server, "POST", "/new-order"), 0);
}

TEST_F(AcmeFlowStandIn, HandlerFailuresBecomeErrors)
{
    // One pending http-01 challenge, so the enrolment's challenge handler is called.
    server.set("POST", "/new-order", json(201, pending_order({ "1" }), "{base}/order/1"));
    server.set(
        "POST", "/authz/1", json(200, authorization("relay.test", challenge("http-01", "pending", "1"))));
    // The handler's exception text becomes the single error, and the challenge is never answered.
    e.acme.SetOnHttpChallenge([](TYrnACME*, const std::string&, const std::string&, const std::string&,
                                  bool&) { throw std::runtime_error("port 80 is taken"); });
    e.register_domain(true);
    EXPECT_EQ(e.errors, (std::vector<std::string> { "port 80 is taken" }));
    EXPECT_EQ(e.done, 0);
    EXPECT_EQ(requests_to(server, "POST", "/chall/1"), 0);

    e.clear();
    // An order that is already valid skips authorizations and goes straight to the download.
    server.set("POST", "/new-order", json(201, R"({"status":"valid","certificate":"{base}/cert/1"})"));
    server.set("POST", "/cert/1", chain_reply());
    // A handler that fails after the chain was received still turns into an error, not a delivery.
    e.acme.SetOnCertificate([](TYrnACME*, const TStrings&) { throw std::runtime_error("disk full"); });
    e.register_domain(true);
    EXPECT_EQ(e.errors, (std::vector<std::string> { "disk full" }));
}

// What no step expects (a failure of the system, memory, a handler raising
// something that is no exception object) still ends the request through
// OnError, in both forms.
TEST_F(AcmeFlowStandIn, AnUnexpectedFailureOfAStepIsReported)
{
    server.set("POST", "/new-order", json(201, pending_order({ "1" }), "{base}/order/1"));
    server.set(
        "POST", "/authz/1", json(200, authorization("relay.test", challenge("http-01", "pending", "1"))));
    // Built the same way as the thrown error, since what() text for system_error depends on the
    // library.
    const std::string system_text = std::system_error(EIO, std::generic_category(), "journal").what();
    const struct {
        const char* name;
        // Extra actions that run after the enrolment's own challenge or done handler; an empty
        // function adds nothing.
        std::function<void()> challenge, done;
        std::string error;
    } cases[] = {
        { "system error", {}, [] { throw std::system_error(EIO, std::generic_category(), "journal"); },
            system_text },
        { "memory", {}, [] { throw std::bad_alloc(); }, std::bad_alloc().what() },
        { "no exception object", [] { throw 42; }, {}, "Unknown exception" },
    };
    // Each case runs in both forms: worker (true) and now (false).
    for (const bool submit : { true, false }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (submit ? ", worker" : ", now"));
            Enrolment one(server.directory_url());
            one.acme.SetAccountKey(test::account_key_pem());
            one.acme.SetDomainKey(test::domain_key_pem());
            one.acme.SetDomainName("relay.test");
            // Declining the challenge leads the flow on to OnDone without posting it, which the
            // cases that throw from done rely on.
            one.answer = Enrolment::Answer::Decline;
            // The enrolment's own handlers are kept and called first, so its records stay complete
            // before the case throws. The lambdas capture c and the saved handlers by reference;
            // all of them live until register_domain returns.
            const auto challenge = one.acme.OnHttpChallenge();
            one.acme.SetOnHttpChallenge(
                [&](TYrnACME* sender, const std::string& domain, const std::string& token,
                    const std::string& thumbprint, bool& processed) {
                    challenge(sender, domain, token, thumbprint, processed);
                    if (c.challenge)
                        c.challenge();
                });
            const auto done = one.acme.OnDone();
            one.acme.SetOnDone([&](TYrnACME* sender) {
                done(sender);
                if (c.done)
                    c.done();
            });
            one.register_domain(submit);
            // Each failure must become exactly one error with the expected text.
            EXPECT_EQ(one.errors, (std::vector<std::string> { c.error }));
        }
    }
}

// Only a 200 answer of PEM certificates reaches OnCertificate; anything else
// is an error with the problem document's detail, or the HTTP status.
TEST_F(AcmeFlowStandIn, OnlyACertificateChainIsDelivered)
{
    // A key in PEM form: a block that is not a certificate, placed among certificates.
    const std::string key = LinesToText(test::domain_key_pem());
    // Well-formed PEM armour around content that is not a readable certificate.
    const std::string unreadable = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const struct {
        const char* name;
        HttpReply answer;
        std::string error; // empty: delivered
    } cases[] = {
        { "chain", chain_reply(), "" },
        { "chain of two", chain_reply(chain_pem() + chain_pem()), "" },
        { "unauthorized",
            json(403,
                R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"not yours","status":403})"),
            "not yours (urn:ietf:params:acme:error:unauthorized)" },
        { "badNonce",
            json(400,
                R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce","status":400})"),
            "JWS has an invalid anti-replay nonce (urn:ietf:params:acme:error:badNonce)" },
        { "serverInternal without detail",
            json(500, R"({"type":"urn:ietf:params:acme:error:serverInternal","status":500})"),
            R"(HTTP status 500: {"type":"urn:ietf:params:acme:error:serverInternal","status":500})" },
        { "web page", { 502, { { "Content-Type", "text/html" } }, "<html>Bad gateway</html>" },
            "HTTP status 502: <html>Bad gateway</html>" },
        { "chain with another status", { 202, {}, chain_pem() },
            "No certificate in the answer, HTTP status 202" },
        { "empty", { 200, {}, "" }, "No certificate in the answer, HTTP status 200" },
        { "JSON", json(200, R"({"status":"valid"})"), "No certificate in the answer, HTTP status 200" },
        { "unreadable certificate", chain_reply(unreadable),
            "No certificate in the answer, HTTP status 200" },
        { "certificate after an unreadable one", chain_reply(unreadable + chain_pem()),
            "No certificate in the answer, HTTP status 200" },
        { "a key among the certificates", chain_reply(chain_pem() + key),
            "No certificate in the answer, HTTP status 200" },
    };
    // A valid order with a certificate URL, so each case differs only in the download answer.
    server.set("POST", "/new-order", json(201, R"({"status":"valid","certificate":"{base}/cert/1"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.clear();
        server.set("POST", "/cert/1", c.answer);
        e.register_domain(true);
        // The order stays valid whatever the download brings back.
        EXPECT_EQ(e.acme.OrderStatus(), osValid);
        if (c.error.empty()) {
            EXPECT_TRUE(e.errors.empty()) << e.errors.front();
            // A delivered chain arrives as the body's lines, both blocks for "chain of two".
            EXPECT_EQ(e.certificate, TextToLines(c.answer.body));
        } else {
            EXPECT_EQ(e.errors, (std::vector<std::string> { c.error }));
            EXPECT_TRUE(e.certificate.empty());
        }
    }
}

// Whichever request the authority refuses, the user reads its words: the
// problem document's detail with its type, or the HTTP status and the start
// of the page; with a Retry-After, when to try again. Nothing is sent after
// the refusal, and nothing is left for Finalize.
TEST(AcmeFlowRefusals, EveryRefusalShowsTheAuthoritysReason)
{
    // Builds a problem document with the problem+json type. The optional Retry-After header is
    // what adds the "try again" tail to the expected text.
    const auto problem = [](int status, const std::string& type, const std::string& detail,
                             const std::string& retry_after = {}) {
        HttpReply reply { status, { { "Content-Type", "application/problem+json" } },
            R"({"type":"urn:ietf:params:acme:error:)" + type + R"(","detail":")" + detail + R"(","status":)"
                + std::to_string(status) + "}" };
        if (!retry_after.empty())
            reply.headers.emplace_back("Retry-After", retry_after);
        return reply;
    };
    // The HTML body uses CR LF line breaks.
    const std::string page = "<html>\r\n<head><title>503 Service Temporarily Unavailable</title></head>\r\n"
                             "<body>\r\n<center><h1>503 Service Temporarily Unavailable</h1></center>\r\n"
                             "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    // The error shows the page with each CR LF turned into a single space and the trailing break
    // dropped.
    const std::string page_start = "<html> <head><title>503 Service Temporarily Unavailable</title></head> "
                                   "<body> <center><h1>503 Service Temporarily Unavailable</h1></center> "
                                   "<hr><center>nginx</center> </body> </html>";
    const std::string maintenance = "The service is down for maintenance or had an internal error. Check "
                                    "https://letsencrypt.status.io/ for more details.";
    // A pending order runs through authz/1 and chall/1; the ready order goes straight to finalize.
    const std::string pending = pending_order({ "1" });
    const std::string ready = R"({"status":"ready","finalize":"{base}/finalize/1"})";
    // method and path name the request whose reply the case replaces; order is what new-order
    // answers in that case.
    const struct {
        const char* name;
        std::string method, path;
        HttpReply reply;
        std::string order; // what newOrder answers
        // A Retry-After of seconds becomes "try again in N seconds"; an HTTP date becomes "try
        // again after" the same moment as a UTC timestamp.
        std::string error;
    } cases[] = {
        { "directory, 503 problem", "GET", "/dir", problem(503, "serverInternal", maintenance, "120"),
            pending, maintenance + " (urn:ietf:params:acme:error:serverInternal); try again in 120 seconds" },
        { "directory, 429 problem", "GET", "/dir",
            problem(429, "rateLimited", "too many requests", "Wed, 21 Oct 2015 07:28:00 GMT"), pending,
            "too many requests (urn:ietf:params:acme:error:rateLimited); try again after 2015-10-21 07:28:00 "
            "UTC" },
        { "directory, HTML page", "GET", "/dir", { 503, { { "Content-Type", "text/html" } }, page }, pending,
            "HTTP status 503: " + page_start },
        { "directory, a page that is no directory", "GET", "/dir",
            { 200, { { "Content-Type", "text/html" } }, "<html>Sign in to use this network</html>" }, pending,
            "No directory in the answer, HTTP status 200" },
        { "nonce, 503 without body", "HEAD", "/nonce", { 503, { { "Retry-After", "30" } }, "" }, pending,
            "HTTP status 503; try again in 30 seconds" },
        { "newOrder, 503 problem", "POST", "/new-order", problem(503, "serverInternal", maintenance, "60"),
            pending, maintenance + " (urn:ietf:params:acme:error:serverInternal); try again in 60 seconds" },
        { "authorization, 429 problem", "POST", "/authz/1",
            problem(429, "rateLimited", "too many failed authorizations recently", "3600"), pending,
            "too many failed authorizations recently (urn:ietf:params:acme:error:rateLimited); try again in "
            "3600 "
            "seconds" },
        { "authorization, 503 problem", "POST", "/authz/1",
            problem(503, "serverInternal", maintenance, "120"), pending,
            maintenance + " (urn:ietf:params:acme:error:serverInternal); try again in 120 seconds" },
        { "challenge, 400 problem", "POST", "/chall/1",
            problem(400, "malformed", "challenge already answered"), pending,
            "challenge already answered (urn:ietf:params:acme:error:malformed)" },
        { "finalize, 503 problem", "POST", "/finalize/1", problem(503, "serverInternal", maintenance, "120"),
            ready, maintenance + " (urn:ietf:params:acme:error:serverInternal); try again in 120 seconds" },
        { "finalize, HTML page", "POST", "/finalize/1", { 502, { { "Content-Type", "text/html" } }, page },
            ready, "HTTP status 502: " + page_start },
    };
    // There is no fixture here, so the CA bundle is set for the whole test.
    test::ScopedEnv ca_bundle { "CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").string() };
    for (const bool submit : { true, false }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (submit ? ", worker" : ", now"));
            AcmeStandIn server;
            Enrolment e(server.directory_url());
            e.acme.SetAccountKey(test::account_key_pem());
            e.acme.SetDomainKey(test::domain_key_pem());
            e.acme.SetDomainName("relay.test");
            // The whole path succeeds by default, up to the chain download; the line below then
            // replaces the one step under test.
            server.set("POST", "/new-order", json(201, c.order, "{base}/order/1"));
            server.set("POST", "/authz/1",
                json(200, authorization("relay.test", challenge("http-01", "pending", "1"))));
            server.set("POST", "/chall/1", json(200, challenge("http-01", "processing", "1")));
            server.set(
                "POST", "/finalize/1", json(200, R"({"status":"valid","certificate":"{base}/cert/1"})"));
            server.set("POST", "/cert/1", chain_reply());
            // Set last, so it overrides the default for the same method and path.
            server.set(c.method, c.path, c.reply);
            e.register_domain(submit);
            EXPECT_EQ(e.errors, (std::vector<std::string> { c.error }));
            // No case may reach OnDone or deliver a certificate.
            EXPECT_EQ(e.done, 0);
            EXPECT_TRUE(e.certificate.empty());
            EXPECT_FALSE(e.off_main_thread);
            const auto requests = server.requests();
            ASSERT_FALSE(requests.empty());
            // The refused request is the last one recorded, so nothing was sent after it.
            EXPECT_EQ(requests.back().method + " " + requests.back().target, c.method + " " + c.path);
        }
    }

    // The revocation reads the same directory.
    AcmeStandIn server;
    // No account key is set; revocation signs with the domain key instead.
    Enrolment e(server.directory_url());
    e.acme.SetDomainKey(test::domain_key_pem());
    // The same 503 problem on the directory, now met by the revocation.
    server.set("GET", "/dir", problem(503, "serverInternal", maintenance, "120"));
    e.revoke(true, test::read_file(test::data_path("certs/tool_chain/cert.pem")), 0);
    EXPECT_EQ(e.errors,
        (std::vector<std::string> {
            maintenance + " (urn:ietf:params:acme:error:serverInternal); try again in 120 seconds" }));
    // The refusal comes before the revoke request is ever sent.
    EXPECT_EQ(requests_to(server, "POST", "/revoke"), 0);
}

// A registration forgets the earlier order before it sends anything, so a
// refused newOrder leaves no order for Finalize to continue: above all not
// the earlier one, whose chain it would otherwise download.
TEST(AcmeFlowRefusals, ARefusedOrderLeavesNothingToFinalize)
{
    const struct {
        const char* name;
        HttpReply order;
        std::string error; // empty: none
    } cases[] = {
        { "429 rateLimited",
            { 429, { { "Content-Type", "application/problem+json" }, { "Retry-After", "3600" } },
                R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many new orders recently","status":429})" },
            "too many new orders recently (urn:ietf:params:acme:error:rateLimited); try again in 3600 "
            "seconds" },
        { "503 problem",
            json(503, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down","status":503})"),
            "down (urn:ietf:params:acme:error:serverInternal)" },
        { "created without Location", json(201, pending_order({})), "" },
    };
    // There is no fixture here, so the CA bundle is set for the whole test.
    test::ScopedEnv ca_bundle { "CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").string() };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcmeStandIn server;
        Enrolment e(server.directory_url());
        e.acme.SetAccountKey(test::account_key_pem());
        e.acme.SetDomainKey(test::domain_key_pem());
        e.acme.SetDomainName("relay.test");
        // The earlier order, issued meanwhile.
        server.set("POST", "/new-order", json(201, pending_order({}), "{base}/order/1"));
        // If Finalize went on with the earlier order, these would serve it a valid order and a
        // chain.
        server.set("POST", "/order/1", json(200, R"({"status":"valid","certificate":"{base}/cert/1"})"));
        server.set("POST", "/cert/1", chain_reply());
        e.register_domain(true);
        ASSERT_EQ(e.acme.OrderURL(), server.base() + "/order/1");

        e.clear();
        // A second registration under another name.
        e.acme.SetDomainName("other.relay.test");
        server.set("POST", "/new-order", c.order);
        e.register_domain(true);
        // The created-without-Location case gives no error at all.
        EXPECT_EQ(
            e.errors, c.error.empty() ? std::vector<std::string> {} : std::vector<std::string> { c.error });
        // The earlier URL is gone in every case, including the 201 answer that had no Location.
        EXPECT_EQ(e.acme.OrderURL(), "");

        e.clear();
        e.finalize(true);
        EXPECT_EQ(e.errors, (std::vector<std::string> { "No OrderURL, call RegisterDomain first" }));
        EXPECT_TRUE(e.certificate.empty());
        // Neither the earlier order nor its chain was requested.
        EXPECT_EQ(requests_to(server, "POST", "/order/1"), 0);
        EXPECT_EQ(requests_to(server, "POST", "/cert/1"), 0);
    }
}

TEST_F(AcmeFlowStandIn, RevocationAnswers)
{
    // A certificate whose name is relay.example.com, as the checks below show.
    const std::string pem = test::read_file(test::data_path("certs/tool_chain/cert.pem"));
    struct Case {
        std::string name;
        HttpReply answer;
        // The cases below use only empty or exact texts.
        std::string error; // empty: revoked; "*": any words
    };
    // A 200 with a body counts as an error carrying that body's text. A 202 with nothing in it is
    // reported as a refusal.
    const Case cases[] = {
        { "200 empty", { 200, {}, "" }, "" },
        { "200 with a body", { 200, {}, "revoked, thanks" }, "revoked, thanks" },
        { "error document",
            json(400, R"({"type":"urn:ietf:params:acme:error:alreadyRevoked","detail":"gone already"})"),
            "gone already (urn:ietf:params:acme:error:alreadyRevoked)" },
        { "error document without detail", json(403, R"({"type":"urn:ietf:params:acme:error:unauthorized"})"),
            R"(HTTP status 403: {"type":"urn:ietf:params:acme:error:unauthorized"})" },
        { "HTML page", { 502, { { "Content-Type", "text/html" } }, "<html><body>Bad gateway</body></html>" },
            "HTTP status 502: <html><body>Bad gateway</body></html>" },
        { "refused without words", { 403, {}, "" }, "HTTP status 403" },
        { "unreadable error document", { 400, {}, "{\"detail\":" }, R"(HTTP status 400: {"detail":)" },
        { "accepted without words", { 202, {}, "" }, "Revocation refused with HTTP status 202" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.clear();
        // The name is cleared and the status set to valid so the checks can show that revoke fills
        // in the name from the certificate, and that a failed revoke leaves the status as it was.
        e.acme.SetDomainName("");
        e.acme.SetOrderStatus(osValid);
        server.set("POST", "/revoke", c.answer);
        e.revoke(false, pem, 0);
        EXPECT_EQ(e.acme.DomainName(), "relay.example.com");
        if (c.error.empty()) {
            EXPECT_TRUE(e.errors.empty()) << e.errors.front();
            EXPECT_EQ(e.done, 1);
            // A successful revoke fires OnDone once, with the status revoked.
            EXPECT_EQ(e.status_at_done, osRevoked);
            continue;
        }
        // Any failure gives exactly one non-empty error, and the status stays valid.
        ASSERT_EQ(e.errors.size(), 1u);
        if (c.error != "*") {
            EXPECT_EQ(e.errors.front(), c.error);
        }
        EXPECT_FALSE(e.errors.front().empty());
        EXPECT_EQ(e.done, 0);
        EXPECT_EQ(e.acme.OrderStatus(), osValid);
    }
    // No account: the certificate's own key in "jwk", the payload as written.
    EXPECT_EQ(requests_to(server, "POST", "/new-acct"), 0);
    const auto requests = server.requests();
    const auto revoke
        = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/revoke"; });
    ASSERT_NE(revoke, requests.end());
    // Signed with the key in "jwk" and no account "kid".
    const auto header = protected_header(revoke->body);
    EXPECT_TRUE(header.contains("jwk"));
    EXPECT_FALSE(header.contains("kid"));
    const std::string payload = test::jws_payload(revoke->body);
    // The payload starts with the certificate member and ends with reason 0. The 13 characters
    // compared are the closing quote of the certificate value plus `,"reason":0}`.
    EXPECT_EQ(payload.rfind(R"({"certificate":")", 0), 0u) << payload;
    EXPECT_EQ(payload.substr(payload.size() - 13), R"(","reason":0})");
    // No padding, standard-alphabet characters or spaces anywhere: the certificate is base64url
    // and the JSON is compact.
    EXPECT_EQ(payload.find_first_of("=+/ "), std::string::npos);
}

// Nothing listens there: the transport failure reaches OnError in both forms.
class AcmeFlowUnreachable : public ::testing::TestWithParam<bool> { };

TEST_P(AcmeFlowUnreachable, TransportFailureIsReported)
{
    // true runs the worker form, false the now form.
    const bool submit = GetParam();
    // A free port is one with nothing listening, so the connection fails.
    Enrolment e("https://127.0.0.1:" + std::to_string(test::free_port()) + "/dir");
    e.acme.SetAccountKey(test::account_key_pem());
    e.acme.SetDomainKey(test::domain_key_pem());
    e.revoke(submit, test::read_file(test::data_path("certs/tool_chain/cert.pem")), 0);
    ASSERT_EQ(e.errors.size(), 1u);
    // The transport error names the host it could not reach.
    EXPECT_NE(e.errors.front().find("127.0.0.1"), std::string::npos) << e.errors.front();

    // The same failure, now on the registration path.
    e.clear();
    e.register_domain(submit);
    ASSERT_EQ(e.errors.size(), 1u);
    EXPECT_NE(e.errors.front().find("127.0.0.1"), std::string::npos) << e.errors.front();
    // The Now form's caller gets the silent abort, as after any reported failure.
    if (!submit) {
        // RegisterDomainNow itself raises EAbort once the failure has been reported.
        EXPECT_THROW(e.acme.RegisterDomainNow(), EAbort);
    }
}

// The two instances are named Worker and Now after the parameter.
INSTANTIATE_TEST_SUITE_P(Forms, AcmeFlowUnreachable, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "Worker" : "Now"; });

// Both checks refuse before any network use, and in both forms.
TEST(AcmeFlowChecks, RefusedBeforeAnythingIsSent)
{
    for (const bool submit : { false, true }) {
        // Port 1 on the local host: an attempted connection would show up as a transport error,
        // not as the check's own message.
        Enrolment e("https://127.0.0.1:1/dir");
        e.acme.SetDomainName("relay.test");
        // No order URL has been set, so Finalize refuses.
        e.finalize(submit);
        EXPECT_EQ(e.errors, (std::vector<std::string> { "No OrderURL, call RegisterDomain first" }));

        e.clear();
        e.acme.SetDomainName("other.example.com");
        // The certificate names relay.example.com while the domain set is other.example.com, so
        // the revocation is refused. Unlike a successful run, the domain name is left untouched.
        e.revoke(submit, test::read_file(test::data_path("certs/tool_chain/cert.pem")), 0);
        EXPECT_EQ(e.errors,
            (std::vector<std::string> { "Domaine mistach : other.example.com <> relay.example.com" }));
        EXPECT_EQ(e.acme.DomainName(), "other.example.com");
    }
}

} // namespace
