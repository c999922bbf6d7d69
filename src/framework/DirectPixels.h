#pragma once

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRegion>
#include <QRgb>

namespace koru::framework {

// The image a painter draws into, for copies and fills written into its pixels straight: for a
// strip of a few hundred pixels QPainter's set-up per call costs more than the pixels, and a
// frame of bars repaints dozens of strips. Only where the pixels come out the same: a raster
// painter on a 32-bit opaque or premultiplied image of its own, moved by whole pixels and
// nothing else, no clip of its own, drawing source-over at full opacity, and every pixel of the
// area inside what the painter may paint. Empty otherwise, and the caller paints as usual.
class DirectPixels {
public:
    static DirectPixels of(QPainter& painter, const QRegion& area);

    explicit operator bool() const { return mImage != nullptr; }

    // Copies `source`, an opaque image in the painter's coordinates, within `area` (the area
    // this was made for, or part of it). False, copying nothing, for an image that is not opaque.
    bool copy(const QImage& source, const QRegion& area) const;
    // Blends a premultiplied colour source-over into `part` (within the area), as QPainter
    // fills with a colour that premultiplies to it.
    void fill(const QRect& part, QRgb premultiplied) const;

private:
    QImage* mImage = nullptr;
    QPoint mOffset; // from the painter's coordinates to the image's pixels
};

} // namespace koru::framework
