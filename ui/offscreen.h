// Tests: Qt on the offscreen platform, so that widgets run without a display.
#pragma once

namespace ui {

// Selects the offscreen platform unless QT_QPA_PLATFORM names another; call
// before the QApplication is made.
void use_offscreen_platform();

} // namespace ui
