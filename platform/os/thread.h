// A thread object in the manner of the original's thread class: a body to
// override, a terminated flag the body polls, and an end handler that runs
// once the body is over, however it ended.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class TThread {
public:
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // Waits for the thread. Descendants wait in their own destructor (WaitFor)
    // before their members go, since Execute uses them.
    virtual ~TThread() noexcept;

    // Sets the terminated flag; does not wait.
    void Terminate() { m_terminated = true; }
    bool Terminated() const { return m_terminated; }
    // Waits until Execute has ended and OnTerminate has run; at once when the
    // thread never started.
    void WaitFor();

    // Runs on the thread once Execute has ended; a failure of it is ignored.
    std::function<void(TThread* Sender)> OnTerminate;
    // Set before Start: the thread deletes its object once OnTerminate has run,
    // so nobody may touch the object after Start.
    bool FreeOnTerminate = false;

protected:
    TThread() = default;
    // Starts the thread. Called by the most derived constructor, so that
    // Execute never runs on a half-built object.
    void Start();
    // The thread body. A failure that escapes it ends the thread and goes to
    // the system log as an error under the program's name; the silent abort
    // (EAbort), whose failure has been reported already, goes nowhere.
    virtual void Execute() = 0;

private:
    void Run() noexcept;

    std::atomic<bool> m_terminated { false };
    // Guards m_thread: two waits at once, and a self-freeing thread that ends
    // before Start has stored its handle.
    std::mutex m_join_lock;
    std::thread m_thread;
};
