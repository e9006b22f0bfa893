// The base every request of the ACME client derives from, and the worker
// thread that runs a submitted request.
//
// A request is created on the calling thread by an entry point of TYrnACME,
// which opens its keys there, then either runs it there and frees it, or
// submits it: from then on it belongs to its TSubmitThread, which runs
// Execute and frees it. A submitted request fires its events through
// Synchronize on the main thread while its worker waits; the main thread
// touches it only inside such a call.
#pragma once

#include "platform/os/thread.h"

#include <functional>
#include <string>

class TSubmitThread;

// Base of every request; a plain object, despite its name.
class TDomainRegistrationThread {
public:
    TDomainRegistrationThread() = default;
    TDomainRegistrationThread(const TDomainRegistrationThread&) = delete;
    TDomainRegistrationThread& operator=(const TDomainRegistrationThread&) = delete;
    virtual ~TDomainRegistrationThread() = default;

    virtual void Execute() = 0;
    // Runs Execute on this thread. A failure that no step has reported is
    // reported through ReportFailure, which ends the request with the silent
    // abort; whatever is raised then leaves Run.
    void Run();
    // Starts a worker thread for the request, which then belongs to it and
    // may be freed before Submit returns.
    void Submit();
    // Runs AMethod on the main thread when the request has a worker thread
    // (waiting for it, its exception raised again here), directly otherwise.
    // An aborted request runs nothing more: the silent abort is raised.
    void Synchronize(const std::function<void()>& AMethod);

protected:
    // Nothing here: the failure leaves Run as it is.
    virtual void ReportFailure(const std::string& Message) { }
    virtual bool Aborted() const { return false; }

    // The worker that runs the request; null while it runs on the calling thread.
    TSubmitThread* FThread = nullptr;
};

// The worker of one submitted request; frees the request, then itself.
class TSubmitThread : public TThread {
public:
    explicit TSubmitThread(TDomainRegistrationThread* Request);
    ~TSubmitThread() override;
    using TThread::Start;

protected:
    void Execute() override;

private:
    TDomainRegistrationThread* FRequest;
};
