// Focus stepping of the dialogs.
#include "support/test_support.h"
#include "ui/focus_next_control.h"

#include "support/test_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// The disabled field sits between second and the button, so the test also shows that a control
// unable to take focus is passed over.
TEST(FocusNextControl, MovesForwardInTabOrderAndWraps)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QLineEdit(&window);
    auto* second = new QLineEdit(&window);
    auto* disabled = new QLineEdit(&window);
    auto* button = new QPushButton("OK", &window);
    disabled->setEnabled(false);
    for (QWidget* w : { static_cast<QWidget*>(first), static_cast<QWidget*>(second),
             static_cast<QWidget*>(disabled), static_cast<QWidget*>(button) })
        layout->addWidget(w);
    window.show();
    // Qt gives focus only within the active window, so the window is made active and the test
    // waits for it before any step.
    QApplication::setActiveWindow(&window);
    first->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, test::k_settle_timeout_ms));

    // True for a window, and false for a null one, as the last line checks.
    ASSERT_TRUE(FocusNextControl(&window));
    // Posted, not sent: nothing moves before the event loop runs.
    EXPECT_EQ(window.focusWidget(), first);
    // QTRY_COMPARE runs the event loop while it polls, which delivers the posted step.
    QTRY_COMPARE_WITH_TIMEOUT(window.focusWidget(), second, test::k_settle_timeout_ms);
    ASSERT_TRUE(FocusNextControl(&window));
    QTRY_COMPARE_WITH_TIMEOUT(window.focusWidget(), button, test::k_settle_timeout_ms);
    // From the button, the last control that can take focus, the step wraps round to first.
    ASSERT_TRUE(FocusNextControl(&window));
    QTRY_COMPARE_WITH_TIMEOUT(window.focusWidget(), first, test::k_settle_timeout_ms);
    EXPECT_FALSE(FocusNextControl(nullptr));
}

} // namespace
