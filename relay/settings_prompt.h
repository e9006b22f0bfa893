// The settings dialog's terminal form, for installs without a display, and
// the labels both forms show.
#pragma once

#include <iosfwd>

// The labels of the five database settings, in the dialog's order.
inline constexpr const char* k_settings_labels[] = {
    "Yrn CRM Firebird Server: ",
    "Firebird Client Library: ",
    "Connect with User: ",
    "Connect with Password: ",
    "Yrn CRM Database:",
};

// The five settings asked on a terminal, with the dialog's labels; Enter keeps
// the value shown in brackets, the password is read without echo when input
// is a terminal. A refused write is reported and the questions asked again;
// end of input writes nothing. True when the settings were written.
bool AskSettingsInTerminal(std::istream& in, std::ostream& out, std::ostream& err, int input_fd);
