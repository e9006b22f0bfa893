// The message routine: test hooks, the plugged-in presenter, the terminal fallback.
#include "platform/os/message_box.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace platform::message_box {
namespace {

// One pre-answered box that set_next_answer queues; show takes these boxes in the order they were
// armed.
struct Armed {
    Button answer;
    std::function<void(const Shown&)> observer;
};

// Guards g_armed, g_observer and g_presenter.
std::mutex g_mutex;
std::deque<Armed> g_armed;
std::function<void(const Shown&)> g_observer;
Presenter g_presenter;

bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

bool display_available()
{
    return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("QT_QPA_PLATFORM");
}

Button show(Icon icon, const std::string& text, void* owner, const std::string& title)
{
    // program_invocation_short_name is the GNU name of the running program without its directory.
    const Shown shown { icon, title.empty() ? std::string(program_invocation_short_name) : title, text };
    std::optional<Armed> armed;
    std::function<void(const Shown&)> observer;
    Presenter presenter;
    {
        std::lock_guard lock(g_mutex);
        if (!g_armed.empty()) {
            armed = std::move(g_armed.front());
            g_armed.pop_front();
        }
        observer = g_observer;
        presenter = g_presenter;
    }
    // The global observer sees every message, whether it is armed, presented or printed.
    if (observer)
        observer(shown);
    if (armed) {
        if (armed->observer)
            armed->observer(shown);
        // An armed box returns here, and nothing is presented or printed.
        return armed->answer;
    }

    if (presenter && display_available()) {
        // A presenter that returns nothing falls through to printing the text.
        if (const auto answer = presenter(shown, owner))
            return *answer;
    }
    FILE* stream = icon == Icon::information ? stdout : stderr;
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
    // The printed fallback answers No to a question, which matches the box's default button.
    return icon == Icon::question ? Button::no : Button::ok;
}

void set_presenter(Presenter presenter)
{
    std::lock_guard lock(g_mutex);
    g_presenter = std::move(presenter);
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
