// Loading the Tahoma-metric font for the dialogs, once.
#include "ui/dialog_font.h"

#include <QFontDatabase>
#include <QStringList>

QFont DialogFont()
{
    // A Tahoma-metric font keeps the fixed layout as it was drawn.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont("/usr/share/wine/fonts/tahoma.ttf");
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()
                                  : families.front();
    }();
    QFont font(family);
    font.setPixelSize(11);
    return font;
}
