/*
 * Keeps the open instruments as owned pointers in the order they were added or restored, and turns
 * each change into calls on the host: a new instrument gets its window shown and both tables
 * reloaded, while a restored one reloads only the open-instruments table. Removal hands the
 * instrument's dictionary to the bounded history before the list lets go of it.
 */
#include "app/InstrumentList.h"

#include "app/InstrumentListHost.h"
#include "framework/KOInstrumentController.h"
#include "platform/log/Log.h"
#include "shell/InstrumentRegistry.h"
#include "shell/Session.h"
#include "utility/KOString.h"

#include <algorithm>
#include <utility>

namespace koru {

InstrumentList::InstrumentList(InstrumentRegistry& registry, InstrumentListHost& host)
    : mRegistry(registry), mHost(host) {}

// Instruments closing while the list goes must not report back into it.
InstrumentList::~InstrumentList() {
    for (const auto& instrument : mInstruments)
        instrument->setDelegate(nullptr);
}

KOInstrumentController* InstrumentList::addInstrument(const QString& typeName) {
    auto instrument = mRegistry.createNew(typeName, mHost.instrumentDelegate());
    // A null result from the registry skips the append, so the host shows and reloads nothing.
    return instrument ? addInstrumentController(std::move(instrument)) : nullptr;
}

QString InstrumentList::nextSPLMeterName() const {
    // The predicate accepts a candidate only when instrumentControllerWithName finds no open
    // instrument with exactly that name.
    return KOString::uniqueStringWithPrefix(
        QString::fromLatin1(kSplMeterPrefix),
        [this](const QString& candidate) { return !instrumentControllerWithName(candidate); });
}

KOInstrumentController* InstrumentList::addSPLMeter() {
    auto meter =
        mRegistry.createNew(QString::fromLatin1(kSplMeterType), mHost.instrumentDelegate());
    if (!meter)
        return nullptr;
    // The meter is named before it is added, so its own name is not yet in the list when the free
    // one is picked, and the tables reloaded on adding already show it.
    meter->setName(nextSPLMeterName());
    return addInstrumentController(std::move(meter));
}

KOInstrumentController*
InstrumentList::addInstrumentController(std::unique_ptr<KOInstrumentController> instrument) {
    // This is taken before the move, because after push_back the unique_ptr is empty. The raw
    // pointer stays valid because the vector now owns the object.
    KOInstrumentController* added = instrument.get();
    mInstruments.push_back(std::move(instrument));
    mHost.showInstrumentWindow(*added);
    mHost.reloadTables();
    return added;
}

void InstrumentList::removeInstrument(KOInstrumentController* instrument) {
    // Matching is by address, so a pointer to an instrument not in the list leaves everything
    // unchanged.
    const auto found =
        std::find_if(mInstruments.begin(), mInstruments.end(),
                     [instrument](const auto& open) { return open.get() == instrument; });
    if (found == mInstruments.end())
        return;
    mHost.resignCurrentInstrument(*instrument);
    // The dictionary is taken while the instrument is still in the list and its window state still
    // reads as it was.
    appendRecentInstrument(instrument->dictionaryRepresentation());
    // Ownership is released before erase so that erase does not delete the object. deleteLater
    // then frees it once control is back in the event loop, since the caller may still be inside
    // the instrument's own event handling.
    KOInstrumentController* closing = found->release();
    mInstruments.erase(found);
    closing->deleteLater();
    mHost.reloadTables();
}

KOInstrumentController*
InstrumentList::restoreInstrumentFromDictionary(const QVariantMap& dictionary) {
    auto instrument = mRegistry.createFromDictionary(dictionary, mHost.instrumentDelegate());
    KOInstrumentController* restored = instrument.get();
    // A null from the registry is returned as it is and nothing is appended; the table is reloaded
    // either way.
    if (instrument)
        mInstruments.push_back(std::move(instrument));
    mHost.reloadOpenInstrumentsTable();
    return restored;
}

KOInstrumentController*
InstrumentList::instrumentControllerWithName(const std::optional<QString>& name) const {
    // An empty optional matches nothing, whereas an empty string would match an instrument whose
    // name is empty.
    if (!name)
        return nullptr;
    for (const auto& instrument : mInstruments)
        if (instrument->name() == *name)
            return instrument.get();
    return nullptr;
}

void InstrumentList::closeInstrumentsForWorkspaceRecall() {
    // Closing removes from the list, so walk a copy.
    std::vector<KOInstrumentController*> open;
    for (const auto& instrument : mInstruments)
        open.push_back(instrument.get());
    for (KOInstrumentController* instrument : open)
        instrument->closeFromWorkspaceRecall();
}

bool InstrumentList::isInstrumentOpen(const QString& identifier) const {
    return std::any_of(mInstruments.begin(), mInstruments.end(),
                       [&](const auto& open) { return open->identifier() == identifier; });
}

KOInstrumentController* InstrumentList::instrumentAtIndex(qint64 index) const {
    // Out-of-range indexes give null. For example, index 3 with three instruments open fails the
    // second test.
    if (index < 0 || index >= qint64(mInstruments.size()))
        return nullptr;
    return mInstruments[std::size_t(index)].get();
}

QVariantList InstrumentList::instrumentDictionaries() const {
    QVariantList dictionaries;
    for (const auto& instrument : mInstruments)
        dictionaries.append(instrument->dictionaryRepresentation());
    return dictionaries;
}

void InstrumentList::appendRecentInstrument(const QVariantMap& dictionary) {
    // Bounded as a session's history is read: a session KORU writes never lists more.
    if (mRecentInstruments.size() >= Session::kMaxRecentInstruments)
        mRecentInstruments.remove(0,
                                  mRecentInstruments.size() - Session::kMaxRecentInstruments + 1);
    // Take the bound as N. With N entries held, the remove drops N - N + 1 = 1 oldest entry, and
    // the append brings the count back to N. With N + 3 entries, as a longer list would give, it
    // drops 4 and the append again ends at N.
    mRecentInstruments.append(dictionary);
}

} // namespace koru
