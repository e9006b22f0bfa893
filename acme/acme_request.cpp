// Request base, worker thread and synchronisation.
#include "acme/acme_request.h"

#include "platform/os/eabort.h"
#include "platform/os/synchronize.h"

#include <utility>

void TDomainRegistrationThread::Submit()
{
    auto thread = std::make_unique<TSubmitThread>(this);
    thread->FreeOnTerminate = true;
    FThread = thread.get();
    try {
        thread->Start();
    } catch (...) {
        FThread = nullptr;
        throw;
    }
    // From here the thread owns itself and the request.
    static_cast<void>(thread.release());
}

void TDomainRegistrationThread::Run()
{
    try {
        Execute();
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        ReportFailure(e.what());
        throw;
    } catch (...) {
        ReportFailure("Unknown exception");
        throw;
    }
}

void TDomainRegistrationThread::Synchronize(const std::function<void()>& AMethod)
{
    // Asked on the thread that runs AMethod, so that nothing runs after the
    // abort there.
    const auto unless_aborted = [&] {
        if (Aborted())
            throw EAbort();
        AMethod();
    };
    if (FThread)
        platform::Synchronize(unless_aborted);
    else
        unless_aborted();
}

TSubmitThread::TSubmitThread(TDomainRegistrationThread* Request)
    : FRequest(Request)
{
}

TSubmitThread::~TSubmitThread()
{
    WaitFor();
}

void TSubmitThread::Execute()
{
    // Freed however it ends; what leaves Run is the thread base's to report.
    const std::unique_ptr<TDomainRegistrationThread> request(std::exchange(FRequest, nullptr));
    request->Run();
}
