// The one routine through which the enrolment tool shows a message box: the
// application's title when none is given, centred over the active window,
// kept on top, and the pressed button as its result.
#pragma once

#include <cstdint>
#include <string>

enum TTaskDialogIcon : std::uint8_t {
    tiBlank,
    tiWarning,
    tiQuestion,
    tiError,
    tiInformation,
    tiNotUsed,
    tiShield
};

enum TCommonButton : std::uint8_t { cbOK, cbYes, cbNo, cbCancel, cbRetry, cbClose };

// A set of TCommonButton, bit n standing for the value n (OK alone is 1, Yes with No is 6).
using TCommonButtons = std::uint8_t;

constexpr TCommonButtons Buttons(TCommonButton button)
{
    return static_cast<TCommonButtons>(1u << button);
}
constexpr TCommonButtons Buttons(TCommonButton first, TCommonButton second)
{
    return static_cast<TCommonButtons>(Buttons(first) | Buttons(second));
}

// Dialog command identifiers of the default button and the result.
inline constexpr int k_id_none = 0;
inline constexpr int k_id_ok = 1;
inline constexpr int k_id_cancel = 2;
inline constexpr int k_id_retry = 4;
inline constexpr int k_id_yes = 6;
inline constexpr int k_id_no = 7;
inline constexpr int k_id_close = 8;

// The title every box shows when the caller gives none: the program file's
// name without its extension, letters after the first in lower case.
const std::string& ApplicationTitle();
void SetApplicationTitle(const std::string& program_file);

// Modal, on the main thread only. Returns the identifier of the button that
// closed the box, or 0 when the box could not be shown.
int ShowTaskMessage(const std::string& title, const std::string& instruction, const std::string& content,
    TCommonButtons buttons, TTaskDialogIcon icon, int default_button);
