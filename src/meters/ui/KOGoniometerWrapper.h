#pragma once

#include "framework/KOTwoChannelInstrumentWrapper.h"
#include "meters/KOGoniometerInstrument.h"

#include <memory>

// The goniometer's model: it owns the signal processing and keeps the channel pair, which is
// all a goniometer window saves of its measurement (the base keys plus "chA" and "chB").
class KOGoniometerWrapper : public KOTwoChannelInstrumentWrapper {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "KOGoniometerWrapper";
    static constexpr const char* kTitle = "Goniometer";

    KOGoniometerWrapper();
    ~KOGoniometerWrapper() override;

    // Makes saved goniometer models readable; safe to call more than once.
    static void registerArchiveClasses();

    QString archiveClassName() const override { return QString::fromLatin1(kClassName); }
    // Made on the first request: the base decoding sets the channels through it.
    KOTwoChannelInstrument* twoChannelInstrument() override { return goniometer(); }
    KOGoniometerInstrument* goniometer();
    ChannelOutage inputOutage() const override {
        return mGoniometer ? mGoniometer->Outage() : ChannelOutage{};
    }

private:
    std::unique_ptr<KOGoniometerInstrument> mGoniometer;
};
