/*
 * Tests the ZOAudioUnit and ZOAudioOutputUnit wrappers against units built on a virtual-backend
 * DeviceRegistry. A failing wrapper call throws a CAException carrying the status and logs one
 * line about it. A component that cannot be found leaves no instance, so every later call fails
 * with not-found. Property listeners fire only while their wrapper lives, and the hardware unit
 * opened for input refuses to also enable output. The failure helper briefly adds a ring-buffer
 * sink to the shared logger so that it captures only what one call logs.
 */
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "zotools/CAException.h"
#include "zotools/ZOAudioOutputUnit.h"
#include "zotools/ZOAudioUnit.h"

#include "platform/log/Log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// Catches the status a wrapper call throws and what it logged on the way.
template <typename Call> std::pair<OSStatus, std::string> failure(Call call) {
    // The ring buffer keeps the last 8 formatted lines, and each expectation below is a single
    // line.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // "%v" formats the bare message, so the compared text carries no time, level or logger-name
    // prefix.
    sink->set_pattern("%v");
    auto& sinks = koru::log::logger().sinks();
    // The sink joins the shared logger's list, so it must be taken out again before returning or
    // later tests would keep writing into it.
    sinks.push_back(sink);
    // Stays noErr if the call does not throw, so a call that should have failed shows up as a
    // mismatch.
    OSStatus status = noErr;
    try {
        call();
    } catch (const CAException& e) {
        status = e.GetError();
    }
    // Removed before reading, so nothing logged afterwards mixes in; find matches this exact sink
    // by its shared pointer.
    sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
    std::string logged;
    // Lines are joined with no separator, so each one's own trailing newline is why the
    // expectations end in "\n".
    for (const std::string& line : sink->last_formatted())
        logged += line;
    return {status, logged};
}

} // namespace

TEST(ZOAudioUnit, FailedCallsLogTheStatusAndTheCallThenThrow) {
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    ZOAudioUnit output(std::make_unique<koru::platform::AudioOutputUnit>(registry));
    ASSERT_NE(output.Instance(), nullptr);
    std::uint32_t value = 1;
    // Property 4242 is not one the unit recognises, so the call must be rejected with
    // kAudioUnitErr_InvalidProperty.
    const auto [setStatus, setText] =
        failure([&] { output.SetProperty(4242, &value, sizeof value, 0, kAudioUnitScope_Global); });
    EXPECT_EQ(setStatus, kAudioUnitErr_InvalidProperty);
    EXPECT_EQ(setText, "(-98) err: -10879 - AudioUnitSetProperty\n");

    const auto [parameterStatus, parameterText] =
        failure([&] { output.SetParameter(99, kAudioUnitScope_Global, 0, 1.0f); });
    EXPECT_EQ(parameterStatus, kAudioUnitErr_InvalidParameter);
    // Unlike the SetProperty failure, this logged line names no call, only the status.
    EXPECT_EQ(parameterText, "(-98) err: -10878\n");

    float volume = 0.0f;
    EXPECT_NO_THROW(volume =
                        output.GetParameter(kHALOutputParam_Volume, kAudioUnitScope_Global, 0));
    // A freshly opened unit reports full volume.
    EXPECT_EQ(volume, 1.0f);
}

TEST(ZOAudioUnit, UnknownComponentOpensNothingAndEveryCallFails) {
    // The subtype names no component, so construction opens nothing and leaves Instance null.
    ZOAudioUnit none(koru::platform::fourCC("aufx"), koru::platform::fourCC("none"),
                     kAudioUnitManufacturer_Apple);
    EXPECT_EQ(none.Instance(), nullptr);
    const auto [status, text] = failure([&] { none.Initialize(); });
    EXPECT_EQ(status, kAudioComponentErr_NotFound);
    EXPECT_NE(text.find("OpenAComponent"), std::string::npos);
    // Render reports the status as its return value instead of throwing.
    EXPECT_EQ(none.Render(nullptr, nullptr, 0, 1024, nullptr), kAudioComponentErr_NotFound);
}

TEST(ZOAudioUnit, ListenersHearChangesUntilTheWrapperGoes) {
    // Records every property ID passed to PropertyChanged, in order, so the test can see which
    // notifications arrived.
    struct Listening : ZOAudioUnit {
        using ZOAudioUnit::ZOAudioUnit;
        void PropertyChanged(AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) override {
            heard.push_back(id);
        }
        std::vector<AudioUnitPropertyID> heard;
    };
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    koru::platform::AudioOutputUnit unit(registry);
    {
        // The wrapper takes the unit by pointer, and the unit outlives it in the enclosing scope.
        Listening wrapper(&unit);
        wrapper.AddPropertyListener(kAudioOutputUnitProperty_CurrentDevice);
        const AudioDeviceID device = 0; // the default output
        // The notification must arrive before SetProperty returns, since heard is checked right
        // after.
        wrapper.SetProperty(kAudioOutputUnitProperty_CurrentDevice, &device, sizeof device, 0,
                            kAudioUnitScope_Global);
        EXPECT_EQ(wrapper.heard,
                  std::vector<AudioUnitPropertyID>{kAudioOutputUnitProperty_CurrentDevice});
    }
    const AudioDeviceID device = 0;
    // If the listener were still registered, this change would call into the destroyed wrapper.
    EXPECT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               &device, sizeof device),
              noErr); // the wrapper is gone: nobody may be called
}

TEST(ZOAudioOutputUnit, OpensTheHardwareInputUnitWithInputOnly) {
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    // Input enabled and output disabled; the both-enabled case at the end shows the flags' order.
    ZOAudioOutputUnit unit(registry, true, false);
    ASSERT_NE(unit.Instance(), nullptr);
    std::uint32_t input = 0;
    std::uint32_t size = sizeof input;
    // EnableIO for input is read on element 1 in the input scope.
    unit.GetProperty(kAudioOutputUnitProperty_EnableIO, &input, &size, 1, kAudioUnitScope_Input);
    EXPECT_EQ(input, 1u);
    EXPECT_NE(unit.GetCurrentDevice(), 0u);
    EXPECT_EQ(unit.GetNominalSampleRate(), 48000.0);
    // Enabling both input and output makes the constructor throw
    // kAudioUnitErr_InvalidPropertyValue.
    const auto [status, text] = failure([&] { ZOAudioOutputUnit both(registry, true, true); });
    EXPECT_EQ(status, kAudioUnitErr_InvalidPropertyValue) << "this unit only captures";
}
