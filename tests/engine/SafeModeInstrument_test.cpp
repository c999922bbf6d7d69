/*
 * These tests check that a recorder attached to the engine as a client holds the engine in safe
 * mode, where adding a summing channel is refused, and lets go of it once destroyed. They also
 * check that the hold is taken once per recorder, however often the engine reconfigures and hands
 * out its host again. A hold taken elsewhere must survive a recorder's coming and going. A null
 * host, or a recorder never attached, must change nothing.
 */
#include "engine/KOAD.h"
#include "engine/KOAuxSummingChannel.h"
#include "engine/SafeModeInstrument.h"

#include "platform/audio/DeviceRegistry.h"
#include "platform/fourcc/FourCC.h"
#include "zotools/CAException.h"

#include <gtest/gtest.h>

#include <memory>

using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;

namespace {

// The recorder's shape: detaches first thing in its destructor.
class StubRecorder : public koru::SafeModeInstrument {
public:
    // Detaching here is the only release the first test gives: it calls reset() alone, without
    // RemoveClient, and still expects no clients and no safe mode.
    ~StubRecorder() override { DetachFromHost(); }
    void Process(const AudioBufferList*, std::uint32_t) override {}
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}
};

class SafeModeInstrumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualInputConfig config;
        config.name = QStringLiteral("Safe Mode Test");
        config.channels = 2;
        config.manual = true;
        mDevice = registry.addVirtualInput(config);
        engine = std::make_unique<KOAD>(registry, mDevice, 1024);
    }
    void TearDown() override {
        // The engine goes before the virtual input it was built on is removed from the registry.
        engine.reset();
        registry.removeDevice(mDevice);
    }
    // An edit counts as refused only when the CAException carries the error built from
    // fourCC("sfmd"). A CAException with another code gives false, and other exception types
    // propagate. An accepted channel is removed again, so later probes start from the same engine
    // state.
    bool refusesEdits() {
        try {
            engine->AddSummingChannel(std::make_unique<KOAuxSummingChannel>());
        } catch (const CAException& e) {
            return e.GetError() == OSStatus(koru::platform::fourCC("sfmd"));
        }
        engine->RemoveAllSummingChannels();
        return false;
    }

    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::unique_ptr<KOAD> engine;
    std::uint32_t mDevice = 0;
};

TEST_F(SafeModeInstrumentTest, AttachedRecorderHoldsSafeModeUntilDestroyed) {
    auto recorder = std::make_unique<StubRecorder>();
    EXPECT_FALSE(engine->InSafeMode());
    engine->AddClient(recorder.get());
    EXPECT_TRUE(recorder->HoldsSafeMode());
    EXPECT_TRUE(engine->InSafeMode());
    EXPECT_TRUE(refusesEdits());

    // Destroying the recorder is the whole release: the destructor's DetachFromHost must both drop
    // the client and end the hold.
    recorder.reset();
    EXPECT_EQ(engine->NumberOfClients(), 0u);
    EXPECT_FALSE(engine->InSafeMode());
    EXPECT_FALSE(refusesEdits());
}

// The engine hands every client its host again on each reconfiguration; entering each time
// would leave the engine in safe mode for good.
TEST_F(SafeModeInstrumentTest, ReconfigurationsDoNotStackSafeMode) {
    auto first = std::make_unique<StubRecorder>();
    auto second = std::make_unique<StubRecorder>();
    engine->AddClient(first.get());
    engine->AddClient(second.get());
    // Two recorders and three reconfigurations. If the hold were counted per hand-over, the engine
    // would stay in safe mode after both recorders are gone.
    for (int i = 0; i < 3; ++i)
        engine->Reconfigure(0, 0, 0);

    first.reset();
    EXPECT_TRUE(engine->InSafeMode()) << "the second recorder still records";
    // A reconfiguration between the two destructions must not restore the first recorder's
    // released hold.
    engine->Reconfigure(0, 0, 0);
    second.reset();
    EXPECT_FALSE(engine->InSafeMode());
}

TEST_F(SafeModeInstrumentTest, SafeModeReturnsToItsEarlierCount) {
    // The hold count starts at one. The recorder adds its own and removes only its own, so after
    // the scope ends one LeaveSafeMode clears it.
    engine->EnterSafeMode(); // someone else's hold
    {
        StubRecorder recorder;
        engine->AddClient(&recorder);
        engine->Reconfigure(0, 0, 0);
    }
    EXPECT_TRUE(engine->InSafeMode());
    engine->LeaveSafeMode();
    EXPECT_FALSE(engine->InSafeMode());
}

TEST_F(SafeModeInstrumentTest, NullHostAndUnattachedRecorderChangeNothing) {
    {
        StubRecorder unattached;
        // Without a host there is no hold to take.
        unattached.SetHost(nullptr);
        EXPECT_FALSE(unattached.HoldsSafeMode());
        EXPECT_EQ(unattached.Host(), nullptr);
    }
    StubRecorder recorder;
    engine->AddClient(&recorder);
    // A null host on an attached recorder neither detaches it nor releases its hold.
    recorder.SetHost(nullptr);
    EXPECT_EQ(recorder.Host(), engine.get());
    EXPECT_TRUE(engine->InSafeMode());
    // The client is removed explicitly here, before the recorder's destructor runs at the end of
    // the test.
    engine->RemoveClient(&recorder);
}

} // namespace
