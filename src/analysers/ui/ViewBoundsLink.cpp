/*
 * Links a view's frequency and magnitude bounds with the controller parameters of the same names.
 * A view change is posted as a map of low and high values, and an incoming parameter map is
 * written back into the bounds. mCameFromNotification keeps a bound set from a parameter from
 * being posted back as a new change.
 */
#include "analysers/ui/ViewBoundsLink.h"

#include "framework/KOInstrumentController.h"
#include "utility/TextLiteral.h"

#include <QVariantMap>

#include <cmath>

namespace koru::analysers {

namespace {

using koru::utility::text;

// A missing or non-numeric entry reads as NaN, which no bound equals.
double number(const QVariantMap& values, const char* key) {
    bool ok = false;
    const double value = values.value(text(key)).toDouble(&ok);
    return ok ? value : std::nan("");
}

} // namespace

ViewBoundsLink::ViewBoundsLink(KOInstrumentController& owner,
                               std::unique_ptr<LinkableBounds> bounds)
    : mOwner(owner), mBounds(std::move(bounds)) {}

QStringList ViewBoundsLink::linkableViewParameters() {
    return {text(kFrequencyParameter), text(kMagnitudeParameter)};
}

void ViewBoundsLink::viewDidChangeFrequencyBounds(float lower, float upper) {
    // A change marked by apply is consumed here: the mark is cleared and nothing is posted.
    if (mCameFromNotification) {
        mCameFromNotification = false;
        return;
    }
    mOwner.postParameterChange(text(kFrequencyParameter),
                               QVariantMap{{text(kLowFrequencyKey), double(lower)},
                                           {text(kHighFrequencyKey), double(upper)}});
}

void ViewBoundsLink::viewDidChangeMagnitudeBounds(float lower, float upper) {
    if (mCameFromNotification) {
        mCameFromNotification = false;
        return;
    }
    mOwner.postParameterChange(text(kMagnitudeParameter),
                               QVariantMap{{text(kLowMagnitudeKey), double(lower)},
                                           {text(kHighMagnitudeKey), double(upper)}});
}

// Values that are already equal are left alone. The mark is set before the setter runs and
// ClearMark clears it however the setter returns, so a view callback made inside the setter is
// silenced while the next real change still posts.
void ViewBoundsLink::apply(double wanted, double current, void (LinkableBounds::*set)(float)) {
    if (wanted == current)
        return;
    struct ClearMark {
        bool& mark;
        ~ClearMark() { mark = false; }
    } clear{mCameFromNotification};
    mCameFromNotification = true;
    ((*mBounds).*set)(float(wanted));
}

bool ViewBoundsLink::changeParameterWithName(const QString& name, const QVariant& value) {
    const QVariantMap values = value.toMap();
    if (name == QLatin1String(kMagnitudeParameter)) {
        apply(number(values, kLowMagnitudeKey), mBounds->lowerMagnitude(),
              &LinkableBounds::setLowerMagnitude);
        apply(number(values, kHighMagnitudeKey), mBounds->upperMagnitude(),
              &LinkableBounds::setUpperMagnitude);
        return true;
    }
    if (name == QLatin1String(kFrequencyParameter)) {
        const double lower = number(values, kLowFrequencyKey);
        const double upper = number(values, kHighFrequencyKey);
        // Bounds are set upper, lower, then upper again. If the first upper set took effect, the
        // third call stops at the equality check; if not, it runs again once the new lower bound
        // is in place, as when moving from 100–1000 to 20–50.
        apply(upper, mBounds->upperFrequency(), &LinkableBounds::setUpperFrequency);
        apply(lower, mBounds->lowerFrequency(), &LinkableBounds::setLowerFrequency);
        apply(upper, mBounds->upperFrequency(), &LinkableBounds::setUpperFrequency);
        return true;
    }
    return false;
}

void ViewBoundsLink::postParameters() {
    viewDidChangeMagnitudeBounds(float(mBounds->lowerMagnitude()),
                                 float(mBounds->upperMagnitude()));
    viewDidChangeFrequencyBounds(float(mBounds->lowerFrequency()),
                                 float(mBounds->upperFrequency()));
}

} // namespace koru::analysers
