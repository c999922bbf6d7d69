/*
 * Tints an image by converting a copy to premultiplied ARGB and filling it with the colour in
 * source-atop mode. The fill lands only where the image has alpha and keeps that alpha.
 */
#include "utility/ui/VEImage.h"

#include <QPainter>

QImage VEImage::tintedImageWithColor(const QImage& image, const QColor& color) {
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&tinted);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(tinted.rect(), color);
    // Painting must end before the image the painter works on is returned.
    painter.end();
    return tinted;
}
