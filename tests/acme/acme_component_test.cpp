// The component: directories and environments, stored properties, the checks
// of the entry points and their order, and how errors are reported.
#include "acme_test_keys.h"

#include "platform/os/eabort.h"
#include "support/expect_throw.h"
#include "support/pebble_server.h"

#include <gtest/gtest.h>

namespace {

// Directory URLs of the two known environments; only an exact match with one of them maps to its
// environment.
const std::string k_staging = "https://acme-staging-v02.api.letsencrypt.org/directory";
const std::string k_production = "https://acme-v02.api.letsencrypt.org/directory";

TEST(AcmeComponent, ANewComponentTalksToStagingAndStoresNeither)
{
    TYrnACME acme;
    // A new component points at staging and stores neither the environment nor the directory.
    EXPECT_EQ(acme.Environment(), TEnvironment::StagingV2);
    EXPECT_EQ(acme.Directory(), k_staging);
    EXPECT_FALSE(acme.IsEnvironmentStored());
    EXPECT_FALSE(acme.IsDirectoryStored());
    EXPECT_EQ(acme.OrderStatus(), osNone);
    EXPECT_TRUE(acme.OrderURL().empty());

    std::vector<std::string> names;
    std::vector<std::string> stored;
    // Walks the published properties in their declared order and calls each property's Stored
    // member to see whether it is stored.
    for (const auto& p : TYrnACME::PublishedProperties()) {
        names.emplace_back(p.Name);
        if ((acme.*p.Stored)())
            stored.emplace_back(p.Name);
    }
    const std::vector<std::string> published { "Environment", "Directory", "DomainName", "SubjectAltNames",
        "ContactEmail", "AccountKey", "DomainKey", "OnPassword", "OnHttpChallenge", "OnCertificate",
        "OnError", "OnDone" };
    EXPECT_EQ(names, published);
    // All the properties except the first two, Environment and Directory, are stored on a new
    // component.
    EXPECT_EQ(stored, std::vector<std::string>(published.begin() + 2, published.end()));
    // Pins the three enumerations to one byte each.
    static_assert(sizeof(TEnvironment) == 1 && sizeof(TKeyType) == 1 && sizeof(TACMEOrderStatus) == 1);
}

TEST(AcmeComponent, DirectoryAndEnvironmentFollowEachOther)
{
    struct Case {
        std::string directory;
        TEnvironment environment;
    } cases[] = {
        { k_production, TEnvironment::ProductionV2 },
        { k_staging, TEnvironment::StagingV2 },
        { "https://ACME-v02.api.letsencrypt.org/directory", TEnvironment::Custom },
        { k_production + "/", TEnvironment::Custom },
        { " " + k_production, TEnvironment::Custom },
        { "https://localhost:14000/dir", TEnvironment::Custom },
        { "", TEnvironment::Custom },
    };
    for (const Case& c : cases) {
        TYrnACME acme;
        acme.SetDirectory(c.directory);
        EXPECT_EQ(acme.Environment(), c.environment) << c.directory;
        EXPECT_EQ(acme.Directory(), c.directory);
        EXPECT_EQ(acme.IsDirectoryStored(), c.environment == TEnvironment::Custom);
    }

    TYrnACME acme;
    acme.SetEnvironment(TEnvironment::ProductionV2);
    EXPECT_EQ(acme.Directory(), k_production);
    // Switching to Custom keeps the current URL, but now stores it; a later switch to Custom keeps
    // the URL the caller set.
    acme.SetEnvironment(TEnvironment::Custom);
    EXPECT_EQ(acme.Directory(), k_production);
    EXPECT_TRUE(acme.IsDirectoryStored());
    acme.SetDirectory("https://other/dir");
    acme.SetEnvironment(TEnvironment::Custom);
    EXPECT_EQ(acme.Directory(), "https://other/dir");
}

TEST(AcmeComponent, ListPropertiesCopyTheCallersLines)
{
    TYrnACME acme;
    TStrings names { "a.example", "b.example" };
    acme.SetSubjectAltNames(names);
    // Changing the caller's list after the setter has run leaves the component's copy unchanged.
    names.emplace_back("c.example");
    EXPECT_EQ(acme.SubjectAltNames(), (TStrings { "a.example", "b.example" }));
    // GetStrings maps the index 0 to the account key, 1 to the domain key and 2 to the subject
    // alternative names.
    EXPECT_EQ(&acme.GetStrings(2), &acme.SubjectAltNames());
    EXPECT_EQ(&acme.GetStrings(0), &acme.AccountKey());
    EXPECT_EQ(&acme.GetStrings(1), &acme.DomainKey());
    // Splitting accepts CRLF, LF and a lone CR. A final line break adds no empty line, while an
    // empty line between two others is kept.
    EXPECT_EQ(TextToLines("a\r\nb\nc\rd\n"), (TStrings { "a", "b", "c", "d" }));
    EXPECT_EQ(TextToLines("a\n\nb"), (TStrings { "a", "", "b" }));
    EXPECT_EQ(LinesToText({ "a", "b" }), "a\nb\n");
}

struct CheckSetup {
    // Port 9 on the loopback address, so a request sent past the checks fails in transport rather
    // than passing.
    std::string directory = "https://127.0.0.1:9/dir";
    std::string domain = "relay.example";
    bool challenge = true;
    bool certificate = true;
    bool finalize = false;
};

// Runs one entry point on a component set up from s and returns the message of the EACMEError it
// throws. Starting from osExpired shows that a failed check leaves the order status as it was.
std::string FirstCheckFailure(const CheckSetup& s)
{
    TYrnACME acme;
    acme.SetDirectory(s.directory);
    acme.SetDomainName(s.domain);
    if (s.challenge)
        acme.SetOnHttpChallenge(
            [](TYrnACME*, const std::string&, const std::string&, const std::string&, bool&) {});
    if (s.certificate)
        acme.SetOnCertificate([](TYrnACME*, const TStrings&) {});
    acme.SetOrderStatus(osExpired);
    const auto e = test::thrown<EACMEError>([&] {
        if (s.finalize)
            acme.FinalizeDomain();
        else
            acme.RegisterDomain();
    });
    if (!e)
        return "(no failure)";
    EXPECT_EQ(acme.OrderStatus(), osExpired) << "a failed check changes nothing";
    return e->what();
}

TEST(AcmeComponent, ChecksRunInOrderAndOnlyTheFirstFailureIsReported)
{
    struct Case {
        CheckSetup setup;
        const char* message;
    } cases[] = {
        { { " \t\r\n", "", false, false }, "Specify a Directory URL or an Environment" },
        { { "", "x", true, true }, "Specify a Directory URL or an Environment" },
        { { "https://127.0.0.1:9/dir", " \t ", false, false }, "DomainName is not defined" },
        { { "https://127.0.0.1:9/dir", "relay.example", false, false }, "OnHttpChallenge is not defined" },
        { { "https://127.0.0.1:9/dir", "relay.example", true, false }, "OnCertificate is not defined" },
        { { "https://127.0.0.1:9/dir", "", false, false, true }, "DomainName is not defined" },
        { { "  https://127.0.0.1:9/dir  ", "relay.example", true, true, true },
            "No OrderURL, call RegisterDomain first" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirstCheckFailure(c.setup), c.message) << c.message;
}

TEST(AcmeComponent, WithAnErrorHandlerTheCallerGetsTheSilentAbort)
{
    TYrnACME acme;
    // A blank directory makes every entry point fail its first check.
    acme.SetDirectory(" ");
    std::vector<std::string> errors;
    acme.SetOnError([&](TYrnACME* sender, const std::string& error) {
        EXPECT_EQ(sender, &acme);
        errors.push_back(error);
    });
    // With an error handler set, the message goes to the handler and the caller gets EAbort
    // instead of EACMEError; UnregisterDomain runs the same check.
    EXPECT_THROW(acme.RegisterDomainNow(), EAbort);
    EXPECT_THROW(acme.UnregisterDomain("", 0), EAbort);
    EXPECT_EQ(errors,
        (std::vector<std::string> {
            "Specify a Directory URL or an Environment", "Specify a Directory URL or an Environment" }));

    // A handler that raises replaces the silent abort.
    acme.SetOnError(
        [](TYrnACME*, const std::string& error) { throw std::runtime_error("handler: " + error); });
    // The exception from the handler reaches the caller in place of the EAbort.
    EXPECT_THROW_MSG(
        acme.FinalizeDomainNow(), std::runtime_error, "handler: Specify a Directory URL or an Environment");
}

TEST(AcmeComponent, PasswordsAreAskedForTheDomainKeyFirstThenTheAccountKey)
{
    TStrings account, domain;
    TYrnACME::GeneraRSAKey(account, "account-pass", 2048);
    TYrnACME::GeneraRSAKey(domain, "domain-pass", 2048);
    TYrnACME acme;
    acme.SetDomainName("relay.example");
    acme.SetAccountKey(account);
    acme.SetDomainKey(domain);
    std::vector<TKeyType> asked;
    acme.SetOnPassword([&](TYrnACME*, TKeyType type, std::string& password) {
        asked.push_back(type);
        password = type == ktAccount ? "account-pass" : "domain-pass";
        return true;
    });
    // Building the probe request asks for both passwords, the domain key first and then the
    // account key.
    const test::TProbeRequest request(&acme);
    EXPECT_EQ(asked, (std::vector<TKeyType> { ktDomain, ktAccount }));
    EXPECT_EQ(request.FThumbprint.size(), 43u);
    // The 43-character thumbprint must equal the one computed from the account key that the
    // request holds.
    EXPECT_EQ(request.FThumbprint, TCustomACMEThread::Thumbprint(request.FAccountKey));
}

TEST(AcmeComponent, ADeclinedPasswordEndsTheRegistrationBeforeAnythingIsSent)
{
    TStrings domain;
    TYrnACME::GeneraRSAKey(domain, "domain-pass", 2048);
    TYrnACME acme;
    // Nothing listens on the discard port; a request sent there would fail
    // with a transport message, not a key message.
    acme.SetDirectory("https://127.0.0.1:9/dir");
    acme.SetDomainName("relay.example");
    acme.SetAccountKey(test::account_key_pem());
    acme.SetDomainKey(domain);
    acme.SetOnHttpChallenge(
        [](TYrnACME*, const std::string&, const std::string&, const std::string&, bool&) {});
    acme.SetOnCertificate([](TYrnACME*, const TStrings&) {});
    // Declining every password makes the first key asked for, the domain key, fail.
    acme.SetOnPassword([](TYrnACME*, TKeyType, std::string&) { return false; });
    acme.SetOrderStatus(osPending);
    EXPECT_THROW_MSG(acme.RegisterDomainNow(), EACMEError, "Invalid Domain private key");
    // The failure resets a pending order to osNone, and the idle request count shows nothing went
    // out.
    EXPECT_EQ(acme.OrderStatus(), osNone);
    EXPECT_TRUE(acme.RequestCount()->Idle());
}

} // namespace
