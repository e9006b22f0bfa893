// Widget tests answer the modal boxes of the code under test: the next modal
// widget of a kind is handed to a callback, from the box's own event loop.
#pragma once

#include "support/test_support.h"

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <functional>

namespace test {

// Polls for the application's modal widget of type Widget and calls `act`
// with it once; gives up after the settle timeout.
template <typename Widget> void on_next_modal(std::function<void(Widget*)> act)
{
    const auto deadline = std::chrono::steady_clock::now() + k_settle_timeout;
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, act = std::move(act), deadline] {
        auto* modal = qobject_cast<Widget*>(QApplication::activeModalWidget());
        if (!modal && std::chrono::steady_clock::now() < deadline)
            return;
        poll->stop();
        poll->deleteLater();
        if (modal)
            act(modal);
    });
    poll->start(10);
}

} // namespace test
