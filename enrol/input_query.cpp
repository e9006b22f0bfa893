// The masked input box over QInputDialog, and its test hook.
#include "enrol/input_query.h"

#include <QInputDialog>
#include <QLineEdit>

#include <deque>

namespace {

// Used on the main thread only, like the boxes themselves.
std::deque<std::function<std::optional<std::string>(const InputRequest&)>> g_answers;

} // namespace

bool InputQuery(
    const std::string& caption, const std::string& prompt, std::string& value, bool masked, QWidget* parent)
{
    // When a test has queued handlers, the oldest one answers this box instead of a dialog; it
    // gets the request as handed in, and a returned nothing counts as Cancel and leaves value
    // unchanged.
    if (!g_answers.empty()) {
        auto handler = std::move(g_answers.front());
        g_answers.pop_front();
        auto answer = handler({ caption, prompt, value, masked });
        if (!answer)
            return false;
        // The answer is cut to the same limit as typed text, counted in bytes here: a 300-byte
        // answer keeps its first 255.
        value = answer->substr(0, k_input_max_length);
        return true;
    }

    QInputDialog box(parent);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setLabelText(QString::fromStdString(prompt));
    box.setInputMode(QInputDialog::TextInput);
    box.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    box.setTextValue(QString::fromStdString(value));
    // The length limit is also put on the dialog's own line edit, when one is found.
    if (auto* line = box.findChild<QLineEdit*>()) {
        line->setMaxLength(k_input_max_length);
        if (masked)
            line->setStyleSheet("lineedit-password-character: 42");
    }
    if (box.exec() != QDialog::Accepted)
        return false;
    value = box.textValue().toStdString();
    return true;
}

// Handlers queue in order, so a test can answer several boxes in advance.
void SetNextInputAnswer(std::function<std::optional<std::string>(const InputRequest&)> handler)
{
    g_answers.push_back(std::move(handler));
}
