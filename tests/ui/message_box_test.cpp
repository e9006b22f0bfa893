// The Qt half of the message routine: the box it shows and the answer it returns.
#include "ui/message_box.h"

#include "platform/os/message_box.h"
#include "support/next_modal.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// Filled by the handler while the box is open, and checked after show has returned.
struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool on_top = false;
    bool default_is_no = false;
};

// Waits for the modal box, notes what it shows and presses `answer`.
void answer_next_box(Seen& seen, QMessageBox::StandardButton answer)
{
    // The handler holds seen by reference. Because show returns only after the box is closed, seen
    // is complete by the time the test reads it.
    test::on_next_modal<QMessageBox>([&seen, answer](QMessageBox* box) {
        // default_is_no compares the default button with the box's No button, so a question that
        // defaults to Yes fails the check.
        seen = { box->windowTitle(), box->text(), box->icon(),
            box->windowFlags().testFlag(Qt::WindowStaysOnTopHint),
            box->defaultButton() == box->button(QMessageBox::No) };
        // The click closes the box, and the button pressed becomes show's answer, which the test
        // compares with Button::yes.
        box->button(answer)->click();
    });
}

TEST(QtMessageBox, AQuestionDefaultsToNoAndReturnsTheButtonPressed)
{
    Seen seen;
    answer_next_box(seen, QMessageBox::Yes);
    // No parent window is given. The last argument is the box's title.
    EXPECT_EQ(platform::message_box::show(
                  platform::message_box::Icon::question, "Replace it?", nullptr, "certfetch"),
        platform::message_box::Button::yes);
    EXPECT_EQ(seen.title, "certfetch");
    EXPECT_EQ(seen.text, "Replace it?");
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_TRUE(seen.default_is_no);
    EXPECT_FALSE(seen.on_top);
}

TEST(QtMessageBox, StaysOnTopWhenInstalledSo)
{
    // Boxes shown from here on stay on top. The call with the default argument below restores
    // ordinary boxes for the tests that follow.
    ui::install_message_box(true);
    Seen seen;
    answer_next_box(seen, QMessageBox::Ok);
    // No title is given, so the box falls back to the program's name.
    EXPECT_EQ(platform::message_box::show(platform::message_box::Icon::error, "Could not load certificate."),
        platform::message_box::Button::ok);
    ui::install_message_box();
    // Icon::error is shown as QMessageBox::Critical.
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_TRUE(seen.on_top);
    EXPECT_EQ(seen.title, "ui_tests") << "the program's name by default";
}

} // namespace
