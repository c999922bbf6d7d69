/*
 * Hands out trace colours from one shared sequence seeded from the clock, and converts colours to
 * and from dictionaries of float r, g, b and a. Reading a dictionary falls back to the next trace
 * colour when any component is not a finite number, when alpha is zero, or when all three colour
 * components are zero.
 */
#include "KOColorAdditions.h"

#include "TraceColourSequence.h"
#include "utility/ui/VEColor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

const QString kRed = QStringLiteral("r");
const QString kGreen = QStringLiteral("g");
const QString kBlue = QStringLiteral("b");
const QString kAlpha = QStringLiteral("a");

TraceColourSequence& sequence() {
    // Created on first use and never freed; seedTraceColours reseeds this same instance.
    static auto* instance = new TraceColourSequence(TraceColourSequence::clockSeed());
    return *instance;
}

// nullopt for a value that is there but is no finite number.
std::optional<float> componentOf(const QVariantMap& dictionary, const QString& key) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) {
        // A missing key counts as 0, so {b: 1} has alpha 0 and gets a fresh trace colour, not
        // blue.
        return 0.0f;
    }
    bool ok = false;
    const double value = found->toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    // Out-of-range values are clamped, for example 1.4 to 1.0 and -0.2 to 0.
    return float(std::clamp(value, 0.0, 1.0));
}

} // namespace

QColor KOColorAdditions::nextColor() {
    // New trace colours are 0.8 opaque.
    return nextColorWithAlpha(0.8);
}

QColor KOColorAdditions::nextColorWithAlpha(double alpha) {
    return sequence().next(alpha);
}

void KOColorAdditions::seedTraceColours(std::uint32_t seed) {
    sequence().reseed(seed);
}

QVariantMap KOColorAdditions::dictionaryRepresentation(const QColor& color) {
    // Converted to RGB first so that colours held in other specs store their red, green and blue
    // values.
    const QColor rgb = color.toRgb();
    return {{kRed, float(rgb.redF())},
            {kGreen, float(rgb.greenF())},
            {kBlue, float(rgb.blueF())},
            {kAlpha, float(rgb.alphaF())}};
}

QColor KOColorAdditions::colorFromDictionary(const QVariantMap& dictionary) {
    const auto red = componentOf(dictionary, kRed);
    const auto green = componentOf(dictionary, kGreen);
    const auto blue = componentOf(dictionary, kBlue);
    const auto alpha = componentOf(dictionary, kAlpha);
    // One unreadable component, such as "a" holding text or NaN, discards the whole dictionary.
    if (!red || !green || !blue || !alpha) {
        return nextColor();
    }
    // Pure blue is a colour like any other; only a dictionary without any colour in it (or an
    // invisible one) gets a fresh trace colour.
    if (*alpha <= 0.0f || (*red == 0.0f && *green == 0.0f && *blue == 0.0f)) {
        return nextColor();
    }
    return QColor::fromRgbF(*red, *green, *blue, *alpha);
}

QColor KOColorAdditions::darkKORUBackingColor() {
    return QColor::fromRgbF(0.13f, 0.13f, 0.13f, 1.0f);
}

QColor KOColorAdditions::noBlueColor() {
    return VEColor::noBlueColor();
}
