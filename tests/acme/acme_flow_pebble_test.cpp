// Whole enrolments against a real ACME server (pebble on loopback): account,
// order, HTTP-01 validation, finalisation, the chain checked by OpenSSL,
// revocation; and the failure roads pebble can take.
#include "acme_flow_support.h"
#include "acme_test_keys.h"
#include "support/pebble_server.h"
#include "support/test_support.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using test::Enrolment;

// A new account key: pebble keeps every account it has seen.
TStrings fresh_key()
{
    TStrings lines;
    TYrnACME::GeneraRSAKey(lines, "", 2048);
    return lines;
}

std::string unique_name()
{
    static int counter = 0;
    return "t" + std::to_string(++counter) + ".relay.test";
}

// What the authority holds, read by a request of the test's own with the
// same account key.
class Observer {
public:
    Observer(const std::string& directory, const TStrings& account_key)
    {
        m_acme.SetDirectory(directory);
        m_acme.SetAccountKey(account_key);
        m_acme.SetDomainKey(test::domain_key_pem());
        m_acme.SetDomainName("observer.relay.test");
    }

    // POST-as-GET of URL, after finding the account (so newAccount answers 200).
    std::string get(const std::string& url, long* account_status = nullptr)
    {
        test::TProbeRequest r(&m_acme);
        fromJSON(r.Get(r.FDirectoryURL).body, r.FDirectory);
        r.FReplayNonce = r.Head(r.FDirectory.newNonce).replay_nonce;
        TACMENewAccount account;
        account.termsOfServiceAgreed = true;
        const AcmeAnswer answer = r.PostJWK(r.FDirectory.newAccount, toJSON(account));
        if (account_status)
            *account_status = answer.status;
        r.FLocation = answer.location;
        return r.PostKID(url.empty() ? r.FLocation : url, "").body;
    }

    TACMEAccountInfo account(long* status = nullptr)
    {
        TACMEAccountInfo info;
        fromJSON(get("", status), info);
        return info;
    }

    // Waits until the order has the status (pebble validates on its own).
    TACMEOrderInfo wait_order(const std::string& url, const std::string& status)
    {
        TACMEOrderInfo order;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            fromJSON(get(url), order);
            if (order.status == status)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(order.status, status) << url;
        return order;
    }

private:
    TYrnACME m_acme;
};

std::string run_command(const std::string& command)
{
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> chunk {};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
        output.append(chunk.data(), n);
    return output;
}

class AcmeFlowPebble : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pebble = new test::PebbleServer();
        s_responder = new test::Http01Responder(s_pebble->http_port());
    }
    static void TearDownTestSuite()
    {
        delete s_responder;
        delete s_pebble;
    }

    // An enrolment for a new name with a new account.
    std::unique_ptr<Enrolment> enrolment(const TStrings& alt_names = {})
    {
        auto e = std::make_unique<Enrolment>(s_pebble->directory_url(), s_responder);
        e->acme.SetAccountKey(m_account_key);
        e->acme.SetDomainKey(test::domain_key_pem());
        e->acme.SetDomainName(m_domain);
        e->acme.SetSubjectAltNames(alt_names);
        return e;
    }

    static test::PebbleServer* s_pebble;
    static test::Http01Responder* s_responder;
    const TStrings m_account_key = fresh_key();
    const std::string m_domain = unique_name();
};

test::PebbleServer* AcmeFlowPebble::s_pebble = nullptr;
test::Http01Responder* AcmeFlowPebble::s_responder = nullptr;

class AcmeFlowPebbleForms : public AcmeFlowPebble, public ::testing::WithParamInterface<bool> { };

TEST_P(AcmeFlowPebbleForms, EnrolmentToAVerifiedChainThenRevocation)
{
    const bool submit = GetParam();
    const std::string www = "www." + m_domain;
    // pebble takes the names of a signing request from its alternative names
    // only, so the domain is listed there too and the order names it twice.
    const auto e = enrolment({ m_domain, www });
    e->acme.SetContactEmail("admin@relay.test");

    e->register_domain(submit);
    ASSERT_TRUE(e->errors.empty()) << e->errors.front();
    EXPECT_EQ(e->done, 1);
    EXPECT_EQ(e->status_at_done, osPending);
    EXPECT_FALSE(e->off_main_thread);
    const std::string order_url = e->acme.OrderURL();
    ASSERT_FALSE(order_url.empty());
    // The name listed twice is one identifier and one authorization at pebble.
    std::vector<std::string> names;
    for (const auto& c : e->challenges) {
        names.push_back(c.domain);
        EXPECT_EQ(c.thumbprint.size(), 43u);
        EXPECT_EQ(c.thumbprint, e->challenges.front().thumbprint);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { m_domain, www }));

    Observer observer(s_pebble->directory_url(), m_account_key);
    const TACMEOrderInfo ready = observer.wait_order(order_url, "ready");
    ASSERT_EQ(ready.identifiers.size(), 2u);
    for (const auto& c : e->challenges)
        EXPECT_GE(s_responder->hits(c.token), 1) << c.domain;

    e->clear();
    e->finalize(submit);
    if (e->certificate.empty()) {
        // pebble issues after it has answered the finalisation: "processing".
        EXPECT_EQ(e->errors, (std::vector<std::string> { "Unknow status" }));
        EXPECT_EQ(e->acme.OrderStatus(), osUnknown);
        observer.wait_order(order_url, "valid");
        e->clear();
        e->finalize(submit);
    }
    ASSERT_FALSE(e->certificate.empty()) << (e->errors.empty() ? "" : e->errors.front());
    EXPECT_TRUE(e->errors.empty());
    EXPECT_EQ(e->done, 0);
    EXPECT_EQ(e->acme.OrderStatus(), osValid);
    EXPECT_FALSE(e->off_main_thread);

    // The chain: the certificate for both names on the domain key, issued by
    // this pebble's intermediate under its root.
    test::TempDir dir;
    const std::string chain = LinesToText(e->certificate);
    test::write_file(dir.path() / "chain.pem", chain);
    test::write_file(dir.path() / "root.pem", s_pebble->root_pem());
    test::write_file(dir.path() / "intermediate.pem", s_pebble->intermediate_pem());
    const std::string folder = dir.path().string();
    EXPECT_EQ(run_command("openssl verify -CAfile '" + folder + "/root.pem' -untrusted '" + folder
                  + "/intermediate.pem' '" + folder + "/chain.pem'"),
        folder + "/chain.pem: OK\n");
    const std::string text
        = run_command("openssl x509 -noout -ext subjectAltName -pubkey -in '" + folder + "/chain.pem'");
    EXPECT_NE(text.find("DNS:" + m_domain), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:" + www), std::string::npos) << text;
    test::write_file(dir.path() / "domain.key", LinesToText(test::domain_key_pem()));
    const std::string public_key = run_command("openssl pkey -pubout -in '" + folder + "/domain.key'");
    EXPECT_NE(text.find(public_key), std::string::npos);

    // Revocation, signed with the domain key: a reason pebble refuses, then
    // success, then the certificate already revoked.
    e->clear();
    e->revoke(submit, chain, 7);
    ASSERT_EQ(e->errors.size(), 1u);
    EXPECT_EQ(
        e->errors.front(), "Invalid revocation reason: 7 (urn:ietf:params:acme:error:badRevocationReason)")
        << e->errors.front();
    EXPECT_EQ(e->acme.OrderStatus(), osValid);

    e->clear();
    e->revoke(submit, chain, 0);
    EXPECT_TRUE(e->errors.empty()) << e->errors.front();
    EXPECT_EQ(e->done, 1);
    EXPECT_EQ(e->status_at_done, osRevoked);

    e->clear();
    e->revoke(submit, chain, 0);
    ASSERT_EQ(e->errors.size(), 1u);
    EXPECT_EQ(e->errors.front(),
        "Certificate has already been revoked. (urn:ietf:params:acme:error:alreadyRevoked)");
    EXPECT_EQ(e->done, 0);
    EXPECT_FALSE(e->off_main_thread);
}

INSTANTIATE_TEST_SUITE_P(Forms, AcmeFlowPebbleForms, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "Worker" : "Now"; });

TEST_F(AcmeFlowPebble, AccountFoundAgainAndItsContactBroughtInLine)
{
    const auto e = enrolment();
    e->answer = Enrolment::Answer::Decline;
    Observer observer(s_pebble->directory_url(), m_account_key);

    struct Step {
        std::string email;
        std::vector<std::string> contact;
    };
    const Step steps[] = {
        { "one@relay.test", { "mailto:one@relay.test" } }, // a new account
        { "one@relay.test", { "mailto:one@relay.test" } }, // found, nothing to change
        { "two@relay.test", { "mailto:two@relay.test" } }, // found, updated
        { "", {} }, // found, its contact removed
    };
    for (const auto& step : steps) {
        e->clear();
        e->acme.SetContactEmail(step.email);
        e->acme.RegisterDomainNow();
        EXPECT_TRUE(e->errors.empty()) << e->errors.front();
        EXPECT_EQ(e->done, 1);
        long status = 0;
        const TACMEAccountInfo account = observer.account(&status);
        EXPECT_EQ(status, 200); // the registration made the account
        EXPECT_EQ(std::vector<std::string>(account.contact.begin(), account.contact.end()), step.contact)
            << step.email;
    }
}

// pebble logs the path of every request it handles.
int requests_logged(const test::PebbleServer& pebble, const std::string& line)
{
    const std::string log = pebble.log();
    int count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    return count;
}

TEST_F(AcmeFlowPebble, AnInvalidContactEndsTheRegistrationWithItsDetail)
{
    const auto e = enrolment();
    e->acme.SetContactEmail("admin@@relay.test");
    const int orders_before = requests_logged(*s_pebble, "POST /order-plz");
    e->register_domain(true);
    ASSERT_EQ(e->errors.size(), 1u);
    EXPECT_NE(e->errors.front().find("\"admin@@relay.test\""), std::string::npos) << e->errors.front();
    EXPECT_EQ(e->done, 0);
    EXPECT_EQ(requests_logged(*s_pebble, "POST /order-plz"), orders_before);

    // The address put right, the same key registers and orders.
    e->clear();
    e->answer = Enrolment::Answer::Decline;
    e->acme.SetContactEmail("admin@relay.test");
    e->register_domain(true);
    EXPECT_TRUE(e->errors.empty()) << e->errors.front();
    EXPECT_EQ(e->done, 1);
    EXPECT_EQ(requests_logged(*s_pebble, "POST /order-plz"), orders_before + 1);
}

TEST_F(AcmeFlowPebble, WrongKeyAuthorizationMakesTheOrderInvalid)
{
    const auto e = enrolment();
    e->answer = Enrolment::Answer::Wrong;
    e->acme.RegisterDomainNow();
    ASSERT_EQ(e->done, 1);
    ASSERT_EQ(e->challenges.size(), 1u);
    const std::string token = e->challenges.front().token;
    Observer observer(s_pebble->directory_url(), m_account_key);
    const TACMEOrderInfo order = observer.wait_order(e->acme.OrderURL(), "invalid");
    TACMEAuthorization authorization;
    fromJSON(observer.get(order.authorizations.at(0)), authorization);
    ASSERT_EQ(authorization.challenges.size(), 1u);
    const std::string detail = authorization.challenges.front().error.detail;
    EXPECT_NE(detail.find(token), std::string::npos) << detail;

    e->clear();
    e->finalize(false);
    // The name in brackets, the detail, CR LF. pebble 2.4 sends no validation
    // record, so the line with its URL is shown by the scripted authority.
    EXPECT_EQ(e->errors, (std::vector<std::string> { "[" + m_domain + "] " + detail + "\r\n" }));
    EXPECT_EQ(e->acme.OrderStatus(), osInvalid);
}

// A second registration whose new order pebble refuses leaves nothing for
// Finalize, not the first order, which is ready to be finalised.
TEST_F(AcmeFlowPebble, ARefusedOrderLeavesNothingToFinalize)
{
    const auto e = enrolment();
    e->register_domain(true);
    ASSERT_TRUE(e->errors.empty()) << e->errors.front();
    const std::string first = e->acme.OrderURL();
    ASSERT_FALSE(first.empty());
    Observer(s_pebble->directory_url(), m_account_key).wait_order(first, "ready");

    e->clear();
    e->acme.SetDomainName("not_a_host_name." + m_domain);
    e->register_domain(true);
    EXPECT_EQ(e->errors,
        (std::vector<std::string> { "Order included DNS identifier with a value containing an illegal "
                                    "character: '_' (urn:ietf:params:acme:error:malformed)" }));
    EXPECT_EQ(e->acme.OrderURL(), "");

    const int finalized = requests_logged(*s_pebble, "POST /finalize-order/");
    e->clear();
    e->finalize(true);
    EXPECT_EQ(e->errors, (std::vector<std::string> { "No OrderURL, call RegisterDomain first" }));
    EXPECT_TRUE(e->certificate.empty());
    EXPECT_EQ(requests_logged(*s_pebble, "POST /finalize-order/"), finalized);
}

TEST_F(AcmeFlowPebble, FinalizeBeforeValidationOffersTheChallengesAgain)
{
    const auto e = enrolment();
    e->answer = Enrolment::Answer::Decline;
    e->acme.RegisterDomainNow();
    ASSERT_EQ(e->challenges.size(), 1u);
    const std::string order_url = e->acme.OrderURL();

    // Still pending: the same challenge again, now answered.
    e->clear();
    e->answer = Enrolment::Answer::Right;
    e->acme.FinalizeDomainNow();
    EXPECT_TRUE(e->errors.empty()) << e->errors.front();
    ASSERT_EQ(e->challenges.size(), 1u);
    EXPECT_EQ(e->done, 1);
    EXPECT_EQ(e->status_at_done, osPending);
    EXPECT_EQ(e->acme.OrderURL(), order_url);
    Observer(s_pebble->directory_url(), m_account_key).wait_order(order_url, "ready");
}

// pebble reuses every valid authorization for a new order of the same
// account, as Let's Encrypt does for up to 30 days: the order of a second
// enrolment is "ready" when it is made, and its finalisation in the same
// request answers "processing".
class AcmeFlowReuse : public AcmeFlowPebble, public ::testing::WithParamInterface<bool> {
protected:
    static void SetUpTestSuite()
    {
        test::PebbleOptions options;
        options.environment = { { "PEBBLE_AUTHZREUSE", "100" } };
        s_pebble = new test::PebbleServer(options);
        s_responder = new test::Http01Responder(s_pebble->http_port());
    }
};

TEST_P(AcmeFlowReuse, ASecondEnrolmentEndsWithItsChainAndNoOrderIsLeftBehind)
{
    const bool submit = GetParam();
    const auto e = enrolment({ m_domain });
    Observer observer(s_pebble->directory_url(), m_account_key);

    std::vector<std::string> orders;
    std::vector<TStrings> chains;
    for (const bool second : { false, true }) {
        SCOPED_TRACE(second ? "second enrolment" : "first enrolment");
        e->clear();
        e->register_domain(submit);
        const std::string order_url = e->acme.OrderURL();
        ASSERT_FALSE(order_url.empty());
        ASSERT_TRUE(orders.empty() || order_url != orders.back());
        if (second) {
            // Finalised by the registration itself.
            EXPECT_TRUE(e->challenges.empty());
            EXPECT_EQ(e->done, 0);
            if (e->certificate.empty()) {
                EXPECT_EQ(e->errors, (std::vector<std::string> { "Unknow status" }));
            }
        }
        // The user's presses of Finalize, each once the order has moved on.
        for (int press = 0; press < 3 && e->certificate.empty(); ++press) {
            observer.wait_order(order_url, press == 0 && !second ? "ready" : "valid");
            e->clear();
            e->finalize(submit);
        }
        ASSERT_FALSE(e->certificate.empty()) << (e->errors.empty() ? "" : e->errors.front());
        EXPECT_TRUE(e->errors.empty()) << e->errors.front();
        orders.push_back(order_url);
        chains.push_back(e->certificate);
    }
    EXPECT_NE(chains[0], chains[1]);

    // The account's orders are these two, and each one's certificate is the
    // chain the tool delivered: none was issued and left behind.
    const auto account = boost::json::parse(observer.get("")).as_object();
    const auto listed = boost::json::parse(observer.get(std::string(account.at("orders").as_string())));
    std::vector<std::string> held;
    for (const auto& url : listed.at("orders").as_array())
        held.emplace_back(url.as_string());
    std::sort(held.begin(), held.end());
    std::vector<std::string> made = orders;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(held, made);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        TACMEOrderInfo order;
        fromJSON(observer.get(orders[i]), order);
        EXPECT_EQ(order.status, "valid");
        EXPECT_EQ(TextToLines(observer.get(order.certificate)), chains[i]) << orders[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, AcmeFlowReuse, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "Worker" : "Now"; });

} // namespace
