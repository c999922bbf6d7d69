#pragma once

#include "utility/ui/VETextAttributes.h"

#include <QPointF>
#include <QString>

class QPainter;

// Text drawing for the plots. Drawing works on the text's line box in the painter's (y-down)
// coordinates: `point` is the left end of the box's bottom edge before alignment, as the plots
// lay out their labels.
class VEStringDrawing {
public:
    static void drawCenteredAtPoint(QPainter& painter, const QString& text, QPointF point,
                                    const VETextAttributes& attributes);
    // Centred, but kept inside [minX, maxX]; a text wider than that starts at minX.
    static void drawCenteredAtPoint(QPainter& painter, const QString& text, QPointF point,
                                    const VETextAttributes& attributes, double minX, double maxX);
    // Ends at the point.
    static void drawRightAlignedAtPoint(QPainter& painter, const QString& text, QPointF point,
                                        const VETextAttributes& attributes);
    static double textWidth(const QString& text, const VETextAttributes& attributes);

private:
    static void drawAt(QPainter& painter, const QString& text, QPointF leftBottom,
                       const VETextAttributes& attributes);
};
