#include "KOGraphicLayer.h"

#include "YUpGeometry.h"

#include <QPainterPath>
#include <algorithm>

#include <cmath>
#include <cstring>

using koru::framework::YUpGeometry;

KOGraphicLayer::KOGraphicLayer(const QRectF& rect, double devicePixelRatio)
    : mFrame(0.0, 0.0, rect.width(), rect.height()) {
    const double ratio = devicePixelRatio > 0.0 ? devicePixelRatio : 1.0;
    const int pixelWidth = std::max(1, int(std::ceil(mFrame.width() * ratio)));
    const int pixelHeight = std::max(1, int(std::ceil(mFrame.height() * ratio)));
    mLayer = QImage(pixelWidth, pixelHeight, QImage::Format_ARGB32_Premultiplied);
    mLayer.setDevicePixelRatio(ratio);
    // New memory holds anything.
    mInked = mLayer.rect();
    clear();
}

KOGraphicLayer::KOGraphicLayer(double width, double height, double devicePixelRatio)
    : KOGraphicLayer(QRectF(0.0, 0.0, width, height), devicePixelRatio) {}

KOGraphicLayer::~KOGraphicLayer() {
    releaseLayer();
}

const QImage& KOGraphicLayer::image() {
    if (mContext != nullptr && mContext->isActive()) {
        mContext->end();
    }
    return mLayer;
}

QPainter* KOGraphicLayer::context() {
    mInked = mLayer.rect();
    return mContext.get();
}

void KOGraphicLayer::addInk(const QRectF& reach) {
    const QRectF r = reach.normalized();
    if (!std::isfinite(r.left()) || !std::isfinite(r.right()) || !std::isfinite(r.top()) ||
        !std::isfinite(r.bottom())) {
        mInked = mLayer.rect();
        return;
    }
    // Two pixels of margin: an antialiased edge spreads into the pixel beyond the one it ends in.
    constexpr int kMargin = 2;
    const auto index = [](double v) { return int(std::clamp(v, -1e6, 1e6)); };
    const QRect touched =
        QRect(
            QPoint(index(std::floor(r.left())) - kMargin, index(std::floor(r.top())) - kMargin),
            QPoint(index(std::ceil(r.right())) + kMargin, index(std::ceil(r.bottom())) + kMargin)) &
        mLayer.rect();
    if (touched.isEmpty()) {
        return;
    }
    mInked = mInked.isEmpty() ? touched : mInked.united(touched);
}

void KOGraphicLayer::drawAtPoint(QPainter& target, double x, double y) {
    const QImage& picture = image();
    if (picture.devicePixelRatio() != 1.0) {
        YUpGeometry::drawImage(target, QPointF(x, y), picture);
        return;
    }
    if (mInked.isEmpty()) {
        return;
    }
    target.save();
    target.translate(x, y + picture.height());
    target.scale(1.0, -1.0);
    target.drawImage(QPointF(mInked.topLeft()), picture, QRectF(mInked));
    target.restore();
}

void KOGraphicLayer::strokePath(const QPainterPath& path, const QColor& colour) {
    if (mContext == nullptr || !mContext->isActive()) {
        return;
    }
    addInk(mContext->deviceTransform().mapRect(path.controlPointRect()));
    mContext->strokePath(path, QPen(colour, 1.0));
}

void KOGraphicLayer::fillPath(const QPainterPath& path, double red, double green, double blue,
                              double alpha) {
    if (mContext == nullptr || !mContext->isActive()) {
        return;
    }
    addInk(mContext->deviceTransform().mapRect(path.controlPointRect()));
    mContext->fillPath(path, QColor::fromRgbF(float(red), float(green), float(blue), float(alpha)));
}

void KOGraphicLayer::clear() {
    if (mLayer.isNull()) {
        return;
    }
    if (mContext != nullptr && mContext->isActive()) {
        mContext->end();
    }
    // Transparent is all zero bits; QImage::fill would hand a large image to the thread pool,
    // which costs more than the clear itself on a busy machine. Only what was drawn on needs it.
    const QRect area = mInked & mLayer.rect();
    if (!area.isEmpty()) {
        const auto rowBytes = std::size_t(area.width()) * sizeof(QRgb);
        if (area.width() == mLayer.width() && mLayer.bytesPerLine() == qsizetype(rowBytes)) {
            std::memset(mLayer.scanLine(area.top()), 0, rowBytes * std::size_t(area.height()));
        } else {
            for (int row = area.top(); row <= area.bottom(); ++row) {
                std::memset(mLayer.scanLine(row) + std::size_t(area.left()) * sizeof(QRgb), 0,
                            rowBytes);
            }
        }
    }
    mInked = QRect();
    beginContext();
}

void KOGraphicLayer::beginContext() {
    if (mContext == nullptr) {
        mContext = std::make_unique<QPainter>(&mLayer);
    } else {
        mContext->begin(&mLayer);
    }
    mContext->setRenderHint(QPainter::Antialiasing, false);
    YUpGeometry::flip(*mContext, mFrame.height());
}

void KOGraphicLayer::releaseLayer() {
    if (mContext != nullptr && mContext->isActive()) {
        mContext->end();
    }
    mContext.reset();
    mLayer = QImage();
    mInked = QRect();
}
