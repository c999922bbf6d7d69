/*
 * Measures text with the attributes' font and draws it so that the left end of its line box's
 * bottom edge lands on a point. The public calls only shift that point for centring, clamped
 * centring or right alignment, then all draw through drawAt with the same metrics.
 */
#include "utility/ui/VEStringDrawing.h"

#include "utility/VEString.h"

#include <QFontMetricsF>
#include <QPainter>

double VEStringDrawing::textWidth(const QString& text, const VETextAttributes& attributes) {
    // This is the advance width, the same distance drawText moves the pen, so centring and right
    // alignment match what is drawn.
    return QFontMetricsF(attributes.font).horizontalAdvance(text);
}

void VEStringDrawing::drawAt(QPainter& painter, const QString& text, QPointF leftBottom,
                             const VETextAttributes& attributes) {
    const QFontMetricsF metrics(attributes.font);
    // Saving and restoring the painter leaves the caller's font and pen as they were.
    painter.save();
    painter.setFont(attributes.font);
    painter.setPen(attributes.color);
    // drawText places text on its baseline, so the point is raised by the descent; for example,
    // with descent 3 at y = 100, the baseline goes to 97.
    painter.drawText(QPointF(leftBottom.x(), leftBottom.y() - metrics.descent()), text);
    painter.restore();
}

void VEStringDrawing::drawCenteredAtPoint(QPainter& painter, const QString& text, QPointF point,
                                          const VETextAttributes& attributes) {
    const double width = textWidth(text, attributes);
    drawAt(painter, text, QPointF(point.x() - width / 2.0, point.y()), attributes);
}

void VEStringDrawing::drawCenteredAtPoint(QPainter& painter, const QString& text, QPointF point,
                                          const VETextAttributes& attributes, double minX,
                                          double maxX) {
    // VEString::centeredLeft is given the centre, the measured width and both bounds, and returns
    // the left edge to draw from.
    const double left = VEString::centeredLeft(point.x(), textWidth(text, attributes), minX, maxX);
    drawAt(painter, text, QPointF(left, point.y()), attributes);
}

void VEStringDrawing::drawRightAlignedAtPoint(QPainter& painter, const QString& text, QPointF point,
                                              const VETextAttributes& attributes) {
    const double width = textWidth(text, attributes);
    drawAt(painter, text, QPointF(point.x() - width, point.y()), attributes);
}
