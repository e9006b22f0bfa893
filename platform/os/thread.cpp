// The thread object: start, body, end handler, join.
#include "platform/os/thread.h"

#include "platform/os/eabort.h"
#include "platform/os/event_log.h"

#include <cerrno>
#include <exception>
#include <string>

namespace {

// In the form of the framework's own failure reports: the program's file
// name as source, an error, category 0, event ID 0.
void report_escaped(const char* what) noexcept
{
    try {
        platform::event_log::report(
            { program_invocation_short_name, what, platform::event_log::k_type_error, 0, 0 });
    } catch (...) {
        // Nothing left to tell it with.
    }
}

} // namespace

TThread::~TThread() noexcept
{
    WaitFor();
}

void TThread::Start()
{
    std::lock_guard lock(m_join_lock);
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Run(); });
}

void TThread::WaitFor()
{
    std::lock_guard lock(m_join_lock);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TThread::Run() noexcept
{
    try {
        Execute();
    } catch (const EAbort&) {
        // Ends an operation whose failure has been reported.
    } catch (const std::exception& e) {
        report_escaped(e.what());
    } catch (...) {
        report_escaped("Unknown exception");
    }
    try {
        if (OnTerminate)
            OnTerminate(this);
    } catch (...) {
    }
    if (FreeOnTerminate) {
        {
            std::lock_guard lock(m_join_lock);
            m_thread.detach();
        }
        delete this;
    }
}
