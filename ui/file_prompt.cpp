// The open-file prompt on Qt, or the answer a test queued.
#include "ui/file_prompt.h"

#include <QFileDialog>

#include <deque>
#include <mutex>

namespace ui::file_prompt {
namespace {

// Guards g_handlers.
std::mutex g_mutex;
// Queued answers, taken first in, first out, one for each prompt. When none is queued, the real
// dialog is shown.
std::deque<std::function<std::optional<std::string>(const Request&)>> g_handlers;

} // namespace

// Qt's filter string joins the filters with ";;", each as its label and its patterns in brackets.
// For example, {Certificat, *.pem} and {All files, *} give "Certificat (*.pem);;All files (*)".
std::string filter_text(const Request& request)
{
    std::string text;
    for (const auto& filter : request.filters) {
        if (!text.empty())
            text += ";;";
        text += filter.label + " (";
        for (std::size_t i = 0; i < filter.patterns.size(); ++i)
            text += (i ? " " : "") + filter.patterns[i];
        text += ")";
    }
    return text;
}

std::optional<std::string> get_open_file_name(QWidget* parent, const Request& request)
{
    std::function<std::optional<std::string>(const Request&)> handler;
    {
        // The handler is taken out under the lock and run after the lock is released, so a handler
        // may call set_next_answer without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_mutex);
        if (!g_handlers.empty()) {
            handler = std::move(g_handlers.front());
            g_handlers.pop_front();
        }
    }
    // A queued handler answers instead of the dialog, and it receives the request so it can check
    // it.
    if (handler)
        return handler(request);

    // With no folder given, the dialog opens in the current folder.
    QFileDialog dialog(parent, QString::fromStdString(request.title), QString(),
        QString::fromStdString(filter_text(request)));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Only a file that already exists can be accepted.
    dialog.setFileMode(QFileDialog::ExistingFile);
    // A typed name without a suffix gets this one: with "PEM", a typed "cert" is looked up as
    // cert.PEM.
    dialog.setDefaultSuffix(QString::fromStdString(request.default_suffix));
    if (!request.file_name.empty())
        dialog.selectFile(QString::fromStdString(request.file_name));
    // A cancelled dialog, or one with nothing selected, gives no name.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst().toStdString();
}

void set_next_answer(std::function<std::optional<std::string>(const Request&)> handler)
{
    std::lock_guard lock(g_mutex);
    // Answers are queued in the order of the calls, and each one answers exactly one prompt.
    g_handlers.push_back(std::move(handler));
}

} // namespace ui::file_prompt
