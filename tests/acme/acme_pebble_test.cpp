// The signed requests against a real ACME server (pebble on loopback).
#include "acme_test_keys.h"
#include "platform/os/eabort.h"
#include "platform/os/synchronize.h"
#include "support/expect_throw.h"
#include "support/pebble_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace {

using test::TProbeRequest;

class AcmePebble : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pebble = new test::PebbleServer(); }
    static void TearDownTestSuite()
    {
        delete s_pebble;
        s_pebble = nullptr;
    }

    void SetUp() override
    {
        m_acme.SetDirectory(s_pebble->directory_url());
        m_acme.SetDomainName("relay.test");
        m_acme.SetAccountKey(test::account_key_pem());
        m_acme.SetDomainKey(test::domain_key_pem());
        m_acme.SetDomainName("relay.test");
    }

    // The directory and a first nonce, as every request starts; the answer
    // that brought the nonce.
    static AcmeAnswer Start(TProbeRequest& r)
    {
        fromJSON(r.Get(r.FDirectoryURL).body, r.FDirectory);
        AcmeAnswer nonce = r.Head(r.FDirectory.newNonce);
        r.FReplayNonce = nonce.replay_nonce;
        return nonce;
    }

    static std::string NewAccountPayload()
    {
        TACMENewAccount account;
        account.termsOfServiceAgreed = true;
        return toJSON(account);
    }

    static test::PebbleServer* s_pebble;
    TYrnACME m_acme;
};

test::PebbleServer* AcmePebble::s_pebble = nullptr;

TEST_F(AcmePebble, DirectoryNonceAccountAndPostAsGet)
{
    // An authority of its own: the suite's knows the account key once any
    // other test has enrolled, and the first answer would be 200.
    const test::PebbleServer own;
    m_acme.SetDirectory(own.directory_url());
    std::string first_location;
    for (const long expected : { 201L, 200L }) {
        TProbeRequest r(&m_acme);
        EXPECT_EQ(Start(r).status, 200);
        EXPECT_FALSE(r.FDirectory.newAccount.empty());
        EXPECT_FALSE(r.FReplayNonce.empty());

        AcmeAnswer answer = r.PostJWK(r.FDirectory.newAccount, NewAccountPayload());
        EXPECT_EQ(answer.status, expected) << answer.body;
        r.FLocation = answer.location;
        ASSERT_FALSE(r.FLocation.empty());
        if (first_location.empty())
            first_location = r.FLocation;
        EXPECT_EQ(r.FLocation, first_location);
        TACMEAccountInfo info;
        fromJSON(answer.body, info);
        EXPECT_EQ(info.status, "valid");
        EXPECT_FALSE(r.FReplayNonce.empty());
        EXPECT_EQ(r.FReplayNonce, answer.replay_nonce);

        // POST-as-GET of the account, signed with its URL as "kid".
        answer = r.PostKID(r.FLocation, "");
        EXPECT_EQ(answer.status, 200) << answer.body;
        fromJSON(answer.body, info);
        EXPECT_EQ(info.status, "valid");
    }
}

// What the caller gets from a signed request the authority refuses: the
// error document's words, raised by the answer's check (no OnError handler
// here), never a failure of the signing itself.
std::string Refusal(const std::function<void()>& request)
{
    const auto e = test::thrown<EACMEError>(request);
    return e ? e->what() : std::string();
}

TEST_F(AcmePebble, BrokenOrMissingSignatureBringsTheErrorDocument)
{
    TProbeRequest r(&m_acme);
    Start(r);
    // Signed by the domain key while the header carries the account key.
    TBytes n, e;
    r.FSigningKey = m_acme.GetSigningKey(ktDomain, n, e);
    std::string refusal = Refusal([&] { r.PostJWK(r.FDirectory.newAccount, NewAccountPayload()); });
    EXPECT_NE(refusal.find("(urn:ietf:params:acme:error:"), std::string::npos) << refusal;

    // No key: the envelope goes out with an empty signature.
    r.FSigningKey.reset();
    refusal = Refusal([&] { r.PostJWK(r.FDirectory.newAccount, NewAccountPayload()); });
    EXPECT_NE(refusal.find("(urn:ietf:params:acme:error:"), std::string::npos) << refusal;
}

// Records on which thread each event of the component fires.
struct EventThreads {
    std::mutex lock; // guards the fields below
    std::vector<std::thread::id> threads;
    std::vector<std::string> errors;
    bool ended = false;

    void Attach(TYrnACME& acme)
    {
        const auto note = [this](bool end) {
            std::lock_guard guard(lock);
            threads.push_back(std::this_thread::get_id());
            ended = ended || end;
        };
        acme.SetDomainName("relay.test");
        acme.SetOnHttpChallenge([note](TYrnACME*, const std::string&, const std::string&, const std::string&,
                                    bool&) { note(false); });
        acme.SetOnCertificate([note](TYrnACME*, const TStrings&) { note(true); });
        acme.SetOnDone([note](TYrnACME*) { note(true); });
        acme.SetOnError([this, note](TYrnACME*, const std::string& error) {
            {
                std::lock_guard guard(lock);
                errors.push_back(error);
            }
            note(true);
        });
    }
    bool Ended()
    {
        std::lock_guard guard(lock);
        return ended;
    }
};

TEST_F(AcmePebble, RegisterDomainNowFiresItsEventsOnTheCallingThread)
{
    EventThreads events;
    events.Attach(m_acme);
    std::thread::id caller_id;
    std::thread caller([&] {
        caller_id = std::this_thread::get_id();
        try {
            m_acme.RegisterDomainNow();
        } catch (const EAbort&) {
        }
    });
    caller.join();
    ASSERT_TRUE(events.Ended()) << "no event ended the registration";
    EXPECT_TRUE(events.errors.empty()) << events.errors.front();
    for (const std::thread::id id : events.threads)
        EXPECT_EQ(id, caller_id);
}

TEST_F(AcmePebble, RegisterDomainFiresItsEventsOnTheMainThread)
{
    EventThreads events;
    events.Attach(m_acme);
    m_acme.RegisterDomain();
    ASSERT_TRUE(test::run_main_thread_until([&] { return events.Ended() && m_acme.RequestCount()->Idle(); }))
        << "no event ended the registration";
    EXPECT_TRUE(events.errors.empty()) << events.errors.front();
    for (const std::thread::id id : events.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(AcmePebbleNonces, RejectedNonceIsWhatTheCallerSees)
{
    test::PebbleOptions options;
    options.nonce_reject_percent = 100;
    options.resolve_to_loopback = false;
    test::PebbleServer pebble(options);
    TYrnACME acme;
    acme.SetDirectory(pebble.directory_url());
    acme.SetDomainName("relay.test");
    acme.SetAccountKey(test::account_key_pem());
    acme.SetDomainKey(test::domain_key_pem());
    acme.SetDomainName("relay.test");
    TProbeRequest r(&acme);
    fromJSON(r.Get(r.FDirectoryURL).body, r.FDirectory);
    r.FReplayNonce = r.Head(r.FDirectory.newNonce).replay_nonce;
    TACMENewAccount account;
    account.termsOfServiceAgreed = true;
    const std::string first = r.FReplayNonce;
    const std::string refusal = Refusal([&] { r.PostJWK(r.FDirectory.newAccount, toJSON(account)); });
    EXPECT_EQ(refusal.rfind("JWS has an invalid anti-replay nonce", 0), 0u) << refusal;
    EXPECT_TRUE(refusal.ends_with(" (urn:ietf:params:acme:error:badNonce)")) << refusal;
    // Not retried; the answer's nonce is the next one all the same.
    EXPECT_NE(r.FReplayNonce, first);
}

} // namespace
