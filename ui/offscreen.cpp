// The offscreen set-up of the Qt tests.
#include "ui/offscreen.h"

#include <cstdlib>

namespace ui {

void use_offscreen_platform()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

} // namespace ui
