// Running a method on the program's main thread from a worker and waiting for
// it, the way the original's thread class synchronises: the worker queues the
// call and blocks; the main thread runs the queue in CheckSynchronize.
//
// The main thread is the thread that initialised the program's statics (the
// thread of main()). A GUI plugs its event loop in through SetWakeMainThread:
// the hook is called from the worker after each call is queued, and must make
// the main thread call CheckSynchronize soon (for Qt, a queued invocation).
// Programs and tests without a GUI loop call CheckSynchronize themselves.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

bool IsMainThread();

// Runs method on the main thread and waits until it has run there; on the
// main thread itself it runs at once. An exception method raises is caught on
// the main thread and raised again here.
void Synchronize(const std::function<void()>& method);

// Runs every queued call; waits up to timeout for one to arrive when none is
// queued. True when at least one ran. Only the main thread may call it.
bool CheckSynchronize(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The hook that wakes the main thread's loop; empty (the default) for none.
// Set it before the first worker starts.
void SetWakeMainThread(std::function<void()> wake);

} // namespace platform
