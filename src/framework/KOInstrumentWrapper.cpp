/*
 * Implements the instrument model's second-phase initialisation, archiving and cached state.
 * initWithName gives a new model a fresh UUID, while initWithCoder restores the title, notes and
 * identifier and refuses an archive without a non-empty string identifier. Both then subscribe to
 * the audio-property reload notification. Its handler compares the device's channel names with the
 * cache, drops the cache and signals observers unless they match.
 */
#include "framework/KOInstrumentWrapper.h"

#include "framework/InstrumentAudioDevice.h"
#include "framework/KOInstrumentController.h"
#include "utility/VEString.h"

#include <QHash>

#include <stdexcept>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

KOInstrumentWrapper::KOInstrumentWrapper() = default;

KOInstrumentWrapper::~KOInstrumentWrapper() = default;

void KOInstrumentWrapper::initWithName(const QString& title) {
    setTitle(title);
    mIdentifier = VEString::uuidString();
    observeAudioProperties();
}

void KOInstrumentWrapper::initWithCoder(KeyedUnarchiver& coder) {
    const QString key = QString::fromLatin1(kIdentifierKey);
    const QVariant stored = coder.decodeValue(key);
    // Checks the type before the content, so a stored number or an empty string is rejected too.
    if (stored.typeId() != QMetaType::QString || stored.toString().isEmpty())
        throw std::invalid_argument("the archived model has no identifier");
    setTitle(coder.decodeString(QString::fromLatin1(kTitleKey)));
    setNotes(coder.decodeString(QString::fromLatin1(kNotesKey)));
    mIdentifier = stored.toString();
    observeAudioProperties();
}

void KOInstrumentWrapper::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeString(QString::fromLatin1(kTitleKey), title());
    coder.encodeString(QString::fromLatin1(kIdentifierKey), identifier());
    const QString currentNotes = notes();
    // A null (never set) notes string writes no key; a set but empty one is still written.
    if (!currentNotes.isNull())
        coder.encodeString(QString::fromLatin1(kNotesKey), currentNotes);
}

void KOInstrumentWrapper::observeAudioProperties() {
    mAudioObserver = koru::platform::observeNotification(
        QString::fromLatin1(KOInstrumentController::kReloadAudioPropNotification), nullptr,
        [this](const koru::platform::Notification&) { audioPropertiesChanged(); });
}

QString KOInstrumentWrapper::title() const {
    // Callers never see a null string: a never-set title reads as "".
    return mTitle.isNull() ? QStringLiteral("") : mTitle;
}

void KOInstrumentWrapper::setTitle(const QString& title) {
    // QString's == treats null and "" as equal, so nullness is compared too. Going from null to ""
    // stores the change, though the emitted title() is "" either way.
    if (mTitle == title && mTitle.isNull() == title.isNull())
        return;
    mTitle = title;
    emit titleChanged(this->title());
}

QString KOInstrumentWrapper::identifier() const {
    // Made lazily in a const getter, which is why mIdentifier is mutable.
    if (mIdentifier.isEmpty())
        mIdentifier = VEString::uuidString();
    return mIdentifier;
}

void KOInstrumentWrapper::assignFreshIdentifier() {
    mIdentifier = VEString::uuidString();
}

QString KOInstrumentWrapper::notes() const {
    const std::lock_guard lock(mNotesLock);
    return mNotes;
}

void KOInstrumentWrapper::setNotes(const QString& notes) {
    const std::lock_guard lock(mNotesLock);
    mNotes = notes;
}

void KOInstrumentWrapper::setIcon(const QIcon& icon) {
    mIcon = icon;
    emit iconChanged();
}

void KOInstrumentWrapper::setPause(bool pause) {
    // The release store pairs with the acquire load in pause().
    mPause.store(pause, std::memory_order_release);
}

koru::framework::InstrumentAudioDevice& KOInstrumentWrapper::audioDevice() const {
    return mAudioDevice ? *mAudioDevice : koru::framework::InstrumentAudioDevice::shared();
}

QStringList KOInstrumentWrapper::availableInputChannels() {
    if (!mInputChannels)
        mInputChannels = audioDevice().channelNamesArray();
    return *mInputChannels;
}

void KOInstrumentWrapper::audioPropertiesChanged() {
    const QStringList names = audioDevice().channelNamesArray();
    // If the cache was never filled, this always resets and emits, even when the names are
    // unchanged.
    if (mInputChannels && *mInputChannels == names)
        return;
    mInputChannels.reset();
    emit availableInputChannelsChanged();
}

size_t KOInstrumentWrapper::hash() const {
    return qHash(identifier());
}
