// The one routine through which the programs show a message: a box of the
// user-interface layer when one is plugged in and a display is available, else
// a line on standard output (information) or standard error (warnings and
// errors). Tests pre-answer the next box.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::message_box {

enum class Icon { information, question, warning, error };
enum class Button { ok, yes, no };

struct Shown {
    Icon icon;
    std::string title;
    std::string text;
};

// True when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set.
bool display_available();

// Shows the message; a question offers Yes and No with No as the default, the
// others OK. Without a presenter or a display the text is printed and the
// answer is OK (No for a question). `owner` is the parent window of the
// presenter (a QWidget for the Qt one); the title defaults to the program's name.
Button show(Icon icon, const std::string& text, void* owner = nullptr, const std::string& title = {});

// Shows a box and returns the answer, or nothing when it cannot show one now
// (then the text is printed). Programs with windows plug theirs in at start.
using Presenter = std::function<std::optional<Button>(const Shown& shown, void* owner)>;
void set_presenter(Presenter presenter);

// Tests: the next box is not shown but answered with `answer`; the observer,
// when set, sees it. Each call arms one box.
void set_next_answer(Button answer, std::function<void(const Shown&)> observer = {});
// Tests: every message also goes to the observer (empty removes it), printed or shown.
void set_observer(std::function<void(const Shown&)> observer);

} // namespace platform::message_box
