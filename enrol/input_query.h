// The input box of the dialog: a caption, one prompt, one line of at most 255
// characters, OK and Cancel. Tests answer the next box instead of showing it.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

struct InputRequest {
    std::string caption;
    std::string prompt;
    std::string value; // as handed in
    bool masked = false;
};

inline constexpr int k_input_max_length = 255;

// True and the entered text on OK; false and the text unchanged on Cancel.
bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value, bool masked,
    QWidget* parent = nullptr);

// Tests: the next box is not shown; the handler answers it (nothing = Cancel).
void SetNextInputAnswer(std::function<std::optional<std::string>(const InputRequest&)> handler);
