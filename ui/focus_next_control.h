// Moving the focus of a window to its next tab stop, as Enter does in the dialogs.
#pragma once

class QWidget;

// Queues a request to move the focus of the window to its next tab stop
// (wrapping from the last to the first); true when it was queued.
bool FocusNextControl(QWidget* window);
