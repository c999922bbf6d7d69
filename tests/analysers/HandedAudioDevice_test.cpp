#include "analysers/KOSpectrumAnalyzerSnapshot.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/KOTransferMeasurementWrapper.h"
#include "analysers/KOTransferSnapshot.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "engine/KOTransferAnalyzer.h"
#include "support/InstrumentAudioDevices.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using koru::framework::InstrumentAudioDevice;
using koru::test::FakeInstrumentAudioDevice;

namespace {

// What one kind of live model made on a device shows of it: the client it registered, and the
// rate a snapshot of it is laid out for.
struct Made {
    std::unique_ptr<KOInstrumentWrapper> model;
    ZOInputClient* client = nullptr;
    std::function<double()> snapshotRate;
};

struct Kind {
    const char* name;
    std::function<Made(InstrumentAudioDevice*)> make;
};

const Kind kKinds[] = {
    {"spectrum",
     [](InstrumentAudioDevice* device) {
         auto wrapper = KOSpectrumAnalyzerWrapper::createWithFFTSize(1024, device);
         KOSpectrumAnalyzerWrapper& live = *wrapper;
         return Made{
             std::move(wrapper), live.analyzer(), [&live] {
                 return KOSpectrumAnalyzerSnapshot::createWithWrapper(live)->binSampleRate();
             }};
     }},
    {"transfer",
     [](InstrumentAudioDevice* device) {
         auto wrapper = KORTTransferMeasWrapper::createWithFFTSize(1024, device);
         KORTTransferMeasWrapper& live = *wrapper;
         return Made{std::move(wrapper), live.analyzer(), [&live] {
                         return KOTransferSnapshot::createWithRealtime(live)->sampleRate();
                     }};
     }},
};

// A model measures on the device it was handed, even when another one is installed: its
// analyser joins that device's engine and its snapshots take that device's rate. A model handed
// nothing (as one read from an archive) works with the installed one.
TEST(HandedAudioDevice, LiveModelsMeasureOnTheDeviceTheyWereHanded) {
    FakeInstrumentAudioDevice handed;
    handed.names = {QStringLiteral("In 1"), QStringLiteral("In 2")};
    handed.sampleRate = 96000.0;
    FakeInstrumentAudioDevice installed;
    installed.names = handed.names;
    installed.sampleRate = 44100.0;
    InstrumentAudioDevice& previous = InstrumentAudioDevice::shared();
    InstrumentAudioDevice::setShared(&installed);

    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        handed.clients.clear();
        installed.clients.clear();
        const Made onHanded = kind.make(&handed);
        ASSERT_NE(onHanded.client, nullptr);
        EXPECT_EQ(handed.clients, std::vector<ZOInputClient*>{onHanded.client});
        EXPECT_TRUE(installed.clients.empty());
        EXPECT_EQ(onHanded.snapshotRate(), 96000.0);

        const Made onInstalled = kind.make(nullptr);
        EXPECT_EQ(installed.clients, std::vector<ZOInputClient*>{onInstalled.client});
        EXPECT_EQ(handed.clients.size(), 1u);
        EXPECT_EQ(onInstalled.snapshotRate(), 44100.0);
    }
    InstrumentAudioDevice::setShared(&previous);
}

} // namespace
