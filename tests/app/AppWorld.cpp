/*
 * Supplies the test instrument kind, the registry set-up and an `AppWorld` that stands in for the
 * application controller toward `Session` and `InstrumentList`. Most host calls are forwarded to
 * the `instruments` list. The calls that touch tables or windows add a string to `events` instead,
 * so tests can check their order. A dictionary round trip goes through `initWithWindowNibName` and
 * `dictionaryRepresentation`, and "test.offset" is the only key of its own. Closed controllers are
 * freed only when `deleteClosed` runs, which the destructor also does.
 */
#include "AppWorld.h"

#include "analysers/ui/AnalyserInstruments.h"
#include "meters/ui/MeterInstruments.h"
#include "netaudio/ui/NetAudioInstruments.h"
#include "spl/ui/SplInstruments.h"
#include "utility/ZODictionary.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>

#include <stdexcept>

void KOTestMeterController::initWithWindowNibName(const QString& nibName,
                                                  const QVariantMap* dictionary) {
    // The base reads its keys first, so a null dictionary still leaves a fully initialised
    // controller and only skips the test keys.
    KOInstrumentController::initWithWindowNibName(nibName, dictionary);
    if (!dictionary)
        return;
    // The throw comes before `offset` is touched, so a rejected dictionary leaves `offset` at its
    // earlier value, 0.0 on a fresh controller.
    if (dictionary->contains(QStringLiteral("test.rejects")))
        throw std::runtime_error("test.rejects holds a value this instrument cannot take");
    offset = dictionary->value(QStringLiteral("test.offset")).toDouble();
}

QVariantMap KOTestMeterController::dictionaryRepresentation() const {
    // The base keys come first and "test.offset" is added on top, so a map from here fed back to
    // `initWithWindowNibName` restores the same offset.
    QVariantMap dictionary = KOInstrumentController::dictionaryRepresentation();
    dictionary.insert(QStringLiteral("test.offset"), offset);
    return dictionary;
}

namespace koru::test {

void describeProgramInstruments(InstrumentRegistry& registry) {
    describeAnalyserInstruments(registry);
    describeMeterInstruments(registry);
    describeSplInstruments(registry);
    describeNetAudioInstruments(registry);
}

void registerTestInstruments(InstrumentRegistry& registry) {
    describeProgramInstruments(registry);
    registry.registerInstrument<KOTestMeterController>(QStringLiteral("KOTestMeterController"),
                                                       QStringLiteral("test"));
    // The same class is registered a second time, so dictionaries naming "KOSplController" are
    // built as test meters.
    registry.registerInstrument<KOTestMeterController>(QStringLiteral("KOSplController"),
                                                       QStringLiteral("test"));
}

AppWorld::AppWorld() {
    // Registration has to happen before any `add` or restore, because `instruments` looks kinds up
    // in this registry.
    registerTestInstruments(registry);
}

AppWorld::~AppWorld() {
    // Flushes pending deferred deletions, so closed controllers are freed while the world they
    // point back to still exists.
    deleteClosed();
}

void AppWorld::removeInstrument(KOInstrumentController* controller) {
    instruments.removeInstrument(controller);
}

void AppWorld::setCurrentInstrument(KOInstrumentController* controller) {
    current = controller;
}

void AppWorld::loadAudioSettings(const std::optional<QVariantMap>& settings) {
    // The event text tells a call with settings apart from a call with none, and the optional is
    // kept as given.
    events << (settings ? "loadAudioSettings" : "loadAudioSettings(none)");
    loadedAudioSettings = settings;
}

QVariantList AppWorld::openInstrumentDictionaries() const {
    return instruments.instrumentDictionaries();
}

QVariantList AppWorld::recentInstrumentDictionaries() const {
    return instruments.recentInstruments();
}

qint64 AppWorld::currentInstrumentIndex() const {
    return instruments.currentInstrumentIndex();
}

void AppWorld::setCurrentInstrumentIndex(qint64 index) {
    instruments.setCurrentInstrumentIndex(index);
}

void AppWorld::closeInstrumentsForWorkspaceRecall() {
    instruments.closeInstrumentsForWorkspaceRecall();
}

void AppWorld::clearRecentInstruments() {
    instruments.clearRecentInstruments();
}

bool AppWorld::isInstrumentOpen(const QString& identifier) const {
    return instruments.isInstrumentOpen(identifier);
}

void AppWorld::restoreInstrumentFromDictionary(const QVariantMap& dictionary) {
    instruments.restoreInstrumentFromDictionary(dictionary);
}

void AppWorld::appendRecentInstrument(const QVariantMap& dictionary) {
    instruments.appendRecentInstrument(dictionary);
}

void AppWorld::bringInstrumentToFront(qint64 index) {
    // A null instrument is skipped, and a hidden window records nothing, so only a visible window
    // yields "front <name>".
    if (KOInstrumentController* instrument = instruments.instrumentAtIndex(index))
        if (instrument->instrumentWindow()->isVisible())
            events << "front " + instrument->name();
}

void AppWorld::reloadTables() {
    events << "reloadTables";
    // The event is recorded before the throw, so a test sees the reload was attempted even when it
    // fails.
    if (throwWhileReloading)
        throw std::runtime_error("table reload failed");
}

void AppWorld::showInstrumentWindow(KOInstrumentController& instrument) {
    events << "show " + instrument.name();
    instrument.instrumentWindow()->show();
}

void AppWorld::resignCurrentInstrument(KOInstrumentController& instrument) {
    // Only the current instrument is resigned; resigning any other one records nothing and leaves
    // `current` unchanged.
    if (current != &instrument)
        return;
    events << "resign " + instrument.name();
    current = nullptr;
}

QStringList AppWorld::openNames() const {
    QStringList names;
    for (const auto& instrument : instruments.instruments())
        names << instrument->name();
    return names;
}

QStringList AppWorld::recentNames() const {
    QStringList names;
    for (const QVariant& entry : instruments.recentInstruments())
        names << entry.toMap().value(QStringLiteral("InstrumentController.Name")).toString();
    return names;
}

KOTestMeterController* AppWorld::add(const QString& name, bool sticky) {
    // The cast holds because that name is registered to `KOTestMeterController` in the
    // constructor.
    auto* instrument = static_cast<KOTestMeterController*>(
        instruments.addInstrument(QStringLiteral("KOTestMeterController")));
    instrument->setName(name);
    instrument->setSticky(sticky);
    return instrument;
}

void AppWorld::deleteClosed() {
    // A null receiver dispatches the deferred deletions posted for every object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace koru::test
