// ShowTaskMessage over the platform's message box.
#include "enrol/yrnTaskDialog.h"

#include "platform/os/message_box.h"

#include <QApplication>
#include <QWidget>

#include <cctype>
#include <filesystem>

namespace {

// Holds the default title until SetApplicationTitle replaces it with a name that is not empty.
std::string g_title = "Certfetch";

// Any button set that includes Yes gives the question icon, even when tiWarning or tiError is
// asked for; tiBlank, tiInformation, tiNotUsed and tiShield all fall through to information.
platform::message_box::Icon box_icon(TTaskDialogIcon icon, TCommonButtons buttons)
{
    using platform::message_box::Icon;
    // The platform box pairs Yes and No with the question kind.
    if (icon == tiQuestion || (buttons & Buttons(cbYes)))
        return Icon::question;
    if (icon == tiWarning)
        return Icon::warning;
    if (icon == tiError)
        return Icon::error;
    return Icon::information;
}

// Counts a title as blank when every byte is a space or a control character; bytes above 127 count
// as text because they are read as unsigned.
bool blank(const std::string& text)
{
    for (unsigned char c : text)
        if (c > ' ')
            return false;
    return true;
}

// The active window, else the application's main window.
QWidget* owner_window()
{
    if (QWidget* active = QApplication::activeWindow())
        return active;
    // Falls back to the first visible top-level window that has no parent.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isWindow() && top->isVisible() && !top->parentWidget())
            return top;
    return nullptr;
}

} // namespace

const std::string& ApplicationTitle()
{
    return g_title;
}

void SetApplicationTitle(const std::string& program_file)
{
    // stem drops the folder and the last extension, so "/opt/tool/CERTFETCH.exe" gives
    // "Certfetch".
    std::string name = std::filesystem::path(program_file).stem().string();
    if (name.empty())
        return;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        name[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    g_title = name;
}

int ShowTaskMessage(const std::string& title, const std::string& instruction, const std::string& content,
    TCommonButtons buttons, TTaskDialogIcon icon, int default_button)
{
    using platform::message_box::Button;
    try {
        QWidget* owner = nullptr;
        try {
            owner = owner_window();
        } catch (...) {
            // Shown without an owner.
        }
        const std::string text = instruction.empty() ? content : instruction + "\n\n" + content;
        const Button pressed = platform::message_box::show(
            box_icon(icon, buttons), text, owner, blank(title) ? ApplicationTitle() : title);
        // Only Yes and No keep their own identifiers; every other button reads as OK.
        switch (pressed) {
        case Button::yes:
            return k_id_yes;
        case Button::no:
            return k_id_no;
        default:
            return k_id_ok;
        }
    } catch (...) {
        // Any exception, including one thrown while showing the box, gives 0.
        return k_id_none;
    }
}
