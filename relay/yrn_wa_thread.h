// The relay's worker thread: database connection, webhook server and its watchdog.
#pragma once

#include <atomic>
#include <string>

// Placeholder until the worker is built: the service module starts, pauses
// and stops it through this interface.
class TYRNWAThread {
public:
    explicit TYRNWAThread(const std::string& aDocumentFolder)
        : m_document_folder(aDocumentFolder)
    {
    }
    ~TYRNWAThread() = default;
    TYRNWAThread(const TYRNWAThread&) = delete;
    TYRNWAThread& operator=(const TYRNWAThread&) = delete;

    // Sets the terminated flag; does not wait.
    void Terminate() { m_terminated = true; }
    bool ThreadRunning() const { return m_thread_running; }
    void SetThreadRunning(bool value) { m_thread_running = value; }

private:
    std::string m_document_folder;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_thread_running{true};
};
