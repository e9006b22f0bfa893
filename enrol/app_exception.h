// The application's default exception handling: an exception that leaves a
// handler of the dialog is shown in an error box with its message, and the
// silent abort is not shown. Every handler runs inside Guarded, so that no
// exception crosses Qt's event machinery.
#pragma once

#include <exception>
#include <utility>

void HandleException(const std::exception_ptr& error) noexcept;

template <class F> void Guarded(F&& body) noexcept
{
    try {
        std::forward<F>(body)();
    } catch (...) {
        HandleException(std::current_exception());
    }
}
