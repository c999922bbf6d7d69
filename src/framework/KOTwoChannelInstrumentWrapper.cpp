/*
 * Passes the wrapper's two input-channel choices through to its two-channel instrument and stores
 * them in archives. Getters and setters go through requireInstrument, which throws when the
 * subclass supplies no instrument, while the gone and waiting queries answer false instead.
 * Decoding first applies the saved plain indices, then lets ChannelSourceArchive resolve each
 * saved source, either moving the channel or marking it gone. Encoding writes both indices and,
 * where a choice can be described, its source under a derived key.
 */
#include "framework/KOTwoChannelInstrumentWrapper.h"

#include "engine/KOTwoChannelInstrument.h"
#include "framework/ChannelSourceArchive.h"
#include "platform/exceptions/InternalInconsistencyException.h"

#include <algorithm>
#include <limits>
#include <utility>

using koru::platform::InternalInconsistencyException;
namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;

namespace {

// Clamping before the narrowing cast keeps the value from wrapping: -3 becomes channel 0, and
// anything above 4294967295 becomes that maximum.
std::uint32_t channelIndex(qint64 channel) {
    return static_cast<std::uint32_t>(
        std::clamp<qint64>(channel, 0, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

// The operation name goes into the exception text, so a failure names the call that had no
// instrument.
KOTwoChannelInstrument& KOTwoChannelInstrumentWrapper::requireInstrument(const char* operation) {
    KOTwoChannelInstrument* instrument = twoChannelInstrument();
    if (!instrument)
        throw InternalInconsistencyException(
            QStringLiteral("instrument is NULL, %1").arg(QString::fromLatin1(operation)));
    return *instrument;
}

qint64 KOTwoChannelInstrumentWrapper::inChannelA() {
    return requireInstrument("inChannelA").ChannelA();
}

qint64 KOTwoChannelInstrumentWrapper::inChannelB() {
    return requireInstrument("inChannelB").ChannelB();
}

void KOTwoChannelInstrumentWrapper::setInChannelA(qint64 channel) {
    requireInstrument("setInChannelA").SetChannelA(channelIndex(channel));
}

void KOTwoChannelInstrumentWrapper::setInChannelB(qint64 channel) {
    requireInstrument("setInChannelB").SetChannelB(channelIndex(channel));
}

// The base keys are decoded first, and asking for the instrument here is what makes subclasses
// create it.
void KOTwoChannelInstrumentWrapper::initWithCoder(koru::platform::KeyedUnarchiver& coder) {
    KOInstrumentWrapper::initWithCoder(coder);
    // Missing keys decode as 0, so an archive without channels selects channel 0 on both inputs.
    setInChannelA(coder.decodeInt(QString::fromLatin1(kChannelAKey), 0));
    setInChannelB(coder.decodeInt(QString::fromLatin1(kChannelBKey), 0));
    // Where the saved sources are now; without them the numbers stand.
    const auto restore = [&](const char* key, void (KOTwoChannelInstrumentWrapper::*set)(qint64),
                             void (KOTwoChannelInstrument::*markGone)(KOChannelChoice::Value)) {
        // The plain indices are already set, so when no choice comes back the decoded numbers stay
        // in effect.
        const auto choice = ChannelSourceArchive::restore(
            audioDevice(),
            coder.decodeValue(ChannelSourceArchive::sourceKey(QString::fromLatin1(key))), title());
        if (!choice)
            return;
        // A gone source only flags the instrument's choice and leaves the index untouched. A
        // present one goes through the same clamping setter as a decoded index.
        if (choice->gone)
            (requireInstrument("initWithCoder").*markGone)(*choice);
        else
            (this->*set)(choice->index);
    };
    restore(kChannelAKey, &KOTwoChannelInstrumentWrapper::setInChannelA,
            &KOTwoChannelInstrument::MarkChannelAGone);
    restore(kChannelBKey, &KOTwoChannelInstrumentWrapper::setInChannelB,
            &KOTwoChannelInstrument::MarkChannelBGone);
}

void KOTwoChannelInstrumentWrapper::encodeWithCoder(koru::platform::KeyedArchiver& coder) const {
    KOInstrumentWrapper::encodeWithCoder(coder);
    // The instrument is made on first request, so asking for it is not a const operation.
    auto& self = const_cast<KOTwoChannelInstrumentWrapper&>(*this);
    // The accessors throw without an instrument, so encoding a wrapper whose subclass supplies
    // none fails here.
    coder.encodeInt(QString::fromLatin1(kChannelAKey), self.inChannelA());
    coder.encodeInt(QString::fromLatin1(kChannelBKey), self.inChannelB());
    const KOTwoChannelInstrument& instrument = self.requireInstrument("encodeWithCoder");
    const std::pair<const char*, KOChannelChoice::Value> choices[] = {
        {kChannelAKey, instrument.ChoiceA()}, {kChannelBKey, instrument.ChoiceB()}};
    // A source key is written only when describe returns a valid QVariant. Otherwise the archive
    // holds just the plain index for that channel.
    for (const auto& [key, choice] : choices) {
        const QVariant source = ChannelSourceArchive::describe(audioDevice(), choice);
        if (source.isValid())
            coder.encodeValue(ChannelSourceArchive::sourceKey(QString::fromLatin1(key)), source);
    }
}

// Unlike the accessors, these four queries never throw: with no instrument they report false.
bool KOTwoChannelInstrumentWrapper::inChannelAGone() {
    const KOTwoChannelInstrument* instrument = twoChannelInstrument();
    return instrument && instrument->ChoiceA().gone;
}

bool KOTwoChannelInstrumentWrapper::inChannelBGone() {
    const KOTwoChannelInstrument* instrument = twoChannelInstrument();
    return instrument && instrument->ChoiceB().gone;
}

bool KOTwoChannelInstrumentWrapper::inChannelAWaiting() {
    const KOTwoChannelInstrument* instrument = twoChannelInstrument();
    return instrument && instrument->ChoiceA().waiting;
}

bool KOTwoChannelInstrumentWrapper::inChannelBWaiting() {
    const KOTwoChannelInstrument* instrument = twoChannelInstrument();
    return instrument && instrument->ChoiceB().waiting;
}
