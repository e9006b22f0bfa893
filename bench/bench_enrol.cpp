// One whole enrolment by the ACME client, for bench/enrol_bench.sh: register,
// HTTP-01 answered by the tests' responder on the authority's validation
// port, then Finalize at once when the authority has fetched every answer and
// again while the order is still pending or processing (as a user pressing
// Finalize would), until the chain is downloaded.
#include "acme/yrn_acme.h"
#include "platform/os/eabort.h"
#include "support/http01_responder.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string directory, account_key, domain_key, domain, email, out;
    // A port of 0 means it was not given; parse then rejects it.
    int http_port = 0;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
        "usage: bench_enrol --directory URL --http-port N --account-key FILE --domain-key FILE "
        "--domain NAME [--email ADDRESS] --out FILE\n");
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    const std::map<std::string, std::string*> texts { { "--directory", &o.directory },
        { "--account-key", &o.account_key }, { "--domain-key", &o.domain_key }, { "--domain", &o.domain },
        { "--email", &o.email }, { "--out", &o.out } };
    // Arguments are read as name-value pairs. A final name with no value is never looked at, and
    // any other unknown name ends the run with status 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--http-port")
            o.http_port = std::atoi(argv[i + 1]);
        else if (auto it = texts.find(name); it != texts.end())
            *it->second = argv[i + 1];
        else
            usage();
    }
    // Only --email may be left out.
    if (o.directory.empty() || o.account_key.empty() || o.domain_key.empty() || o.domain.empty()
        || o.out.empty() || o.http_port <= 0)
        usage();
    return o;
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    const auto start = std::chrono::steady_clock::now();
    // Started first, so it is already listening when the authority fetches an answer.
    test::Http01Responder responder(o.http_port);

    TYrnACME acme;
    acme.SetDirectory(o.directory);
    acme.SetDomainName(o.domain);
    acme.SetSubjectAltNames({ o.domain }); // the authority reads the names from here
    acme.SetContactEmail(o.email);
    acme.SetAccountKey(TextToLines(test::read_file(o.account_key)));
    acme.SetDomainKey(TextToLines(test::read_file(o.domain_key)));
    std::vector<std::string> tokens;
    TStrings chain;
    std::string error;
    acme.SetOnHttpChallenge([&](TYrnACME*, const std::string&, const std::string& token,
                                const std::string& thumbprint, bool& processed) {
        // The answer is the key authorization, token and thumbprint joined by a dot. Recording the
        // token lets the wait below check that it has been fetched.
        responder.serve(token, token + "." + thumbprint);
        tokens.push_back(token);
        processed = true;
    });
    acme.SetOnCertificate([&](TYrnACME*, const TStrings& lines) { chain = lines; });
    // With a handler set, a failing operation reports here and then raises EAbort, which run
    // swallows. A non-empty error is therefore the only sign of failure.
    acme.SetOnError([&](TYrnACME*, const std::string& text) { error = text; });
    const auto run = [&](void (TYrnACME::*operation)()) {
        // Cleared before each call, so every operation is judged only by its own error.
        error.clear();
        try {
            (acme.*operation)();
        } catch (const EAbort&) {
        }
    };

    run(&TYrnACME::RegisterDomainNow);
    if (!error.empty()) {
        std::fprintf(stderr, "register: %s\n", error.c_str());
        return 1;
    }
    const double registered = ms_since(start);

    // One 60-second budget covers both the wait for fetches and every finalize attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto fetched = [&] {
        // With no tokens recorded, fetched is true at once and finalizing starts straight away.
        for (const auto& token : tokens)
            if (responder.hits(token) == 0)
                return false;
        return true;
    };
    while (!fetched() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double validated = ms_since(start);

    int finalizations = 0;
    while (chain.empty() && std::chrono::steady_clock::now() < deadline) {
        ++finalizations;
        run(&TYrnACME::FinalizeDomainNow);
        // A pending or unknown order is worth another try, so an error is fatal only in other
        // states. A pending order that reports an error sleeps 10 ms and is finalized again.
        const bool again = acme.OrderStatus() == osPending || acme.OrderStatus() == osUnknown;
        if (!error.empty() && !again) {
            std::fprintf(stderr, "finalize: %s\n", error.c_str());
            return 1;
        }
        if (chain.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The deadline ran out before any chain arrived.
    if (chain.empty()) {
        std::fprintf(stderr, "no chain within 60 s\n");
        return 1;
    }
    // Each line of the chain is written followed by LF.
    test::write_file(o.out, LinesToText(chain));
    // All three times are measured from the start, so validated_ms includes registered_ms.
    std::printf("registered_ms=%.1f validated_ms=%.1f done_ms=%.1f finalize_calls=%d\n", registered,
        validated, ms_since(start), finalizations);
    return 0;
}
