#include "meters/ui/KOMeterViews.h"

#include "framework/KOColorAdditions.h"
#include "framework/YUpGeometry.h"
#include "meters/KOMeterMath.h"

#include <QLinearGradient>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using koru::framework::YUpGeometry;

// ---- peak programme meters ---------------------------------------------------------------------

namespace {

QFont meterFont(int pixels) {
    QFont font(QStringLiteral("Helvetica"));
    font.setPixelSize(pixels);
    return font;
}

// Text turned to read upwards, its baseline's start at `origin` (y-up): it occupies the strip
// left of origin.x, from origin.y up.
void fillUpwardText(QPainter& flipped, const QString& text, const QFont& font, QPointF origin,
                    const QColor& colour) {
    flipped.save();
    flipped.translate(origin);
    flipped.rotate(90.0);
    YUpGeometry::fillText(flipped, text, font, QPointF(0.0, 0.0), colour);
    flipped.restore();
}

const QColor kScaleStroke = QColor::fromRgbF(0.6f, 0.6f, 0.6f, 0.5f);
const QColor kScaleText = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.8f);
const QColor kGoniometerText = QColor::fromRgbF(0.7f, 0.7f, 0.7f, 0.8f);

} // namespace

KODeviceInPPMView::KODeviceInPPMView(QWidget* parent) : KOInstrumentBackgroundView(parent) {
    // The window's limits decide the size; these only keep the layout from holding it.
    setMinimumSize(24, 24);
}

void KODeviceInPPMView::setMeters(std::vector<Meter> meters) {
    mMeters = std::move(meters);
    update();
}

void KODeviceInPPMView::setDrawLabels(bool draw) {
    mDrawLabels = draw;
    update();
}

double KODeviceInPPMView::preferredWidth(std::size_t count) {
    const float n = float(count);
    return double((n - 1.0f) + 32.0f * n + 32.0f);
}

double KODeviceInPPMView::minWidth(std::size_t count) {
    const float n = float(count);
    return double((n - 1.0f) + 11.0f * n + 22.0f);
}

double KODeviceInPPMView::meterWidth(QSize size, std::size_t count) {
    if (count == 0) {
        return 0.0; // no visible channel: nothing to divide the width by
    }
    const double across = size.width() > size.height() ? size.height() : size.width();
    return std::max(1.0, std::min(kMaxMeterWidth, (across - kScaleMargin) / double(count)));
}

bool KODeviceInPPMView::isClipResetPoint(QPointF point, QSize size) {
    if (size.width() > size.height()) {
        return point.x() > size.width() - kClipResetBand;
    }
    return point.y() < kClipResetBand;
}

void KODeviceInPPMView::mousePressEvent(QMouseEvent* event) {
    if (isClipResetPoint(event->position(), size())) {
        emit clipResetRequested();
    }
    KOInstrumentBackgroundView::mousePressEvent(event);
}

void KODeviceInPPMView::drawContent(QPainter& painter, QSize size) const {
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::black);
    const bool turned = size.width() > size.height();
    const double along = turned ? size.width() : size.height();
    const double scale = along - kNameMargin - kClipBoxHeight - 2.0;
    if (size.isEmpty() || scale <= 0.0) {
        return;
    }
    painter.save();
    // Horizontal meters are the vertical ones turned clockwise: their top lies on the right.
    if (turned) {
        painter.translate(size.width(), 0.0);
        painter.rotate(90.0);
    }
    YUpGeometry::flip(painter, along);
    const double column = meterWidth(size, mMeters.size());
    const double barWidth = std::max(1.0, column - kSpacing);
    auto heightOf = [scale](float decibels) {
        return scale * double(koru::meters::ppmFraction(decibels));
    };
    QLinearGradient gradient(0.0, kNameMargin, 0.0, kNameMargin + scale);
    gradient.setColorAt(0.0, QColor(0, 160, 0));
    gradient.setColorAt(0.75, QColor(230, 220, 0));
    gradient.setColorAt(1.0, QColor(230, 30, 0));
    for (std::size_t k = 0; k < mMeters.size(); ++k) {
        const Meter& meter = mMeters[k];
        const double x = kScaleMargin + double(k) * column;
        if (std::isfinite(meter.rms)) {
            painter.fillRect(QRectF(x, kNameMargin, barWidth, heightOf(meter.rms)), gradient);
        }
        const float peak = std::isnan(meter.peak) ? -144.0f : meter.peak;
        const double peakHeight = heightOf(peak);
        if (peakHeight > 0.0) {
            painter.fillRect(
                QRectF(x, kNameMargin + std::max(0.0, peakHeight - 2.0), barWidth, 2.0), Qt::white);
        }
        const QRectF clipBox(x, along - kClipBoxHeight, barWidth, kClipBoxHeight);
        painter.fillRect(clipBox, meter.clipped ? QColor(255, 0, 0) : QColor(60, 0, 0));
    }
    painter.restore();
    // The scale and the names lie over the meters.
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    painter.drawImage(QPointF(0.0, 0.0), scaleLayer(size, ratio));
}

// Ticks, their labels and the channel names change only with the size, the names or the
// labels setting, and laying out the text costs far more than the bars: they are drawn once
// into a see-through layer, which each redraw lays over the meters.
const QImage& KODeviceInPPMView::scaleLayer(QSize size, qreal ratio) const {
    QStringList names;
    names.reserve(qsizetype(mMeters.size()));
    for (const Meter& meter : mMeters) {
        names.append(meter.name);
    }
    if (!mScaleLayer.isNull() && mScaleLayerSize == size && mScaleLayerRatio == ratio &&
        mScaleLayerLabels == mDrawLabels && mScaleLayerNames == names) {
        return mScaleLayer;
    }
    mScaleLayerSize = size;
    mScaleLayerRatio = ratio;
    mScaleLayerLabels = mDrawLabels;
    mScaleLayerNames = names;
    mScaleLayer =
        QImage(QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio))),
               QImage::Format_ARGB32_Premultiplied);
    mScaleLayer.setDevicePixelRatio(ratio);
    mScaleLayer.fill(Qt::transparent);
    QPainter painter(&mScaleLayer);
    const bool turned = size.width() > size.height();
    const double along = turned ? size.width() : size.height();
    const double scale = along - kNameMargin - kClipBoxHeight - 2.0;
    if (turned) {
        painter.translate(size.width(), 0.0);
        painter.rotate(90.0);
    }
    YUpGeometry::flip(painter, along);
    const double column = meterWidth(size, mMeters.size());
    auto heightOf = [scale](float decibels) {
        return scale * double(koru::meters::ppmFraction(decibels));
    };
    const QFont font = meterFont(9);
    const double right = mMeters.empty() ? (turned ? size.height() : size.width())
                                         : kScaleMargin + column * double(mMeters.size());
    painter.setPen(QPen(kScaleStroke, 1.0));
    for (float tick : kTicks) {
        const double y = std::floor(kNameMargin + heightOf(tick)) + 0.5;
        painter.drawLine(QPointF(kScaleMargin, y), QPointF(right, y));
        const QString label = QString::asprintf("%2.0f", double(tick));
        const double advance = YUpGeometry::textAdvance(label, font);
        if (turned) {
            fillUpwardText(painter, label, font, QPointF(kScaleMargin - 3.0, y - advance / 2.0),
                           kScaleText);
        } else {
            YUpGeometry::fillText(painter, label, font,
                                  QPointF(kScaleMargin - 3.0 - advance, y - 3.0), kScaleText);
        }
    }
    if (mDrawLabels && along > kNamesMinimumLength) {
        const QFont nameFont = meterFont(9);
        for (std::size_t k = 0; k < mMeters.size(); ++k) {
            if (mMeters[k].name.isEmpty()) {
                continue;
            }
            const double x = kScaleMargin + double(k) * column + column / 2.0 + 4.0;
            fillUpwardText(painter, mMeters[k].name, nameFont, QPointF(x, 2.0), kScaleText);
        }
    }
    return mScaleLayer;
}

void KODeviceInPPMView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawContent(painter, size());
}

namespace {

// Marks the pixels that QPainter's one-pixel aliased pen with square caps covers along an open
// polyline, given in device pixels, in a mask of 32-bit pixels. The painter's stroker spends most
// of a goniometer block on the 511 long segments of a trace; this walks the same pixels by the
// same rules: coordinates in 1/64 pixel, the pixels whose centres the segment passes, a half
// pixel more at a free end and where the trace turns back along its axis, a pixel put back where
// two segments would leave a gap at their joint and one left out where they would meet twice. A
// trace ending where it started is closed and gets no caps.
class AliasedTraceMarker {
public:
    AliasedTraceMarker(QImage& mask)
        : mBits(reinterpret_cast<QRgb*>(mask.bits())), mPerLine(int(mask.bytesPerLine() / 4)),
          mWidth(mask.width()), mHeight(mask.height()) {}

    void polyline(const std::vector<QPointF>& points) {
        if (points.size() < 2) {
            return;
        }
        mLast = {kNone, kNone};
        const bool closed = points.front() == points.back();
        if (closed) {
            walk(points[points.size() - 2], points.back(), kNoCaps, false);
        }
        int caps = closed ? kNoCaps : kCapBegin;
        for (std::size_t i = 1; i < points.size(); ++i) {
            if (!closed && i + 1 == points.size()) {
                caps |= kCapEnd;
            }
            walk(points[i - 1], points[i], caps, true);
            caps = kNoCaps;
        }
    }

private:
    static constexpr int kNone = std::numeric_limits<int>::min();
    static constexpr int kNoCaps = 0;
    static constexpr int kCapBegin = 1;
    static constexpr int kCapEnd = 2;
    // Directions as bits: reversing along an axis flips both bits of its pair.
    static constexpr int kDown = 1;
    static constexpr int kUp = 2;
    static constexpr int kRight = 4;
    static constexpr int kLeft = 8;
    static constexpr int kVertical = kDown | kUp;
    static constexpr int kHorizontal = kRight | kLeft;

    struct Pixel {
        int x;
        int y;
    };

    // Cuts the segment to a pixel around the image; false when nothing of it is left.
    bool clip(double& x1, double& y1, double& x2, double& y2) {
        const double left = -1.0;
        const double right = double(mWidth) + 1.0;
        const double top = -1.0;
        const double bottom = double(mHeight) + 1.0;
        const auto cut = [this](double& a1, double& b1, double& a2, double& b2, double low,
                                double high) {
            if (a1 < low) {
                if (a2 <= low) {
                    return false;
                }
                b1 += (b2 - b1) / (a2 - a1) * (low - a1);
                a1 = low;
            } else if (a1 > high) {
                if (a2 >= high) {
                    return false;
                }
                b1 += (b2 - b1) / (a2 - a1) * (high - a1);
                a1 = high;
            }
            if (a2 < low) {
                mLast.x = kNone;
                b2 += (b2 - b1) / (a2 - a1) * (low - a2);
                a2 = low;
            } else if (a2 > high) {
                mLast.x = kNone;
                b2 += (b2 - b1) / (a2 - a1) * (high - a2);
                a2 = high;
            }
            return true;
        };
        if (!cut(x1, y1, x2, y2, left, right) || !cut(y1, x1, y2, x2, top, bottom)) {
            mLast.x = kNone;
            return false;
        }
        return true;
    }

    static int sixtyFourths(double value) { return static_cast<int>(value * 64.0); }
    static int ratio16(int numerator, int denominator) {
        return int((std::int64_t(numerator) << 16) / denominator);
    }

    void mark(int x, int y) {
        if (unsigned(x) < unsigned(mWidth) && unsigned(y) < unsigned(mHeight)) {
            mBits[std::ptrdiff_t(y) * mPerLine + x] = 0xffffffffU;
        }
    }

    // One segment, stepping along its longer axis; `draw` false only notes where a closing
    // segment ends and which way it runs.
    void walk(QPointF from, QPointF to, int caps, bool draw) {
        double fx = from.x();
        double fy = from.y();
        double tx = to.x();
        double ty = to.y();
        if (!draw) {
            mLast = {kNone, kNone};
        }
        if (!clip(fx, fy, tx, ty)) {
            return;
        }
        const int x1 = sixtyFourths(fx);
        const int y1 = sixtyFourths(fy);
        const int x2 = sixtyFourths(tx);
        const int y2 = sixtyFourths(ty);
        if (std::abs(x2 - x1) < std::abs(y2 - y1)) {
            along<true>(y1, x1, y2, x2, caps, draw);
        } else if (x2 != x1) {
            along<false>(x1, y1, x2, y2, caps, draw);
        }
    }

    // Major coordinate a, minor b, in 1/64 pixel; Steep: a is y.
    template <bool Steep> void along(int a1, int b1, int a2, int b2, int caps, bool draw) {
        const int axis = Steep ? kVertical : kHorizontal;
        int direction = Steep ? kDown : kRight;
        const bool swapped = a1 > a2;
        if (swapped) {
            std::swap(a1, a2);
            std::swap(b1, b2);
            caps = ((caps & kCapBegin) << 1) | ((caps & kCapEnd) >> 1);
            direction = Steep ? kUp : kLeft;
        }
        const int increment = ratio16(b2 - b1, a2 - a1);
        int b = b1 * (1 << 10);
        Pixel last = mLast;
        if (draw) {
            if ((mLastDirection ^ axis) == direction) {
                caps |= swapped ? kCapEnd : kCapBegin;
            }
            if ((caps & kCapBegin) != 0) {
                a1 -= 32;
                b -= increment >> 1;
            }
            if ((caps & kCapEnd) != 0) {
                a2 += 32;
            }
        }
        int a = (a1 + 32) >> 6;
        int aEnd = (a2 + 32) >> 6;
        // A cap that rounds the start a pixel back past where the last segment ended starts
        // where it ended instead.
        if (draw && (caps & kCapBegin) != 0 && (Steep ? mLast.y : mLast.x) == a + 1) {
            ++a;
        }
        if (a == aEnd) {
            if (draw) {
                mLast = last;
            }
            return;
        }
        // Onto the first pixel's centre, half a pixel less when the minor coordinate falls.
        const int toCentre = increment > 0 ? 32 : 0;
        b += (((a * (1 << 6)) + toCentre - a1) * increment) >> 6;
        const auto pixel = [](int major, int minor) {
            return Steep ? Pixel{minor, major} : Pixel{major, minor};
        };
        Pixel first = pixel(a, b >> 16);
        last = pixel(aEnd - 1, (b + (aEnd - a - 1) * increment) >> 16);
        if (swapped) {
            std::swap(first, last);
        }
        const bool axisAligned = std::abs(increment) < (1 << 14);
        if (!draw) {
            mLast = last;
            mLastDirection = direction;
            mLastAxisAligned = axisAligned;
            return;
        }
        if (mLast.x > kNone) {
            if (first.x == mLast.x && first.y == mLast.y) {
                // Already marked: the step is only left out.
                if (swapped) {
                    --aEnd;
                } else {
                    ++a;
                    b += increment;
                }
            } else if (mLastDirection != direction &&
                       (((axisAligned && mLastAxisAligned) && mLast.x != first.x &&
                         mLast.y != first.y) ||
                        std::abs(mLast.x - first.x) > 1 || std::abs(mLast.y - first.y) > 1)) {
                // A gap at the joint: one step more.
                if (swapped) {
                    ++aEnd;
                } else {
                    --a;
                    b -= increment;
                }
            } else if (mLastDirection == direction && std::abs(mLast.x - first.x) <= 1 &&
                       std::abs(mLast.y - first.y) > 1) {
                // Onward in the same direction but a row or column apart: half a step over.
                b += increment >> 1;
                const int minor = swapped ? b >> 16 : (b + (aEnd - a - 1) * increment) >> 16;
                (Steep ? last.x : last.y) = minor;
            }
        }
        mLastDirection = direction;
        mLastAxisAligned = axisAligned;
        // At least one step, even where leaving out a pixel already marked left none.
        do {
            const Pixel p = pixel(a, b >> 16);
            mark(p.x, p.y);
            b += increment;
        } while (++a < aEnd);
        mLast = last;
    }

    QRgb* mBits;
    int mPerLine;
    int mWidth;
    int mHeight;
    Pixel mLast{kNone, kNone};
    int mLastDirection = 0; // none yet
    bool mLastAxisAligned = false;
};

} // namespace

// ---- goniometer --------------------------------------------------------------------------------

KOGoniometerView::KOGoniometerView(QWidget* parent) : KOInstrumentBackgroundView(parent) {
    setMinimumSize(100, 100);
    setRedrawRate(kRedrawRate);
}

void KOGoniometerView::setDrawCorrelation(bool draw) {
    mDrawCorrelation.store(draw, std::memory_order_relaxed);
    update();
}

void KOGoniometerView::drawBlock(const KOGoniometerInstrument::Block& block, QSize size) {
    const float m = std::max(KOGoniometerInstrument::MaxMagnitude(block.a.data(), block.frames),
                             KOGoniometerInstrument::MaxMagnitude(block.b.data(), block.frames));
    const float correlation =
        KOGoniometerInstrument::Correlation(block.a.data(), block.b.data(), block.frames);
    {
        std::lock_guard lock(mLock);
        if (mPicture.size() != size) {
            mPicture = QImage(size, QImage::Format_ARGB32_Premultiplied);
            mPicture.fill(Qt::black);
            mTraceMask = QImage(size, QImage::Format_ARGB32_Premultiplied);
            mTraceMask.fill(Qt::transparent);
        }
        mGain = KOGoniometerInstrument::NextGain(mGain, m);
        mCorrelation = correlation;
        const float gain = KOGoniometerInstrument::DrawnGain(mGain);
        fadePicture();
        // In the mask's own y-down pixels, as the y-up painter would map them.
        const double height = size.height();
        const double radius = std::min(size.width(), size.height()) / 2.0 * 0.707;
        const QPointF centre(size.width() / 2.0, size.height() / 2.0);
        mTracePoints.clear();
        double left = 0.0;
        double right = 0.0;
        double top = 0.0;
        double bottom = 0.0;
        for (std::uint32_t i = 0; 2 * i < block.frames; ++i) {
            const double a = double(block.a[2 * i]) * gain;
            const double b = double(block.b[2 * i]) * gain;
            // Turned by 45°: equal channels stand upright, A alone leans up-left.
            const double x = centre.x() + (b - a) / std::numbers::sqrt2 * radius;
            const double y = -(centre.y() + (a + b) / std::numbers::sqrt2 * radius) + height;
            if (i == 0) {
                left = right = x;
                top = bottom = y;
            }
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            mTracePoints.emplace_back(x, y);
        }
        AliasedTraceMarker(mTraceMask).polyline(mTracePoints);
        const int first = std::clamp(int(std::floor(top)) - 2, 0, size.height());
        const int end = std::clamp(int(std::ceil(bottom)) + 2, 0, size.height());
        const int leftEdge = std::clamp(int(std::floor(left)) - 2, 0, size.width());
        const int rightEdge = std::clamp(int(std::ceil(right)) + 2, 0, size.width());
        // The standard trace blue, slightly see-through so the older points show through.
        blendTrace(QRect(leftEdge, first, rightEdge - leftEdge, end - first),
                   qPremultiply(QColor::fromRgbF(float(mR), float(mG), float(mB), 0.9f).rgba()));
    }
    setViewIsDirty();
}

float KOGoniometerView::correlation() const {
    std::lock_guard lock(mLock);
    return mCorrelation;
}

float KOGoniometerView::gain() const {
    std::lock_guard lock(mLock);
    return mGain;
}

QImage KOGoniometerView::picture() const {
    std::lock_guard lock(mLock);
    return mPicture;
}

namespace {

// The older points fade: black at 38/255 laid over the pixels [begin, end) of the opaque picture,
// with the painter's rounding.
void fadeRun(QRgb* begin, QRgb* end) {
    constexpr std::uint32_t kKeep = 255 - 38;
    QRgb* pixel = begin;
#if defined(__SSE2__)
    // Four pixels at a time, a channel in each 16-bit lane, with the same rounding as below.
    const __m128i keep = _mm_set1_epi16(short(kKeep));
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i black = _mm_set_epi16(38, 0, 0, 0, 38, 0, 0, 0); // alpha lanes
    const auto fade = [&](__m128i channels) {
        __m128i kept = _mm_mullo_epi16(channels, keep);
        kept = _mm_add_epi16(_mm_add_epi16(kept, _mm_srli_epi16(kept, 8)), half);
        return _mm_add_epi16(_mm_srli_epi16(kept, 8), black);
    };
    // Opaque black stays as it is, and most of the picture is black: those pixels are left
    // unwritten.
    const __m128i opaqueBlack = _mm_set1_epi32(int(0xff000000U));
    for (; end - pixel >= 4; pixel += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(four, opaqueBlack)) == 0xffff) {
            continue;
        }
        const __m128i low = fade(_mm_unpacklo_epi8(four, _mm_setzero_si128()));
        const __m128i high = fade(_mm_unpackhi_epi8(four, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel), _mm_packus_epi16(low, high));
    }
#endif
    for (; pixel < end; ++pixel) {
        std::uint32_t value = *pixel;
        std::uint32_t redBlue = (value & 0xff00ff) * kKeep;
        redBlue = ((redBlue + ((redBlue >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
        value = ((value >> 8) & 0xff00ff) * kKeep;
        value = (value + ((value >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
        *pixel = (value | redBlue) + (38u << 24);
    }
}

// Lays the colour over the pixels whose mask pixel is marked in [0, count), as the painter lays
// a solid colour (the same rounding), and clears the mask.
void layMarked(QRgb* line, QRgb* mask, int count, QRgb colour) {
    const std::uint32_t keep = 255u - qAlpha(colour);
    int x = 0;
#if defined(__SSE2__)
    // Four pixels at a time, a channel in each 16-bit lane, with the same rounding as below;
    // most of the mask is clear, and four clear pixels are passed over.
    const __m128i keepWide = _mm_set1_epi16(short(keep));
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i colourWide = _mm_set1_epi32(int(colour));
    const auto kept = [&](__m128i channels) {
        __m128i product = _mm_mullo_epi16(channels, keepWide);
        product = _mm_add_epi16(_mm_add_epi16(product, _mm_srli_epi16(product, 8)), half);
        return _mm_srli_epi16(product, 8);
    };
    for (; count - x >= 4; x += 4) {
        auto* marks = reinterpret_cast<__m128i*>(mask + x);
        const __m128i clear = _mm_cmpeq_epi32(_mm_loadu_si128(marks), _mm_setzero_si128());
        if (_mm_movemask_epi8(clear) == 0xffff) {
            continue;
        }
        auto* pixels = reinterpret_cast<__m128i*>(line + x);
        const __m128i four = _mm_loadu_si128(pixels);
        const __m128i faded = _mm_packus_epi16(kept(_mm_unpacklo_epi8(four, _mm_setzero_si128())),
                                               kept(_mm_unpackhi_epi8(four, _mm_setzero_si128())));
        const __m128i laid = _mm_add_epi32(colourWide, faded);
        _mm_storeu_si128(pixels,
                         _mm_or_si128(_mm_and_si128(clear, four), _mm_andnot_si128(clear, laid)));
        _mm_storeu_si128(marks, _mm_setzero_si128());
    }
#endif
    for (; x < count; ++x) {
        if (mask[x] == 0) {
            continue;
        }
        mask[x] = 0;
        std::uint32_t pixel = line[x];
        std::uint32_t redBlue = (pixel & 0xff00ff) * keep;
        redBlue = ((redBlue + ((redBlue >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
        pixel = ((pixel >> 8) & 0xff00ff) * keep;
        pixel = (pixel + ((pixel >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
        line[x] = colour + (pixel | redBlue);
    }
}

} // namespace

// The older points fade. Done by hand, as the painter would (the same rounding), because the
// painter hands so large a fill to other threads and waiting for them costs more than the fill.
void KOGoniometerView::fadePicture() {
    // 32-bit rows are never padded: the picture is one run of pixels.
    auto* pixels = reinterpret_cast<QRgb*>(mPicture.bits());
    fadeRun(pixels, pixels + mPicture.sizeInBytes() / qsizetype(sizeof(QRgb)));
}

// Lays the colour over the picture wherever the mask within `reach` is marked, and clears the
// mask for the next block.
void KOGoniometerView::blendTrace(QRect reach, QRgb colour) {
    const QRect rows = reach.intersected(mPicture.rect());
    for (int y = rows.top(); y <= rows.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(mPicture.scanLine(y));
        auto* mask = reinterpret_cast<QRgb*>(mTraceMask.scanLine(y));
        layMarked(line + rows.left(), mask + rows.left(), rows.width(), colour);
    }
}

// Axes, diagonals, circles and their letters in a see-through layer, as a y-up
// painter over a view of `size` draws them.
QImage KOGoniometerView::scaleLayer(QSize size, qreal ratio) {
    QImage layer(QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    QPainter painter(&layer);
    YUpGeometry::flip(painter, size.height());
    painter.setCompositionMode(QPainter::CompositionMode_Lighten);
    const double cx = size.width() / 2.0;
    const double cy = size.height() / 2.0;
    const double r = std::min(cx, cy) * 0.9;
    const double d = 0.707 * r;
    painter.setPen(QPen(kScaleStroke, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(cx, cy - r), QPointF(cx, cy + r));
    painter.drawLine(QPointF(cx - r, cy), QPointF(cx + r, cy));
    painter.drawLine(QPointF(cx - d, cy - d), QPointF(cx + d, cy + d));
    painter.drawLine(QPointF(cx - d, cy + d), QPointF(cx + d, cy - d));
    painter.drawEllipse(QPointF(cx, cy), r, r);
    painter.drawEllipse(QPointF(cx, cy), r / 2.0, r / 2.0);
    const QFont font = meterFont(10);
    YUpGeometry::fillText(
        painter, QStringLiteral("L"), font,
        QPointF(cx - d - 2.0 - YUpGeometry::textAdvance(QStringLiteral("L"), font), cy + d),
        kGoniometerText);
    YUpGeometry::fillText(painter, QStringLiteral("R"), font, QPointF(cx + d + 2.0, cy + d),
                          kGoniometerText);
    YUpGeometry::fillText(
        painter, QStringLiteral("C"), font,
        QPointF(cx - YUpGeometry::textAdvance(QStringLiteral("C"), font) / 2.0, cy + r + 2.0),
        kGoniometerText);
    return layer;
}

// The correlation meter's outline and its "-1" and "+1", over a band of the view's width.
QImage KOGoniometerView::correlationLayer(int width, qreal ratio) {
    QImage layer(QSize(int(std::ceil(width * ratio)), int(std::ceil(kCorrelationBand * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    QPainter painter(&layer);
    YUpGeometry::flip(painter, kCorrelationBand);
    const double w = width;
    const QFont font = meterFont(10);
    painter.setPen(QPen(kScaleStroke, 1.0));
    painter.drawRect(QRectF(23.0, 3.0, w - 46.0, 10.0));
    YUpGeometry::fillText(painter, QStringLiteral("+1"), font, QPointF(w - 23.0 + 3.0, 5.0),
                          kGoniometerText);
    YUpGeometry::fillText(
        painter, QStringLiteral("-1"), font,
        QPointF(23.0 - 3.0 - YUpGeometry::textAdvance(QStringLiteral("-1"), font), 5.0),
        kGoniometerText);
    return layer;
}

// The scale lightens the picture only where it is darker, so a trace on a line stays. The
// picture is opaque, so that is, channel by channel, the brighter of the picture and the scale
// laid over it; only the scale's own pixels are visited.
void KOGoniometerView::lightenWithScale(QImage& frame) const {
    auto* pixels = reinterpret_cast<QRgb*>(frame.bits());
    for (const ScalePixel& scale : mScalePixels) {
        const QRgb source = scale.colour;
        const QRgb destination = pixels[scale.index];
        const int keep = 255 - qAlpha(source);
        auto channel = [keep](int s, int d) {
            const int over = s + (d * keep + 127) / 255;
            return std::max(std::min(over, 255), d);
        };
        pixels[scale.index] = qRgba(channel(qRed(source), qRed(destination)),
                                    channel(qGreen(source), qGreen(destination)),
                                    channel(qBlue(source), qBlue(destination)), 255);
    }
}

void KOGoniometerView::drawContent(QPainter& painter, QSize size) const {
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio)));
    if (mScaleSize != size || mScaleRatio != ratio) {
        mScaleSize = size;
        mScaleRatio = ratio;
        const QImage layer = scaleLayer(size, ratio);
        mScalePixels.clear();
        for (int y = 0; y < layer.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
            for (int x = 0; x < layer.width(); ++x) {
                if (line[x] != 0) {
                    mScalePixels.push_back(
                        {std::size_t(y) * std::size_t(layer.width()) + std::size_t(x), line[x]});
                }
            }
        }
        mCorrelationPixels = correlationLayer(size.width(), ratio);
    }
    // Each redraw starts from a copy of the picture, in the view's own pixels.
    if (mFrame.size() != pixels) {
        // Opaque: laid onto the target as a plain copy, where a blend of this size would be
        // handed to other threads.
        mFrame = QImage(pixels, QImage::Format_RGB32);
    }
    mFrame.setDevicePixelRatio(1.0);
    {
        std::lock_guard lock(mLock);
        if (mPicture.size() == pixels) {
            std::memcpy(mFrame.bits(), mPicture.constBits(), std::size_t(mFrame.sizeInBytes()));
        } else {
            mFrame.fill(Qt::black);
            QPainter copy(&mFrame);
            copy.scale(ratio, ratio);
            copy.drawImage(QPoint(0, 0), mPicture);
        }
    }
    lightenWithScale(mFrame);
    mFrame.setDevicePixelRatio(ratio);
    const float c = correlation();
    if (drawCorrelation()) {
        QPainter band(&mFrame);
        YUpGeometry::flip(band, size.height());
        const double w = size.width();
        band.fillRect(QRectF(0.0, 0.0, w, kCorrelationBand), QColor(30, 30, 30));
        if (std::isfinite(c)) {
            // A band of 0.08 on the inner side of the value: green for in phase, red against it.
            const double from = c > 0.0f ? c - 0.08 : c;
            const double to = c > 0.0f ? c : c + 0.08;
            const double half = w / 2.0 - 23.0;
            const double x0 = half * from + w / 2.0;
            const double x1 = half * to + w / 2.0;
            band.fillRect(QRectF(x0, 4.0, std::max(1.0, x1 - x0), kCorrelationBand - 8),
                          c > 0.0f ? QColor(0, 220, 0) : QColor(230, 0, 0));
        }
        YUpGeometry::drawImage(band, QPointF(0.0, 0.0), mCorrelationPixels);
    }
    painter.drawImage(QPointF(0.0, 0.0), mFrame);
}

void KOGoniometerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawContent(painter, size());
}

// ---- oscilloscope ------------------------------------------------------------------------------

KOOscilloscopeView::KOOscilloscopeView(QWidget* parent)
    : KOInstrumentBackgroundView(parent), mColourA(KOColorAdditions::noBlueColor()),
      mColourB(KOColorAdditions::nextColorWithAlpha(1.0)) {
    setMinimumSize(100, 100);
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    mPointWidth.store(double(width()));
}

void KOOscilloscopeView::resizeEvent(QResizeEvent* event) {
    KOInstrumentBackgroundView::resizeEvent(event);
    mPointWidth.store(double(width()), std::memory_order_relaxed);
}

void KOOscilloscopeView::mouseMoveEvent(QMouseEvent* event) {
    KOInstrumentBackgroundView::mouseMoveEvent(event);
    if (mPointerObserver) {
        mPointerObserver(QPointF(event->position().x(), height() - event->position().y()));
    }
}

void KOOscilloscopeView::setTraces(std::vector<float> a, std::vector<float> b) {
    {
        std::lock_guard lock(mLock);
        mA = std::move(a);
        mB = std::move(b);
    }
    // Repainted by the view's own timer.
    setViewIsDirty();
}

std::vector<float> KOOscilloscopeView::traceA() const {
    std::lock_guard lock(mLock);
    return mA;
}

std::vector<float> KOOscilloscopeView::traceB() const {
    std::lock_guard lock(mLock);
    return mB;
}

void KOOscilloscopeView::setColours(const QColor& a, const QColor& b) {
    {
        std::lock_guard lock(mLock);
        mColourA = a;
        mColourB = b;
    }
    update();
}

QColor KOOscilloscopeView::colourA() const {
    std::lock_guard lock(mLock);
    return mColourA;
}

QColor KOOscilloscopeView::colourB() const {
    std::lock_guard lock(mLock);
    return mColourB;
}

void KOOscilloscopeView::drawContent(QPainter& painter, QSize size) const {
    const double w = size.width();
    const double h = size.height();
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::black);
    painter.save();
    YUpGeometry::flip(painter, h);
    QPen grid(QColor(90, 90, 90), 1.0);
    for (double x = kDivision; x < w; x += kDivision) {
        painter.setPen(grid);
        painter.drawLine(QPointF(x + 0.5, 0.0), QPointF(x + 0.5, h));
    }
    QPen dashed(QColor(70, 70, 70), 1.0);
    dashed.setDashPattern({1.0, 3.0});
    for (int k = -9; k <= 9; ++k) {
        const double y = std::floor(h / 2.0 + k * h / 20.0) + 0.5;
        painter.setPen(k == 0 ? grid : dashed);
        painter.drawLine(QPointF(0.0, y), QPointF(w, y));
    }
    std::lock_guard lock(mLock);
    auto trace = [&](const std::vector<float>& values, const QColor& colour) {
        if (values.empty()) {
            return;
        }
        // One value per point from the left edge.
        QPainterPath path;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double v = std::isfinite(values[i]) ? values[i] : 0.0;
            const QPointF point(double(i) + 0.5, v * h / 2.0 + h / 2.0);
            if (i == 0) {
                path.moveTo(point);
            } else {
                path.lineTo(point);
            }
        }
        painter.setPen(QPen(colour, 1.0));
        painter.drawPath(path);
    };
    trace(mA, mColourA);
    trace(mB, mColourB);
    painter.restore();
}

void KOOscilloscopeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawContent(painter, size());
}
