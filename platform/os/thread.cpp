// The thread object: start, body, end handler, join.
#include "platform/os/thread.h"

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
    } catch (...) {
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
