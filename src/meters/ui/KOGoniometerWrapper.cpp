/*
 * Gives the goniometer model its lifetime and archive registration: the instrument is made on
 * first request, and the archive class is registered once per process, however often it is asked.
 */
#include "meters/ui/KOGoniometerWrapper.h"

#include <mutex>

KOGoniometerWrapper::KOGoniometerWrapper() = default;

// The instrument leaves the engine in its own destructor.
KOGoniometerWrapper::~KOGoniometerWrapper() = default;

void KOGoniometerWrapper::registerArchiveClasses() {
    static std::once_flag once;
    std::call_once(
        once, [] { registerArchiveClass<KOGoniometerWrapper>(QString::fromLatin1(kClassName)); });
}

KOGoniometerInstrument* KOGoniometerWrapper::goniometer() {
    if (!mGoniometer) {
        mGoniometer = std::make_unique<KOGoniometerInstrument>();
    }
    return mGoniometer.get();
}
