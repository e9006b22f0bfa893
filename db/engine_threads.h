// The threads of ours that may still be inside the client library when the
// process ends.
//
// A thread that calls the engine and cannot always be joined (its attach may
// wait on another process) holds an EngineThread for its whole life. At exit,
// while one is held, neither the idle attachments nor the engine are shut
// down: that would wait on, or race, the thread inside the engine. The
// process then ends at once with its exit status, and the system releases its
// files and locks, as after a kill.
#pragma once

#include <cstddef>

namespace uni_exit {

class EngineThread {
public:
    EngineThread() noexcept;
    ~EngineThread() noexcept;
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;
};

// A thread that is let go, no longer to be joined. Its end may fall at any
// moment, during exit too, and the client library's own cleanup runs at the
// end of every thread that called it, after the thread's EngineThread is
// gone. Called before the thread is detached: from then on exit ends the
// process at once, as while an EngineThread is held.
void let_go_engine_thread() noexcept;

// Threads that hold an EngineThread now, and those let go.
std::size_t engine_threads() noexcept;

} // namespace uni_exit

namespace uni_detail {

// At exit, with `status` as exit status: when an EngineThread is held, ends
// the process at once (standard streams flushed); else returns.
void end_now_if_engine_busy(int status) noexcept;

} // namespace uni_detail
