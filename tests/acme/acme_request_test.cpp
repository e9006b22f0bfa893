// The requests: the JWS envelope as OpenSSL verifies it, where events fire,
// failures of a submitted request, a component destroyed while its request
// runs, and requests aborted while they wait on the network.
#include "acme_test_keys.h"

#include "platform/os/eabort.h"
#include "platform/os/synchronize.h"
#include "support/acme_stand_in.h"
#include "support/pebble_server.h"

#include <openssl/evp.h>

#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test::TProbeRequest;

// Maps the URL-safe alphabet back to the standard one and pads to a multiple of four, because
// EVP_DecodeBlock takes only padded standard Base64. That call counts each '=' as a decoded zero
// byte, so the added padding is subtracted afterwards: "YQ" becomes "YQ==", decodes to 3 bytes,
// and 3 - 2 leaves 1. An empty text stays empty.
std::string Base64URLDecodeText(std::string_view text)
{
    std::string padded(text);
    for (char& c : padded)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (padded.size() % 4 != 0)
        padded += '=';
    // Decoded output is at most three quarters of the padded length, so a buffer of the padded
    // size is always large enough.
    std::string out(padded.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
    out.resize(static_cast<std::size_t>(n) - (padded.size() - text.size()));
    return out;
}

// True only when both the set-up and the check return 1. With an RSA key and SHA-256 this is the
// RS256 check that the envelopes claim.
bool Verifies(EVP_PKEY* key, const std::string& data, const std::string& signature)
{
    const platform::ssl::MdCtxPtr context(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size())
        == 1;
}

// Builds a fresh component per test. It is held by a unique_ptr so that a test can destroy it
// while its requests still run.
class AcmeRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_acme = std::make_unique<TYrnACME>();
        m_acme->SetDomainName("relay.example");
        m_acme->SetAccountKey(test::account_key_pem());
        m_acme->SetDomainKey(test::domain_key_pem());
        // The second SetDomainName replaces the first, so "relay.test" is the name in effect.
        m_acme->SetDomainName("relay.test");
        // A loopback directory on a port from free_port. The transport-failure test relies on
        // nothing answering there.
        m_acme->SetDirectory("https://127.0.0.1:" + std::to_string(test::free_port()) + "/dir");
    }
    std::unique_ptr<TYrnACME> m_acme;
};

TEST_F(AcmeRequest, EnvelopesVerifyWithTheAccountKey)
{
    TProbeRequest r(m_acme.get());
    // The private account key, whose public half verifies each envelope below.
    const platform::ssl::PkeyPtr key = m_acme->LoadPrivateKey(ktAccount);
    const std::string url = "https://localhost:14000/my-account/1?x=a&y=%20";
    const TJKSProtection header { url, "RS256", TCustomACMEThread::JSONWebKey(r.FAccountKey), "nonce-1" };
    // One JSON payload and one empty payload. The empty one is the POST-as-GET form and must stay
    // empty after encoding.
    for (const std::string& payload :
        { std::string(R"({"contact":[],"termsOfServiceAgreed":true})"), std::string() }) {
        TJOSERequest envelope;
        fromJSON(r.JOSEBody(toJSON(header), payload), envelope);
        const std::string protected_text = Base64URLDecodeText(envelope.protected_);
        // The protected header keeps the order url, alg, jwk, nonce, and the JWK's members appear
        // as e, kty, n.
        EXPECT_EQ(protected_text,
            R"({"url":")" + url + R"(","alg":"RS256","jwk":{"e":"AQAB","kty":"RSA","n":")"
                + Base64URLEncode(r.FAccountKey.n) + R"("},"nonce":"nonce-1"})");
        EXPECT_EQ(Base64URLDecodeText(envelope.payload), payload);
        EXPECT_EQ(envelope.payload.empty(), payload.empty());
        // The signature covers the two encoded parts and the full stop.
        EXPECT_TRUE(Verifies(key.get(), envelope.protected_ + "." + envelope.payload,
            Base64URLDecodeText(envelope.signature)));
        // A 2048-bit RSA key gives a 256-byte signature.
        EXPECT_EQ(Base64URLDecodeText(envelope.signature).size(), 256u);
    }
    // A POST-as-GET carries "payload":"" (never null, never left out).
    EXPECT_NE(r.JOSEBody(toJSON(header), "").find(R"(,"payload":"",)"), std::string::npos);

    // No key that signs: an empty signature, nothing raised.
    r.FSigningKey.reset();
    // With the signing key reset, Sign yields an empty string instead of raising, and the envelope
    // carries that empty signature.
    EXPECT_TRUE(r.Sign("data").empty());
    EXPECT_NE(r.JOSEBody(toJSON(header), "").find(R"("signature":""})"), std::string::npos);
}

TEST_F(AcmeRequest, ARequestRunHereFiresItsEventsHereASubmittedOneOnTheMainThread)
{
    std::vector<std::thread::id> done_on;
    m_acme->SetOnDone([&](TYrnACME* sender) {
        EXPECT_EQ(sender, m_acme.get());
        done_on.push_back(std::this_thread::get_id());
    });
    // Atomic because the worker thread writes it and the main thread reads it.
    std::atomic<std::thread::id> executed_on;
    const auto body = [&](TProbeRequest& r) {
        executed_on = std::this_thread::get_id();
        // Synchronize carries DoDone to the thread that events belong to. Where that thread is
        // depends on how the request was started.
        r.Synchronize([&r] { r.DoDone(); });
    };

    // Run directly on a thread that is not the main thread.
    std::thread caller([&] {
        TProbeRequest r(m_acme.get(), body);
        // Execute is called directly, so OnDone must fire on this same non-main thread.
        r.Execute();
    });
    caller.join();
    ASSERT_EQ(done_on.size(), 1u);
    EXPECT_EQ(done_on[0], executed_on.load());
    EXPECT_NE(done_on[0], std::this_thread::get_id());

    // Submitted from the main thread.
    (new TProbeRequest(m_acme.get(), body))->Submit();
    EXPECT_TRUE(
        test::run_main_thread_until([&] { return done_on.size() == 2 && m_acme->RequestCount()->Idle(); }));
    EXPECT_EQ(done_on[1], std::this_thread::get_id());
    EXPECT_NE(executed_on.load(), std::this_thread::get_id());
}

TEST_F(AcmeRequest, ASubmittedRequestReportsItsTransportFailureAndEndsAtItsError)
{
    std::vector<std::string> errors;
    m_acme->SetOnError([&](TYrnACME*, const std::string& error) { errors.push_back(error); });
    std::atomic<bool> went_on { false };

    // Nothing listens on the directory's port.
    (new TProbeRequest(m_acme.get(), [&](TProbeRequest& r) {
        // Get raises on the refused connection, so the line after it never runs.
        r.Get(r.FDirectoryURL);
        went_on = true;
    }))->Submit();
    EXPECT_TRUE(test::run_main_thread_until([&] { return m_acme->RequestCount()->Idle(); }));
    ASSERT_EQ(errors.size(), 1u);
    // The reported error names the host it could not reach.
    EXPECT_NE(errors[0].find("127.0.0.1"), std::string::npos) << errors[0];
    EXPECT_FALSE(went_on);

    // Run here, the failure reaches the caller.
    {
        // Run directly, the failure propagates to the caller as EHTTPError and OnError does not
        // fire, so the count stays at one.
        TProbeRequest direct(m_acme.get(), [](TProbeRequest& r) { r.Get(r.FDirectoryURL); });
        EXPECT_THROW(direct.Execute(), EHTTPError);
        EXPECT_EQ(errors.size(), 1u);
    }

    // A step's own error ends the request; a handler that raises ends it too.
    for (const bool handler_raises : { false, true }) {
        if (handler_raises)
            m_acme->SetOnError([&](TYrnACME*, const std::string& error) {
                errors.push_back(error);
                throw std::runtime_error("handler failed");
            });
        (new TProbeRequest(m_acme.get(), [&](TProbeRequest& r) {
            // A step sets FError and fires DoError itself. The request then stops before setting
            // went_on.
            r.FError = "Unknow status";
            r.Synchronize([&r] { r.DoError(); });
            went_on = true;
        }))->Submit();
        EXPECT_TRUE(test::run_main_thread_until([&] { return m_acme->RequestCount()->Idle(); }));
        EXPECT_EQ(errors.back(), "Unknow status");
        EXPECT_FALSE(went_on);
    }
    // One transport failure plus the two step errors.
    EXPECT_EQ(errors.size(), 3u);
}

TEST_F(AcmeRequest, DestroyingTheComponentWaitsForItsRequestsWhoseEventsStillFire)
{
    std::atomic<bool> go { false };
    std::atomic<int> freed { 0 };
    int done = 0;
    m_acme->SetOnDone([&](TYrnACME*) { ++done; });
    // Counts each request's destruction so the test can show that the component freed all three.
    struct Counted : TProbeRequest {
        Counted(TYrnACME* acme, std::function<void(TProbeRequest&)> body, std::atomic<int>& freed)
            : TProbeRequest(acme, std::move(body))
            , m_freed(freed)
        {
        }
        ~Counted() override { ++m_freed; }
        std::atomic<int>& m_freed;
    };
    for (int i = 0; i < 3; ++i) {
        (new Counted(
             m_acme.get(),
             [&](TProbeRequest& r) {
                 // Each request spins until go is set, so all three are still running when the
                 // component is destroyed.
                 while (!go)
                     std::this_thread::sleep_for(1ms);
                 r.Synchronize([&r] { r.DoDone(); });
                 // Each request fires OnDone twice, so three requests give the six counted below.
                 r.Synchronize([&r] { r.DoDone(); });
             },
             freed))
            ->Submit();
    }
    go = true;
    // Destroying the component must wait for its three requests, let their events fire, and free
    // them.
    m_acme.reset();
    EXPECT_EQ(freed.load(), 3);
    EXPECT_EQ(done, 6);
}

TEST_F(AcmeRequest, AbortedRequestsEndWithoutAnEventAndLaterOnesRun)
{
    // The stand-in presents the test certificate for localhost.
    const test::ScopedEnv ca_bundle("CURL_CA_BUNDLE", test::data_path("tls/root_ca.pem").string());
    test::AcmeStandIn server;
    server.hold("GET", "/dir");
    m_acme->SetDirectory(server.directory_url());
    std::vector<std::string> errors;
    int done = 0;
    m_acme->SetOnError([&](TYrnACME*, const std::string& error) { errors.push_back(error); });
    m_acme->SetOnDone([&](TYrnACME*) { ++done; });
    // The first DoDone marks that the request has started. The second comes only if the held Get
    // ever returns.
    const auto body = [](TProbeRequest& r) {
        r.Synchronize([&r] { r.DoDone(); });
        r.Get(r.FDirectoryURL);
        r.Synchronize([&r] { r.DoDone(); });
    };

    // Two requests wait for the directory, which never comes (the second
    // behind the first). Without the abort they would wait out the client's
    // time-out (120 s), beyond the wait here.
    (new TProbeRequest(m_acme.get(), body))->Submit();
    (new TProbeRequest(m_acme.get(), body))->Submit();
    // done == 2 means both requests have started, while a single directory request at the server
    // shows the second still waiting behind the first.
    EXPECT_TRUE(test::run_main_thread_until([&] { return done == 2 && server.requests().size() == 1; }));
    m_acme->AbortRequests();
    EXPECT_TRUE(test::run_main_thread_until([&] { return m_acme->RequestCount()->Idle(); }));
    // The aborted requests fire neither their second OnDone nor OnError.
    EXPECT_EQ(done, 2);
    EXPECT_TRUE(errors.empty()) << errors.front();

    // A request made after the abort runs as usual.
    (new TProbeRequest(m_acme.get(), [](TProbeRequest& r) {
        r.Synchronize([&r] { r.DoDone(); });
    }))->Submit();
    EXPECT_TRUE(test::run_main_thread_until([&] { return m_acme->RequestCount()->Idle(); }));
    // The request made after the abort runs normally and adds the third OnDone.
    EXPECT_EQ(done, 3);
}

} // namespace
