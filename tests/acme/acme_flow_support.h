// The enrolment tests' driver: a component with recording handlers, run in
// its worker form (events pumped on this, the main, thread) or its Now form.
#pragma once

#include "acme/yrn_acme.h"
#include "platform/os/eabort.h"
#include "platform/os/synchronize.h"
#include "support/http01_responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test {

struct Challenge {
    std::string domain;
    std::string token;
    std::string thumbprint;
};

class Enrolment {
public:
    // What the OnHttpChallenge handler does: serve the right key
    // authorization, serve something else, or decline.
    enum class Answer { Right, Wrong, Decline };

    explicit Enrolment(const std::string& directory, Http01Responder* responder = nullptr)
        : m_responder(responder)
    {
        acme.SetDirectory(directory);
        acme.SetOnHttpChallenge([this](TYrnACME*, const std::string& domain, const std::string& token,
                                    const std::string& thumbprint, bool& processed) {
            note_thread();
            challenges.push_back({ domain, token, thumbprint });
            if (answer == Answer::Decline || declined.count(token))
                return;
            if (m_responder)
                m_responder->serve(token, answer == Answer::Right ? token + "." + thumbprint : "wrong content");
            processed = true;
        });
        acme.SetOnCertificate([this](TYrnACME*, const TStrings& lines) {
            note_thread();
            certificate = lines;
        });
        acme.SetOnError([this](TYrnACME*, const std::string& error) {
            note_thread();
            errors.push_back(error);
        });
        acme.SetOnDone([this](TYrnACME*) {
            note_thread();
            ++done;
            status_at_done = acme.OrderStatus();
        });
    }

    // Runs one operation to its end: the Now form on this thread, or the
    // worker form with this thread serving the events until the request is
    // freed.
    void run(bool submit, const std::function<void()>& now, const std::function<void()>& submitted)
    {
        if (!submit) {
            try {
                now();
            } catch (const EAbort&) {
                // Reported through OnError already.
            }
            return;
        }
        submitted();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!acme.RequestCount()->Idle() && std::chrono::steady_clock::now() < deadline)
            platform::CheckSynchronize(std::chrono::milliseconds(20));
        ASSERT_TRUE(acme.RequestCount()->Idle()) << "the request did not end";
    }
    void register_domain(bool submit)
    {
        run(submit, [this] { acme.RegisterDomainNow(); }, [this] { acme.RegisterDomain(); });
    }
    void finalize(bool submit)
    {
        run(submit, [this] { acme.FinalizeDomainNow(); }, [this] { acme.FinalizeDomain(); });
    }
    void revoke(bool submit, const std::string& pem, std::uint8_t reason)
    {
        run(submit, [&] { acme.UnregisterDomainNow(pem, reason); }, [&] { acme.UnregisterDomain(pem, reason); });
    }

    // Forgets the events so far.
    void clear()
    {
        challenges.clear();
        errors.clear();
        certificate.clear();
        done = 0;
    }

    TYrnACME acme;
    Answer answer = Answer::Right;
    std::set<std::string> declined; // tokens the handler leaves unprocessed
    std::vector<Challenge> challenges;
    std::vector<std::string> errors;
    TStrings certificate;
    int done = 0;
    TACMEOrderStatus status_at_done = osNone;
    bool off_main_thread = false;

private:
    void note_thread()
    {
        if (!platform::IsMainThread())
            off_main_thread = true;
    }

    Http01Responder* m_responder;
};

} // namespace test
