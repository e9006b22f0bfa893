// Qt message boxes for platform::message_box.
#include "ui/message_box.h"

#include "platform/os/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace ui {
namespace {

using platform::message_box::Button;
using platform::message_box::Icon;

// Only question, warning and error have their own Qt icons; any other value shows as Information.
QMessageBox::Icon qt_icon(Icon icon)
{
    switch (icon) {
    case Icon::question:
        return QMessageBox::Question;
    case Icon::warning:
        return QMessageBox::Warning;
    case Icon::error:
        return QMessageBox::Critical;
    default:
        return QMessageBox::Information;
    }
}

// Runs the box modally with exec(), so the caller waits until it closes. A question offers Yes and
// No, and every other icon offers only Ok.
std::optional<Button> present(const platform::message_box::Shown& shown, void* owner, bool stay_on_top)
{
    // Without a living application there is nothing to show the box on.
    if (!qApp)
        return std::nullopt;
    const bool question = shown.icon == Icon::question;
    QMessageBox box(qt_icon(shown.icon), QString::fromStdString(shown.title),
        QString::fromStdString(shown.text), question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
        static_cast<QWidget*>(owner));
    // For a question, Enter picks No, so a reflex key press never agrees by accident.
    box.setDefaultButton(question ? QMessageBox::No : QMessageBox::Ok);
    if (stay_on_top)
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    const int result = box.exec();
    // A box with only Ok reports ok however it was closed.
    if (!question)
        return Button::ok;
    // Any result but Yes counts as no, so closing a question box declines it.
    return result == QMessageBox::Yes ? Button::yes : Button::no;
}

} // namespace

void install_message_box(bool stay_on_top)
{
    // The flag is captured by value, so every box shown through this presenter uses the value
    // given here. The untyped owner is cast back to the QWidget it must be.
    platform::message_box::set_presenter([stay_on_top](const platform::message_box::Shown& shown,
                                             void* owner) { return present(shown, owner, stay_on_top); });
}

} // namespace ui
