/*
 * Returns a null icon when the device has no configuration program path. Otherwise it uses the
 * theme icon named by the program's bundle, or failing that a drawn 32×32 picture of three faders.
 */
#include "zotools/ui/ConfigurationApplicationIcon.h"

#include "zotools/ZOAudioHardwareDevice.h"

#include <QPainter>
#include <QPixmap>

namespace koru::zotools {

QIcon iconForConfigurationApplication(const ZOAudioHardwareDevice& device) {
    if (device.pathToConfigurationApplication().isEmpty())
        return {};
    const QIcon themed = QIcon::fromTheme(device.configurationApplicationBundle());
    if (!themed.isNull())
        return themed;
    // Three mixer faders.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(90, 90, 90), 2));
    const int knobs[] = {10, 20, 14};
    for (int k = 0; k < 3; ++k) {
        // Faders sit at x = 7, 16 and 25, each a line from y 4 to 28. Each knob is 7 wide, from
        // x-3 to x+3, with its top at the knobs entry.
        const int x = 7 + k * 9;
        painter.drawLine(x, 4, x, 28);
        painter.fillRect(x - 3, knobs[k], 7, 5, QColor(40, 110, 200));
    }
    // Painting is ended before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

} // namespace koru::zotools
