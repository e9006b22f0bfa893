// The dialogs' font: Tahoma 8 point (11 pixels at 96 dpi) from Wine's
// Tahoma-metric font when it is installed, else the default sans font.
#pragma once

#include <QFont>

QFont DialogFont();
