/*
 * Saves a window's geometry as a text of eight integers: its x, y, width and height, then its
 * screen's available area. Restoring reads only the first four. It then picks the screen the frame
 * overlaps most, shrinks and moves the frame onto that screen's available area, and applies it.
 */
#include "utility/ui/WindowFrame.h"

#include "utility/ui/ScreenPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace koru {

namespace {

// Accepts exactly eight integers with spaces around them. Other separators such as tabs or commas,
// a ninth number, or a number from_chars cannot read make the whole text fail.
std::optional<std::array<int, 8>> parseFrame(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    const char* pos = bytes.constData();
    const char* end = pos + bytes.size();
    std::array<int, 8> values{};
    for (int& value : values) {
        while (pos < end && *pos == ' ')
            ++pos;
        const auto [next, ec] = std::from_chars(pos, end, value);
        if (ec != std::errc())
            return std::nullopt;
        pos = next;
    }
    while (pos < end && *pos == ' ')
        ++pos;
    if (pos != end)
        return std::nullopt;
    return values;
}

// The screen the rectangle mostly lies on now, else the primary one.
QScreen* screenFor(const QRect& rect) {
    QScreen* best = QGuiApplication::primaryScreen();
    qint64 bestArea = 0;
    // The largest overlap wins, and ties keep the earlier screen. A frame on no screen stays with
    // the primary screen.
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(rect);
        // 64-bit arithmetic keeps width times height from overflowing; an empty intersection gives
        // an area of 0.
        const qint64 area = qint64(common.width()) * common.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

QRect clampedOnto(QRect rect, const QRect& area) {
    // The size is shrunk first because movedWithin only moves, and an oversized frame would
    // otherwise hang past the area.
    rect.setWidth(std::min(rect.width(), area.width()));
    rect.setHeight(std::min(rect.height(), area.height()));
    return movedWithin(rect, area);
}

} // namespace

QString windowFrameString(const QWidget& window) {
    const QRect frame = window.geometry();
    // screen() may be null, and so may the primary screen; the area is then an empty QRect written
    // as zeros.
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    return QString::fromStdString(fmt::format("{} {} {} {} {} {} {} {}", frame.x(), frame.y(),
                                              frame.width(), frame.height(), area.x(), area.y(),
                                              area.width(), area.height()));
}

bool setWindowFrameFromString(QWidget& window, const QString& text) {
    const auto values = parseFrame(text);
    if (!values)
        return false;
    const auto& v = *values;
    QRect frame(v[0], v[1], v[2], v[3]);
    // A non-positive size rejects the text, and the window keeps its geometry.
    if (frame.width() <= 0 || frame.height() <= 0)
        return false;
    // screenFor falls back to the primary screen, so the frame goes unclamped only when no primary
    // screen exists.
    if (const QScreen* screen = screenFor(frame))
        frame = clampedOnto(frame, screen->availableGeometry());
    window.setGeometry(frame);
    return true;
}

} // namespace koru
