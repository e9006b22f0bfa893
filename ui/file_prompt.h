// The open-file prompt, through one routine so that tests can answer it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace ui::file_prompt {

struct Filter {
    std::string label; // shown before the patterns
    std::vector<std::string> patterns; // e.g. "libfbclient.so*"
};

struct Request {
    std::string title;
    std::vector<Filter> filters; // the first is selected at the start
    std::string file_name = {}; // preset in the name box; empty for none
    std::string default_suffix = {}; // added to a typed name without one, e.g. "PEM"
};

// The chosen file's full path, or nothing when the user cancels.
std::optional<std::string> get_open_file_name(QWidget* parent, const Request& request);

// The Qt filter text of a request: "Label (p1 p2);;Label2 (*)".
std::string filter_text(const Request& request);

// Tests: the next prompt is not shown; the handler answers it.
void set_next_answer(std::function<std::optional<std::string>(const Request&)> handler);

} // namespace ui::file_prompt
