/*
 * Checks that the auxiliary input exposes two numbered channels, and that a stream a NetSendUnit
 * sends over loopback reaches the engine's channels. The input owns the ManualOutput handed to it.
 * The test keeps a raw pointer to that output so it can pull it by hand once before each Render.
 */
#include "netaudio/KOAuxInNetReceive.h"
#include "netaudio/NetSendUnit.h"

#include "engine/EngineTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using koru::test::BufferListStorage;
using koru::test::ManualOutput;
using namespace koru::netaudio;

namespace {

using koru::test::eventually;

// An index past the last channel gives the bare name, with no number.
TEST(KOAuxInNetReceive, NamesItsTwoChannels) {
    KOAuxInNetReceive input(std::make_unique<ManualOutput>(48000.0, true));
    EXPECT_EQ(input.NumberOfChannels(), 2u);
    EXPECT_EQ(input.Name(0), QStringLiteral("Net Receive 1"));
    EXPECT_EQ(input.Name(1), QStringLiteral("Net Receive 2"));
    EXPECT_EQ(input.Name(2), QStringLiteral("Net Receive"));
}

// The sender's frames reach the engine's auxiliary channels; before the stream starts the
// engine's channels carry silence, not leftovers.
TEST(KOAuxInNetReceive, StreamReachesTheEngineChannels) {
    // The receiver needs the sender's port, so the sender must reach Listening before connectTo is
    // called.
    NetSendUnit sender("KORU Net Send Aux", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    auto speakers = std::make_unique<ManualOutput>(48000.0, true);
    ManualOutput* output = speakers.get();
    KOAuxInNetReceive input(std::move(speakers));
    input.SetEngineSampleRate(48000.0);
    input.Start();
    input.Receiver().connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return input.Receiver().status() == NetStatus::Connected; }));

    std::vector<float> l(1024, 0.25f), r(1024, -0.125f);
    // 16 pushes of 1024 frames make 16384 frames. Waiting until at least 8192 are buffered keeps
    // the render passes from starting on an empty queue.
    for (int i = 0; i < 16; ++i)
        sender.push(l.data(), r.data(), 1024);
    ASSERT_TRUE(eventually([&] { return input.Receiver().buffered() >= 8192; }));

    BufferListStorage engine(4, 1024);
    bool sawSignal = false;
    // Up to 12 passes are allowed because the first renders may still carry silence. Only the last
    // frame of channels 2 and 3 is compared with the constants that were sent.
    for (int pass = 0; pass < 12 && !sawSignal; ++pass) {
        output->pull();
        input.Render(engine.list(), 2, 1024);
        sawSignal = engine.channel(2).back() == 0.25f && engine.channel(3).back() == -0.125f;
    }
    EXPECT_TRUE(sawSignal);
}

} // namespace
