/*
 * Lets paint code write straight into the QImage behind a QPainter, but only when doing so gives
 * the pixels the painter would. The conditions are a raster engine, no clip, full opacity,
 * source-over, an RGB32 or premultiplied ARGB32 image at ratio 1 that is detached, and an integral
 * translation only. The area must also lie within the image and the system clip. Otherwise of
 * returns an empty DirectPixels, on which copy returns false and fill does nothing. Callers then
 * draw through the painter instead.
 */
#include "DirectPixels.h"

#include "AntialiasedPolyline.h"

#include <QPaintEngine>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace koru::framework {

DirectPixels DirectPixels::of(QPainter& painter, const QRegion& area) {
    DirectPixels direct;
    QPaintEngine* const engine = painter.paintEngine();
    // Any clip, opacity or other blend mode would change which pixels are written or how, which a
    // plain write cannot follow.
    if (!painter.isActive() || engine == nullptr || engine->type() != QPaintEngine::Raster ||
        painter.hasClipping() || painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
        return direct;
    }
    QPaintDevice* const device = engine->paintDevice();
    if (device == nullptr || device->devType() != QInternal::Image) {
        return direct;
    }
    auto* const image = static_cast<QImage*>(device);
    // A shared image would be copied by the first write, away from the painter's pixels.
    if ((image->format() != QImage::Format_RGB32 &&
         image->format() != QImage::Format_ARGB32_Premultiplied) ||
        image->devicePixelRatio() != 1.0 || !image->isDetached()) {
        return direct;
    }
    const QTransform& transform = painter.deviceTransform();
    // Only an integral translation within a million pixels is accepted, so that converting it to
    // int is exact. For example, dx 10.0 passes but 10.5 does not.
    if (transform.type() > QTransform::TxTranslate ||
        transform.dx() != std::round(transform.dx()) ||
        transform.dy() != std::round(transform.dy()) || std::abs(transform.dx()) > 1e6 ||
        std::abs(transform.dy()) > 1e6) {
        return direct;
    }
    const QPoint offset(int(transform.dx()), int(transform.dy()));
    // The system clip keeps a widget's paint off the others in the window; the area must lie in
    // it, as a widget's paint event region does.
    QRegion allowed(image->rect());
    if (const QRegion system = engine->systemClip(); !system.isEmpty()) {
        allowed &= system;
    }
    // Every pixel of the area, once translated to device coordinates, must lie in the allowed
    // region; otherwise nothing is written directly.
    if (!(area.translated(offset) - allowed).isEmpty()) {
        return direct;
    }
    direct.mImage = image;
    direct.mOffset = offset;
    return direct;
}

bool DirectPixels::copy(const QImage& source, const QRegion& area) const {
    if (mImage == nullptr || source.format() != QImage::Format_RGB32 ||
        source.devicePixelRatio() != 1.0) {
        return false;
    }
    // The source's rectangle is clipped to where the target image lies in painter coordinates, so
    // rows and columns outside either image are skipped.
    const QRect within = source.rect() & mImage->rect().translated(-mOffset);
    for (const QRect& part : area) {
        const QRect from = part & within;
        // An empty intersection gives a zero width and no rows, so nothing is copied.
        const std::size_t bytes = std::size_t(std::max(0, from.width())) * sizeof(QRgb);
        for (int y = from.top(); y <= from.bottom(); ++y) {
            const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y)) + from.left();
            auto* out = reinterpret_cast<QRgb*>(mImage->scanLine(y + mOffset.y())) + from.left() +
                        mOffset.x();
            // A plain copy with no blending. RGB32 pixels are opaque, which makes them valid
            // premultiplied pixels too.
            std::memcpy(out, in, bytes);
        }
    }
    return true;
}

void DirectPixels::fill(const QRect& part, QRgb premultiplied) const {
    if (mImage != nullptr) {
        // The part is in painter coordinates and is moved into device pixels before the fill.
        fillPixels(*mImage, part.translated(mOffset), premultiplied);
    }
}

} // namespace koru::framework
