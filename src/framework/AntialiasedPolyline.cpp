#include "AntialiasedPolyline.h"

#include <QImage>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace koru::framework {

namespace {

bool isFinite(QPointF point) {
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

// Source over, per channel min(255, (s * w >> 8) + (d * (255 - (sa * w >> 8)) + 127) / 255) for
// a weight w of 0..256, the four channels at once and without a branch. Weight 0 leaves the pixel
// as it is.
#if defined(__SSE2__)
// The colour's channels in 16-bit lanes, twice.
using WideColour = __m128i;

WideColour widen(QRgb colour) {
    return _mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), _mm_setzero_si128());
}

// The pixels in the low half of `pixels` (one or two) under the colour's channels already
// weighted, what is kept of each being `inverse`: x / 255 is exactly x * 0x8081 >> 23 for 16-bit
// x, and packing saturates the sum at 255.
__m128i mixWeighted(__m128i pixels, __m128i weighted, __m128i inverse) {
    __m128i destination = _mm_unpacklo_epi8(pixels, _mm_setzero_si128());
    destination = _mm_add_epi16(_mm_mullo_epi16(destination, inverse), _mm_set1_epi16(127));
    destination =
        _mm_srli_epi16(_mm_mulhi_epu16(destination, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
    return _mm_packus_epi16(_mm_add_epi16(destination, weighted), destination);
}

// The same, each 16-bit lane with its weight.
__m128i mixWide(__m128i pixels, __m128i weights, WideColour source) {
    const __m128i weighted = _mm_srli_epi16(_mm_mullo_epi16(source, weights), 8);
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(weighted, 0xff), 0xff);
    return mixWeighted(pixels, weighted, _mm_sub_epi16(_mm_set1_epi16(255), alpha));
}

QRgb blendOne(QRgb pixel, int weight, WideColour source) {
    return QRgb(_mm_cvtsi128_si32(
        mixWide(_mm_cvtsi32_si128(int(pixel)), _mm_set1_epi16(short(weight)), source)));
}

// A pixel and its right-hand neighbour, each with its own weight. Pixel by pixel in and out: a
// neighbouring segment has just written one of them, and an 8-byte read over a recent 4-byte
// write waits for the write to land.
void blendTwo(QRgb* pixel, int weight, int nextWeight, WideColour source) {
    __m128i weights = _mm_cvtsi32_si128(weight | (nextWeight << 16));
    weights = _mm_unpacklo_epi16(weights, weights);
    weights = _mm_unpacklo_epi32(weights, weights);
    const __m128i pixels =
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pixel[0])), _mm_cvtsi32_si128(int(pixel[1])));
    const __m128i mixed = mixWide(pixels, weights, source);
    pixel[0] = QRgb(_mm_cvtsi128_si32(mixed));
    pixel[1] = QRgb(_mm_cvtsi128_si32(_mm_srli_si128(mixed, 4)));
}

// A steep step's two pixels get 256 - upper and upper: per upper, the colour's channels so
// weighted and what is kept of each pixel, worked out once per line rather than once per step.
struct PairWeights {
    __m128i weighted[257];
    __m128i inverse[257];
};

void preparePairWeights(PairWeights& pairs, WideColour source) {
    for (int upper = 0; upper <= 256; ++upper) {
        __m128i weights = _mm_cvtsi32_si128((256 - upper) | (upper << 16));
        weights = _mm_unpacklo_epi16(weights, weights);
        weights = _mm_unpacklo_epi32(weights, weights);
        const __m128i weighted = _mm_srli_epi16(_mm_mullo_epi16(source, weights), 8);
        const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(weighted, 0xff), 0xff);
        pairs.weighted[upper] = weighted;
        pairs.inverse[upper] = _mm_sub_epi16(_mm_set1_epi16(255), alpha);
    }
}

void blendStep(QRgb* pixel, int upper, const PairWeights& pairs, WideColour) {
    const __m128i pixels =
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pixel[0])), _mm_cvtsi32_si128(int(pixel[1])));
    const __m128i mixed = mixWeighted(pixels, pairs.weighted[upper], pairs.inverse[upper]);
    pixel[0] = QRgb(_mm_cvtsi128_si32(mixed));
    pixel[1] = QRgb(_mm_cvtsi128_si32(_mm_srli_si128(mixed, 4)));
}
#else
// The colour's channels in 16-bit lanes of one word: blue, red, green, alpha from the low end.
using WideColour = std::uint64_t;
constexpr std::uint64_t kLanes = 0x00ff00ff00ff00ffULL;

WideColour widen(QRgb colour) {
    const std::uint64_t wide = colour;
    return (wide | (wide << 24)) & kLanes;
}

// The division is exact as (t + (t >> 8) + 1) >> 8 for t below 65536.
QRgb blendOne(QRgb pixel, int weight, WideColour source) {
    const std::uint64_t weighted = ((source * std::uint64_t(weight)) >> 8) & kLanes;
    const std::uint64_t inverse = 255 - (weighted >> 48);
    std::uint64_t mixed = widen(pixel) * inverse + 0x007f007f007f007fULL;
    mixed = ((mixed + ((mixed >> 8) & kLanes) + 0x0001000100010001ULL) >> 8) & kLanes;
    std::uint64_t sum = mixed + weighted;
    sum = (sum | (((sum >> 8) & 0x0001000100010001ULL) * 0xffU)) & kLanes;
    return QRgb(sum | (sum >> 24));
}

void blendTwo(QRgb* pixel, int weight, int nextWeight, WideColour source) {
    pixel[0] = blendOne(pixel[0], weight, source);
    pixel[1] = blendOne(pixel[1], nextWeight, source);
}

struct PairWeights {};

void preparePairWeights(PairWeights&, WideColour) {}

void blendStep(QRgb* pixel, int upper, const PairWeights&, WideColour source) {
    blendTwo(pixel, 256 - upper, upper, source);
}
#endif

class Plotter {
public:
    Plotter(QImage& image, const QColor& colour, Columns columns = kAllColumns)
        : Plotter(image, QRgb(qPremultiply(colour.rgba())), columns) {}

    Plotter(QImage& image, QRgb premultiplied, Columns columns = kAllColumns)
        : mBits(image.bits()), mStride(image.bytesPerLine()), mWidth(image.width()),
          mHeight(image.height()), mLeft(std::clamp(columns.first, 0, mWidth)),
          mRight(std::clamp(columns.second, mLeft, mWidth)) {
        mSource = {qRed(premultiplied), qGreen(premultiplied), qBlue(premultiplied),
                   qAlpha(premultiplied)};
        mSourceWide = widen(premultiplied);
    }

    int width() const { return mWidth; }
    int height() const { return mHeight; }

    // Blends the colour into pixel (x, y) with coverage 0..1.
    void plot(int x, int y, double coverage) {
        if (x < mLeft || y < 0 || x >= mRight || y >= mHeight || !(coverage > 0.0)) {
            return;
        }
        blend(row(y) + x, int(std::min(coverage, 1.0) * 256.0 + 0.5));
    }

    // weight 0..256
    void plotWeighted(int x, int y, int weight) {
        if (unsigned(x) < unsigned(mWidth) && unsigned(y) < unsigned(mHeight) && weight > 0) {
            blend(row(y) + x, weight);
        }
    }

    QRgb* row(int y) { return reinterpret_cast<QRgb*>(mBits + std::ptrdiff_t(y) * mStride); }

    // weight 0..256, without a branch: where a jagged trace's steep segments cross their own ink,
    // a test for transparent pixels goes either way at random and its mispredictions cost more
    // than the arithmetic.
    void blend(QRgb* pixel, int weight) { *pixel = blendOne(*pixel, weight, mSourceWide); }

    // The two pixels of a steep step, in one go.
    void blendPair(QRgb* pixel, int weight, int nextWeight) {
        blendTwo(pixel, weight, nextWeight, mSourceWide);
    }

    // Steep steps look their weights up here from now on.
    void preparePairs(PairWeights& pairs) {
        preparePairWeights(pairs, mSourceWide);
        mPairs = &pairs;
    }

    // The colour at this weight over a clear pixel.
    QRgb scaled(int weight) const {
        return qRgba((mSource[0] * weight) >> 8, (mSource[1] * weight) >> 8,
                     (mSource[2] * weight) >> 8, (mSource[3] * weight) >> 8);
    }

    // For images that are mostly transparent where this lands (a freshly cleared layer under a
    // fill), where the test is a safe bet: there the blend reduces to scaling the source.
    void blendOntoClear(QRgb* pixel, int weight) {
        if (*pixel == 0) {
            *pixel = qRgba((mSource[0] * weight) >> 8, (mSource[1] * weight) >> 8,
                           (mSource[2] * weight) >> 8, (mSource[3] * weight) >> 8);
            return;
        }
        blend(pixel, weight);
    }

    // Blends the colour at full coverage into the pixels [begin, end): the same result as blend
    // with weight 256 pixel by pixel. An opaque colour simply replaces what is there.
    void fillSpan(QRgb* begin, QRgb* end) {
        const QRgb full = qRgba(mSource[0], mSource[1], mSource[2], mSource[3]);
        if (mSource[3] == 255) {
            std::fill(begin, end, full);
            return;
        }
#if defined(__SSE2__)
        // Four pixels at a time through the same arithmetic as blend at weight 256, which over a
        // clear pixel gives the colour itself: no test per pixel, the picture unchanged.
        const __m128i zero = _mm_setzero_si128();
        const __m128i inverse = _mm_set1_epi16(short(255 - mSource[3]));
        const __m128i rounding = _mm_set1_epi16(127);
        const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
        const auto kept = [&](__m128i destination) {
            destination = _mm_add_epi16(_mm_mullo_epi16(destination, inverse), rounding);
            destination = _mm_srli_epi16(_mm_mulhi_epu16(destination, reciprocal), 7);
            return _mm_add_epi16(destination, mSourceWide);
        };
        for (; end - begin >= 4; begin += 4) {
            const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
            const __m128i low = kept(_mm_unpacklo_epi8(pixels, zero));
            const __m128i high = kept(_mm_unpackhi_epi8(pixels, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(begin), _mm_packus_epi16(low, high));
        }
#endif
        for (QRgb* pixel = begin; pixel < end; ++pixel) {
            if (*pixel == 0) {
                *pixel = full;
            } else {
                blend(pixel, 256);
            }
        }
    }

    // Wu's line between pixel-space points (pixel centres at +0.5), without its last pixel so
    // joined segments do not paint their joints twice.
    void segment(QPointF from, QPointF to) {
        if (!isFinite(from) || !isFinite(to)) {
            return;
        }
        const double dx = to.x() - from.x();
        const double dy = to.y() - from.y();
        if (std::fabs(dx) >= std::fabs(dy)) {
            walk<false>(from.x(), from.y(), to.x(), dy / (dx == 0.0 ? 1.0 : dx));
        } else {
            walk<true>(from.y(), from.x(), to.y(), dx / dy);
        }
    }

private:
    // Steps along the major axis a -> aEnd, the minor coordinate b moving by slope per step;
    // only the steps that can touch the image are taken.
    // The steps are the pixels whose centres lie on the segment, its start included and its end
    // not, in either direction: a segment walked along rows then one walked along columns meet
    // without a missing row between them. Each step touches pixels of its own, so the steps are
    // taken in ascending order whichever way the segment runs.
    template <bool Steep> void walk(double a, double b, double aEnd, double slope) {
        const int majorSize = Steep ? mHeight : mWidth;
        const int minorSize = Steep ? mWidth : mHeight;
        const auto index = [majorSize](double centre, bool up) {
            const double i = up ? std::ceil(centre - 0.5) : std::floor(centre - 0.5);
            return int(std::clamp(i, -2.0, double(majorSize) + 1.0));
        };
        const bool up = aEnd >= a;
        int first = 0;
        int end = 0;
        if (up) {
            first = index(a, true);
            end = index(aEnd, true);
        } else {
            first = index(aEnd, false) + 1;
            end = index(a, false) + 1;
        }
        first = std::max(first, Steep ? 0 : mLeft);
        end = std::min(end, Steep ? majorSize : mRight);
        // A minor coordinate m reaches the image when floor(m) lies in [-1, minorSize].
        const double minorEnd = double(minorSize) + 1.0;
        for (int i = first; i < end; ++i) {
            const double minor = b + (i + 0.5 - a) * slope - 0.5;
            if (!(minor >= -1.0 && minor < minorEnd)) {
                continue;
            }
            // floor(minor), without the library call: minor is small and not negative past -1.
            int low = int(minor);
            low -= double(low) > minor ? 1 : 0;
            const int upper = int((minor - double(low)) * 256.0 + 0.5);
            if constexpr (Steep) {
                QRgb* line = row(i);
                if (low >= mLeft && low + 1 < mRight) {
                    // Both pixels inside; a weight of 0 leaves its pixel alone.
                    if (mPairs != nullptr) {
                        blendStep(line + low, upper, *mPairs, mSourceWide);
                    } else {
                        blendPair(line + low, 256 - upper, upper);
                    }
                    continue;
                }
                if (low >= mLeft && low < mRight && upper < 256) {
                    blend(line + low, 256 - upper);
                }
                if (low + 1 >= mLeft && low + 1 < mRight && upper > 0) {
                    blend(line + low + 1, upper);
                }
            } else {
                if (unsigned(low) < unsigned(mHeight) && upper < 256) {
                    blend(row(low) + i, 256 - upper);
                }
                if (unsigned(low + 1) < unsigned(mHeight) && upper > 0) {
                    blend(row(low + 1) + i, upper);
                }
            }
        }
    }

    uchar* mBits;
    qsizetype mStride;
    int mWidth;
    int mHeight;
    // The columns drawn on: [mLeft, mRight).
    int mLeft;
    int mRight;
    std::array<int, 4> mSource{};
    WideColour mSourceWide;
    const PairWeights* mPairs = nullptr;
};

// The area between the polyline and the baseline over each pixel column, signed (positive
// above the baseline, that is towards smaller device y).
std::vector<double> columnAreas(const std::vector<QPointF>& device, double baseline, int width) {
    std::vector<double> areas(std::size_t(width), 0.0);
    for (std::size_t k = 1; k < device.size(); ++k) {
        QPointF p = device[k - 1];
        QPointF q = device[k];
        if (!isFinite(p) || !isFinite(q) || p.x() == q.x()) {
            continue;
        }
        if (p.x() > q.x()) {
            std::swap(p, q);
        }
        const double slope = (q.y() - p.y()) / (q.x() - p.x());
        const double heightAtP = baseline - p.y();
        const int firstColumn = int(std::max(0.0, std::floor(p.x())));
        const int endColumn = int(std::min(double(width), std::ceil(q.x())));
        for (int c = firstColumn; c < endColumn; ++c) {
            const double left = std::max(p.x(), double(c));
            const double right = std::min(q.x(), double(c + 1));
            if (!(right > left)) {
                continue;
            }
            const double middle = (left + right) / 2.0;
            areas[std::size_t(c)] += (right - left) * (heightAtP - slope * (middle - p.x()));
        }
    }
    return areas;
}

// A coordinate in the 1/64 pixel steps QPainter's aliased fill rounds to.
std::int64_t toSixtyFourths(double value) {
    return std::llround(std::clamp(value, -1e9, 1e9) * 64.0);
}

// The first pixel index whose centre lies past `low`, and the first past `high`: the pixels
// [first, end) have their centres in (low, high], clamped to [0, size].
std::pair<int, int> coveredPixels(double low, double high, int size) {
    const auto first = [size](std::int64_t edge) {
        // centre i*64+32 > edge  <=>  i > (edge - 32) / 64, rounded towards minus infinity
        const std::int64_t offset = edge - 32;
        const std::int64_t index = (offset >= 0 ? offset / 64 : -((63 - offset) / 64)) + 1;
        return int(std::clamp<std::int64_t>(index, 0, size));
    };
    return {first(toSixtyFourths(low)), first(toSixtyFourths(high))};
}

} // namespace

QRgb premultipliedSolid(const QColor& colour) {
    // Premultiplied as QPainter's solid brush is, through 16 bits a channel.
    return QRgb(qPremultiply(colour.rgba64()).toArgb32());
}

QColor colourFillingAs(QRgb premultiplied) {
    // Unpremultiplied in 8 bits, the colour comes back through premultipliedSolid unchanged.
    return QColor::fromRgba(qUnpremultiply(premultiplied));
}

QRect aliasedRectanglePixels(const QRectF& rectangle, const QTransform& before,
                             const QTransform& toDevice, QSize size) {
    const QPointF a = toDevice.map(before.map(rectangle.topLeft()));
    const QPointF b = toDevice.map(before.map(rectangle.bottomRight()));
    if (!isFinite(a) || !isFinite(b)) {
        return {};
    }
    const auto [left, right] =
        coveredPixels(std::min(a.x(), b.x()), std::max(a.x(), b.x()), size.width());
    const auto [top, bottom] =
        coveredPixels(std::min(a.y(), b.y()), std::max(a.y(), b.y()), size.height());
    if (left >= right || top >= bottom) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

void fillPixels(QImage& image, const QRect& area, QRgb premultiplied) {
    const QRect inside = area & image.rect();
    // Over an opaque pixel the blend is the same in either format, and stays opaque.
    if (inside.isEmpty() || (image.format() != QImage::Format_ARGB32_Premultiplied &&
                             image.format() != QImage::Format_RGB32)) {
        return;
    }
    Plotter plotter(image, premultiplied);
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        QRgb* line = plotter.row(y);
        plotter.fillSpan(line + inside.left(), line + inside.left() + inside.width());
    }
}

void fillAliasedRectangles(QImage& image, const std::vector<QRectF>& rectangles,
                           const QTransform& before, const QTransform& toDevice,
                           const QColor& colour) {
    if (rectangles.empty() || image.format() != QImage::Format_ARGB32_Premultiplied) {
        return;
    }
    const QRgb solid = premultipliedSolid(colour);
    for (const QRectF& rectangle : rectangles) {
        fillPixels(image, aliasedRectanglePixels(rectangle, before, toDevice, image.size()), solid);
    }
}

void strokeAntialiasedPolyline(QImage& image, const std::vector<QPointF>& points,
                               const QTransform& toDevice, const QColor& colour, Columns columns) {
    if (points.size() < 2 || image.format() != QImage::Format_ARGB32_Premultiplied) {
        return;
    }
    Plotter plotter(image, colour, columns);
    PairWeights pairs;
    plotter.preparePairs(pairs);
    QPointF previous = toDevice.map(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) {
        const QPointF next = toDevice.map(points[i]);
        plotter.segment(previous, next);
        previous = next;
    }
    const QPointF end = toDevice.map(points.back());
    if (isFinite(end) && std::fabs(end.x()) < 1e9 && std::fabs(end.y()) < 1e9) {
        plotter.plot(int(std::floor(end.x())), int(std::floor(end.y())), 1.0);
    }
}

namespace {

// Fills under the polyline within the columns of `window`; with `inked`, pixels outside each
// column's inked rows are written as over a clear image. `filled` receives the rows written in each
// column.
void fillArea(QImage& image, const std::vector<QPointF>& points, const QTransform& toDevice,
              double baseline, const QColor& colour, const ColumnRows* inked, ColumnRows* filled,
              Columns window = kAllColumns) {
    if (filled != nullptr) {
        filled->assign(std::size_t(std::max(0, image.width())), {0, 0});
    }
    if (points.size() < 2 || image.format() != QImage::Format_ARGB32_Premultiplied) {
        return;
    }
    const double base = toDevice.map(QPointF(0.0, baseline)).y();
    if (!std::isfinite(base)) {
        return;
    }
    std::vector<QPointF> device;
    device.reserve(points.size());
    for (const QPointF& point : points) {
        device.push_back(toDevice.map(point));
    }
    Plotter plotter(image, colour);
    const std::vector<double> areas = columnAreas(device, base, plotter.width());
    // Each column covers [top, bottom) in device rows: whole pixels between, a partial one at
    // either end. Rows are walked in order, so the image is written line by line.
    struct Span {
        int top, bottom;             // the rows touched: [top, bottom)
        int fullTop, fullBottom;     // the rows covered whole
        int topWeight, bottomWeight; // of the partial rows, 0..256
    };
    std::vector<Span> spans(areas.size());
    int firstRow = plotter.height();
    int endRow = 0;
    const std::size_t firstColumn = std::size_t(std::clamp(window.first, 0, plotter.width()));
    const std::size_t endColumn =
        std::max(firstColumn, std::size_t(std::clamp(window.second, 0, plotter.width())));
    for (std::size_t c = firstColumn; c < endColumn; ++c) {
        const double top =
            std::clamp(std::min(base, base - areas[c]), 0.0, double(plotter.height()));
        const double bottom =
            std::clamp(std::max(base, base - areas[c]), 0.0, double(plotter.height()));
        Span& span = spans[c];
        span.top = int(std::floor(top));
        span.bottom = int(std::ceil(bottom));
        span.fullTop = int(std::ceil(top));
        span.fullBottom = int(std::floor(bottom));
        if (span.fullTop > span.fullBottom) {
            // Within one row.
            span.fullTop = span.fullBottom = span.bottom;
            span.topWeight = int((bottom - top) * 256.0 + 0.5);
        } else {
            span.topWeight = int((span.fullTop - top) * 256.0 + 0.5);
        }
        span.bottomWeight = int((bottom - span.fullBottom) * 256.0 + 0.5);
        if (span.bottom > span.top) {
            firstRow = std::min(firstRow, span.top);
            endRow = std::max(endRow, span.bottom);
            if (filled != nullptr) {
                (*filled)[c] = {span.top, span.bottom};
            }
        }
    }
    const auto weightAt = [](const Span& span, int y) {
        if (y >= span.fullTop && y < span.fullBottom) {
            return 256;
        }
        if (y == span.top && span.topWeight > 0) {
            return span.topWeight;
        }
        if (y == span.fullBottom && y < span.bottom && span.bottomWeight > 0) {
            return span.bottomWeight;
        }
        return 0;
    };
    if (inked == nullptr) {
        for (int y = firstRow; y < endRow; ++y) {
            QRgb* line = plotter.row(y);
            for (std::size_t c = firstColumn; c < endColumn; ++c) {
                const int weight = weightAt(spans[c], y);
                if (weight > 0) {
                    plotter.blendOntoClear(line + c, weight);
                }
            }
        }
        return;
    }
    // Afresh: blocks of sixteen columns (a cache line of pixels) top to bottom, each over the
    // rows its columns cover. Rows whole in every column of the block and clear of ink are a
    // plain run of the full colour; the others go pixel by pixel.
    std::array<QRgb, 257> weighted{};
    for (int weight = 0; weight <= 256; ++weight) {
        weighted[std::size_t(weight)] = plotter.scaled(weight);
    }
    const QRgb full = weighted[256];
    constexpr int kBlock = 16;
    const int columns = int(spans.size());
    for (int first = 0; first < columns; first += kBlock) {
        const int end = std::min(columns, first + kBlock);
        int top = std::numeric_limits<int>::max();
        int bottom = std::numeric_limits<int>::min();
        int wholeTop = std::numeric_limits<int>::min();
        int wholeBottom = std::numeric_limits<int>::max();
        int inkTop = std::numeric_limits<int>::max();
        int inkBottom = std::numeric_limits<int>::min();
        for (int c = first; c < end; ++c) {
            const Span& span = spans[std::size_t(c)];
            if (span.bottom > span.top) {
                top = std::min(top, span.top);
                bottom = std::max(bottom, span.bottom);
            }
            wholeTop = std::max(wholeTop, span.fullTop);
            wholeBottom = std::min(wholeBottom, span.fullBottom);
            const std::pair<int, int> ink =
                std::size_t(c) < inked->size() ? (*inked)[std::size_t(c)] : std::pair{0, 0};
            if (ink.second > ink.first) {
                inkTop = std::min(inkTop, ink.first);
                inkBottom = std::max(inkBottom, ink.second);
            }
        }
        for (int y = top; y < bottom; ++y) {
            QRgb* line = plotter.row(y);
            if (y >= wholeTop && y < wholeBottom && (y < inkTop || y >= inkBottom)) {
                std::fill(line + first, line + end, full);
                continue;
            }
            for (int c = first; c < end; ++c) {
                const Span& span = spans[std::size_t(c)];
                if (y < span.top || y >= span.bottom) {
                    continue;
                }
                const int weight = weightAt(span, y);
                const std::pair<int, int> ink =
                    std::size_t(c) < inked->size() ? (*inked)[std::size_t(c)] : std::pair{0, 0};
                if (y >= ink.first && y < ink.second) {
                    if (weight > 0) {
                        plotter.blendOntoClear(line + c, weight);
                    }
                } else {
                    // Whatever an earlier picture left here, the area lies over a clear pixel.
                    line[c] = weighted[std::size_t(weight)];
                }
            }
        }
    }
}

} // namespace

void fillAntialiasedAreaUnderPolyline(QImage& image, const std::vector<QPointF>& points,
                                      const QTransform& toDevice, double baseline,
                                      const QColor& colour, Columns columns, ColumnRows* filled) {
    fillArea(image, points, toDevice, baseline, colour, nullptr, filled, columns);
}

void fillAntialiasedAreaUnderPolylineAfresh(QImage& image, const std::vector<QPointF>& points,
                                            const QTransform& toDevice, double baseline,
                                            const QColor& colour, const ColumnRows& inked,
                                            ColumnRows& filled) {
    fillArea(image, points, toDevice, baseline, colour, &inked, &filled);
}

void strokeReach(const std::vector<QPointF>& points, const QTransform& toDevice, QSize size,
                 ColumnRows& reach) {
    reach.assign(std::size_t(std::max(0, size.width())), {0, 0});
    const auto add = [&](QPointF p, QPointF q) {
        if (!isFinite(p) || !isFinite(q)) {
            return;
        }
        // The walk inks the pixels around the centres it passes: a pixel either side.
        const auto index = [](double v, int limit) {
            return int(std::clamp(v, -2.0, double(limit) + 2.0));
        };
        const int left = std::max(0, index(std::floor(std::min(p.x(), q.x())), size.width()) - 1);
        const int right =
            std::min(size.width() - 1, index(std::ceil(std::max(p.x(), q.x())), size.width()) + 1);
        const int top = std::max(0, index(std::floor(std::min(p.y(), q.y())), size.height()) - 1);
        const int bottom =
            std::min(size.height(), index(std::ceil(std::max(p.y(), q.y())), size.height()) + 2);
        if (top >= bottom) {
            return;
        }
        for (int c = left; c <= right; ++c) {
            std::pair<int, int>& rows = reach[std::size_t(c)];
            rows = rows.second <= rows.first
                       ? std::pair{top, bottom}
                       : std::pair{std::min(rows.first, top), std::max(rows.second, bottom)};
        }
    };
    if (points.size() < 2) {
        return;
    }
    QPointF previous = toDevice.map(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) {
        const QPointF next = toDevice.map(points[i]);
        add(previous, next);
        previous = next;
    }
    add(previous, previous);
}

} // namespace koru::framework
