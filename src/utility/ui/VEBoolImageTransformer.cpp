/*
 * Paints two status-dot images, each built once, and maps a flag to one of them.
 */
#include "utility/ui/VEBoolImageTransformer.h"

#include <QPainter>

namespace {

// Our own artwork: a shaded dot with a darker rim.
QImage dot(const QColor& colour) {
    QImage image(VEBoolImageTransformer::kSide, VEBoolImageTransformer::kSide,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colour.darker(150), 1.0));
    painter.setBrush(colour);
    const double side = VEBoolImageTransformer::kSide;
    // The 2.5 inset centres the 1-pixel rim on pixel centres, so the antialiased edge spans pixels
    // 2 to 14 and stays inside the 16-pixel image.
    painter.drawEllipse(QRectF(2.5, 2.5, side - 5.0, side - 5.0));
    return image;
}

} // namespace

QImage VEBoolImageTransformer::statusAvailableImage() {
    // A function-local static, painted on the first call and reused after that.
    static const QImage image = dot(QColor::fromRgbF(0.25f, 0.8f, 0.3f));
    return image;
}

QImage VEBoolImageTransformer::statusUnavailableImage() {
    static const QImage image = dot(QColor::fromRgbF(0.9f, 0.2f, 0.2f));
    return image;
}

QVariant VEBoolImageTransformer::transformedValue(const QVariant& flag) const {
    // Whatever QVariant::toBool reads as false, including an invalid variant, shows the red dot.
    return flag.toBool() ? statusAvailableImage() : statusUnavailableImage();
}
