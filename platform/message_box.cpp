/*
 * Shows a message box, or hands back answers queued ahead of time without showing anything.
 * set_next_answer appends answers to a FIFO queue under g_mutex, and each call to show takes at
 * most one of them. Before the answer is given, the global observer and then the armed answer's
 * own observer receive what would have been shown. With no application object or no display
 * variable set, the text goes to stdout for information and stderr otherwise. Otherwise a modal
 * QMessageBox is run.
 */
#include "platform/message_box.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace platform::message_box {
namespace {

// An answer queued by set_next_answer; its observer is called only by the show call that consumes
// it.
struct Armed {
    Button answer;
    std::function<void(const Shown&)> observer;
};

// Guards g_armed and g_observer.
std::mutex g_mutex;
std::deque<Armed> g_armed;
std::function<void(const Shown&)> g_observer;

// True only for a variable that is set and not empty.
bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

QMessageBox::Icon qt_icon(Icon icon)
{
    switch (icon) {
    case Icon::question:
        return QMessageBox::Question;
    case Icon::warning:
        return QMessageBox::Warning;
    case Icon::error:
        return QMessageBox::Critical;
    // Any other icon, information among them, maps to Information.
    default:
        return QMessageBox::Information;
    }
}

} // namespace

bool display_available()
{
    // Any one of these being set counts as a display; their values are not checked.
    return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("QT_QPA_PLATFORM");
}

Button show(Icon icon, const std::string& text, QWidget* parent, const std::string& title)
{
    // An empty title takes the application's name.
    const Shown shown { icon, title.empty() ? QApplication::applicationName().toStdString() : title, text };
    std::optional<Armed> armed;
    std::function<void(const Shown&)> observer;
    {
        // The queue and observer are read under the lock but called after it is released. An
        // observer may therefore arm answers or set observers without deadlocking on the
        // non-recursive mutex.
        std::lock_guard lock(g_mutex);
        if (!g_armed.empty()) {
            armed = std::move(g_armed.front());
            g_armed.pop_front();
        }
        observer = g_observer;
    }
    if (observer)
        observer(shown);
    // An armed answer is returned as it is, even yes for a box that asks no question.
    if (armed) {
        if (armed->observer)
            armed->observer(shown);
        return armed->answer;
    }

    const bool question = icon == Icon::question;
    // Headless: a question answers no and anything else ok.
    if (!qApp || !display_available()) {
        FILE* stream = icon == Icon::information ? stdout : stderr;
        std::fprintf(stream, "%s\n", text.c_str());
        std::fflush(stream);
        return question ? Button::no : Button::ok;
    }

    QMessageBox box(qt_icon(icon), QString::fromStdString(shown.title), QString::fromStdString(text),
        question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    // Enter on a question picks No.
    box.setDefaultButton(question ? QMessageBox::No : QMessageBox::Ok);
    const int result = box.exec();
    // A box that asks no question returns ok however it was closed.
    if (!question)
        return Button::ok;
    // A question closed any way other than Yes reads as no.
    return result == QMessageBox::Yes ? Button::yes : Button::no;
}

void set_next_answer(Button answer, std::function<void(const Shown&)> observer)
{
    std::lock_guard lock(g_mutex);
    g_armed.push_back({ answer, std::move(observer) });
}

void set_observer(std::function<void(const Shown&)> observer)
{
    std::lock_guard lock(g_mutex);
    g_observer = std::move(observer);
}

} // namespace platform::message_box
