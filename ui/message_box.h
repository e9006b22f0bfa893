// The Qt half of the message routine: plugs Qt message boxes into
// platform::message_box, so that code below the dialogs stays free of Qt.
#pragma once

namespace ui {

// Call once the QApplication exists; boxes then show while it lives, centred
// over their owner, and above every other window when `stay_on_top` is set.
void install_message_box(bool stay_on_top = false);

} // namespace ui
